// Declared registers of every block: reset values, access kinds, reserved bits and the clock gate.
#include "../case_name.hpp"
#include "fixture.hpp"
#include "lumidrift/sim/register_names.hpp"

namespace lumidrift::sim::test {
namespace {

// Throws on an unknown name, so a misspelt table entry fails its test with that name instead of
// giving a null reference.
RegisterPeripheral& block(Chip& chip, std::string_view name) {
    for (auto* p : chip.all())
        if (p->name() == name) return *p;
    throw std::out_of_range(std::string(name));
}

struct ResetCase {
    const char* block;
    std::uint32_t offset;
    std::uint32_t value;
};

class ResetValues : public ChipFixture, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetValues, ReadAfterClockEnable) {
    const auto& c = GetParam();
    // Needed even for plain reads: a block whose clock is off reads 0 and would hide its reset
    // value.
    enable_all_clocks();
    EXPECT_EQ(r(block(chip, c.block), c.offset), c.value) << c.block << " +0x" << std::hex << c.offset;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResetValues,
    ::testing::Values(ResetCase{"RCC", 0x00, 0x0000'4883}, ResetCase{"RCC", 0x04, 0}, ResetCase{"RCC", 0x14, 0x14},
                      ResetCase{"RCC", 0x24, 0x0C00'0000}, ResetCase{"FLASH", 0x00, 0x30},
                      ResetCase{"GPIOA", 0x00, 0x4444'4444}, ResetCase{"GPIOC", 0x04, 0x4444'4444},
                      ResetCase{"GPIOA", 0x0C, 0}, ResetCase{"GPIOB", 0x08, 0x0010} /* PB4: NJTRST pull-up */,
                      ResetCase{"AFIO", 0x04, 0}, ResetCase{"AFIO", 0x14, 0}, ResetCase{"EXTI", 0x14, 0},
                      ResetCase{"ADC1", 0x08, 0}, ResetCase{"ADC1", 0x24, 0x0FFF}, ResetCase{"TIM1", 0x2C, 0xFFFF},
                      ResetCase{"TIM3", 0x2C, 0xFFFF}, ResetCase{"TIM1", 0x44, 0}, ResetCase{"USART2", 0x00, 0xC0},
                      ResetCase{"USART2", 0x08, 0}, ResetCase{"PWR", 0x00, 0}),
    [](const auto& i) {
        return lumidrift::case_names::case_name(
            std::string(i.param.block) + " offset " + std::to_string(i.param.offset), i.index);
    });

// Stored value before the write, the word written, what the bus reads afterwards.
struct WriteCase {
    const char* what;
    const char* block;
    const char* reg;
    // Placed in the register directly rather than over the bus, so it may contain flags and
    // read-only bits.
    std::uint32_t stored;
    std::uint32_t written;
    std::uint32_t read_back;
};

class WriteRead : public ChipFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteRead, AccessKind) {
    const auto& c = GetParam();
    enable_all_clocks();
    RegisterPeripheral& p = block(chip, c.block);
    const RegisterSpec* decl = find_register(p, c.reg);
    ASSERT_NE(decl, nullptr);
    p.regs().set(*decl, c.stored);
    w(p, decl->offset, c.written);
    EXPECT_EQ(r(p, decl->offset), c.read_back) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteRead,
    ::testing::Values(WriteCase{"rw, 16 bits", "TIM3", "PSC", 0, 0x0001'2345, 0x2345},
                      WriteCase{"rw, whole word", "GPIOA", "CRL", 0x4444'4444, 0x1234'5678, 0x1234'5678},
                      WriteCase{"rw, reserved bits read 0", "USART2", "CR1", 0, 0xFFFF'FFFF, 0x3FFF},
                      WriteCase{"rw, sampling times", "ADC1", "SMPR2", 0, 0xFFFF'FFFF, 0x3FFF'FFFF},
                      WriteCase{"rw, line selection nibbles", "AFIO", "EXTICR4", 0, 0xFFFF'FFFF, 0xFFFF},
                      WriteCase{"TIM3 has no complementary outputs", "TIM3", "CCER", 0, 0xFFFF, 0x3333},
                      WriteCase{"TIM1 complementary bits exist", "TIM1", "CCER", 0, 0xFFFF, 0x3FFF},
                      WriteCase{"ro data register ignores writes", "ADC1", "DR", 0x0123, 0xFFFF, 0x0123},
                      WriteCase{"ro SWS", "RCC", "CFGR", 0, 0x0000'000C, 0},
                      WriteCase{"wo SWJ_CFG reads 0", "AFIO", "MAPR", 0, 0x0200'0000, 0},
                      WriteCase{"wo event register reads 0", "TIM1", "EGR", 0, 0x0000'0040, 0},
                      WriteCase{"rc_w0: 0 clears UIF", "TIM3", "SR", 0x1, 0x0, 0x0},
                      WriteCase{"rc_w0: 1 keeps UIF", "TIM3", "SR", 0x1, 0x1, 0x1},
                      WriteCase{"rc_w0 EOC cleared, STRT kept", "ADC1", "SR", 0x12, ~0x2u, 0x10},
                      WriteCase{"RXNE rc_w0, TXE read-only", "USART2", "SR", 0xE0, ~0x20u, 0xC0},
                      WriteCase{"ORE read-only, TC rc_w0", "USART2", "SR", 0xC8, 0x0, 0x88},
                      WriteCase{"rc_w1 clears only the lines written", "EXTI", "PR", 0x2001, 0x2000, 0x0001},
                      WriteCase{"prefetch status follows its enable", "FLASH", "ACR", 0x00, 0x10, 0x30},
                      WriteCase{"prefetch off clears the status", "FLASH", "ACR", 0x30, 0x00, 0x00}),
    lumidrift::case_names::named_by(&WriteCase::what));

TEST_F(ChipFixture, WriteOnlyDebugPortSelectionIsKeptForInspection) {
    enable_all_clocks();
    w(chip.afio, 0x04, 0x0200'0000);
    EXPECT_EQ(r(chip.afio, 0x04), 0u);
    EXPECT_EQ(chip.afio.swj_cfg(), 2u);
    EXPECT_EQ(peek_register(chip.afio, "MAPR"), 0x0200'0000u);
}

struct GateCase {
    const char* block;
    std::uint32_t enable_reg;  // RCC offset
    unsigned bit;
    // It must accept 0x5 in its low four bits and have another reset value there, or a lost write
    // could not be told from a stored one.
    std::uint32_t probe;  // an rw register of the block
};

class ClockGate : public ChipFixture, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ClockGate, BlockIgnoresWritesAndReadsZeroWhileOff) {
    const auto& c = GetParam();
    RegisterPeripheral& p = block(chip, c.block);
    // The clocks are deliberately not enabled first: this write arrives while the block is off and
    // must leave no trace.
    w(p, c.probe, 0x5);
    EXPECT_EQ(r(p, c.probe), 0u);
    // Sets a single enable bit, which shows that this bit alone opens the block.
    w(chip.rcc, c.enable_reg, 1u << c.bit);
    const std::uint32_t reset = p.regs().find(c.probe)->reset;
    // Once the clock is on, the register shows its reset value and not the 0 read before or the
    // 0x5 written before.
    EXPECT_EQ(r(p, c.probe), reset) << "the write while the clock was off is lost";
    w(p, c.probe, 0x5);
    EXPECT_EQ(r(p, c.probe) & 0xF, 0x5u);
}

INSTANTIATE_TEST_SUITE_P(Table, ClockGate,
                         ::testing::Values(GateCase{"AFIO", 0x18, 0, 0x08}, GateCase{"GPIOA", 0x18, 2, 0x0C},
                                           GateCase{"GPIOB", 0x18, 3, 0x0C}, GateCase{"GPIOC", 0x18, 4, 0x0C},
                                           GateCase{"GPIOD", 0x18, 5, 0x0C}, GateCase{"ADC1", 0x18, 9, 0x34},
                                           GateCase{"TIM1", 0x18, 11, 0x28}, GateCase{"TIM3", 0x1C, 1, 0x28},
                                           GateCase{"USART2", 0x1C, 17, 0x08}, GateCase{"PWR", 0x1C, 28, 0x00}),
                         lumidrift::case_names::named_by(&GateCase::block));

TEST_F(ChipFixture, UngatedBlocksAlwaysRespond) {
    // No clock has been enabled in this test, yet both writes must be stored. FLASH reads 0x30
    // because its prefetch status bit follows the enable bit 0x10.
    w(chip.exti, 0x00, 0x2000);
    w(chip.flash, 0x00, 0x10);
    EXPECT_EQ(r(chip.exti, 0x00), 0x2000u);
    EXPECT_EQ(r(chip.flash, 0x00), 0x30u);
}

TEST_F(ChipFixture, UnmodelledFieldChangeIsReported) {
    enable_all_clocks();
    // The report is tied to a change of the field, not to each write, so firmware that rewrites
    // the same value does not fill the log.
    w(chip.tim1, 0x00, 1u << 8);  // CKD: clock division for dead time and filters
    ASSERT_EQ(diag.count(Diagnostic::Kind::NotModelled), 1u);
    EXPECT_NE(diag.entries()[0].message.find("CKD"), std::string::npos);
    w(chip.tim1, 0x00, 1u << 8);  // unchanged: no new report
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), 1u);
}

TEST_F(ChipFixture, WriteToAnOffsetWithoutRegisterIsAFirmwareError) {
    enable_all_clocks();
    // The block is clocked, so the error comes from the undeclared offset and not from the clock
    // gate. Reading the offset gives 0.
    w(chip.tim3, 0x44, 0x8000);  // BDTR exists on TIM1 only
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
    EXPECT_EQ(r(chip.tim3, 0x44), 0u);
}

}  // namespace
}  // namespace lumidrift::sim::test
