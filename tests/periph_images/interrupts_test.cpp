// Interrupts and bus errors of the peripheral models taken by an image's own handlers, through the
// NVIC and the core.
#include <gtest/gtest.h>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/periph/chip.hpp"

namespace lumidrift::sim::test {
namespace {

struct ImageOnChip : ::testing::Test {
    Machine m;
    std::unique_ptr<Chip> chip;  // the wiring between the models lives here; the machine owns the models

    void load(const std::string& name) {
        chip = std::make_unique<Chip>(m.context());
        for (auto& block : chip->take_blocks()) m.attach(std::move(block));
        const Expected<> r = m.load_elf(std::string(LUMIDRIFT_PERIPH_IMAGES) + "/" + name + ".elf");
        ASSERT_TRUE(r.ok()) << r.error();
    }
    std::uint32_t word(const char* symbol) {
        const auto a = m.symbol(symbol);
        EXPECT_TRUE(a.has_value()) << symbol;
        return m.read_u32(a.value_or(0)).value_or(0xDEAD'BEEF);
    }
};

TEST_F(ImageOnChip, Tim3UpdateInterruptRunsTheHandlerEveryMillisecond) {
    load("tim3_update");
    m.run_for(10 * kPsPerMs + 500 * kPsPerUs);
    EXPECT_EQ(word("updates"), 10u);
    EXPECT_EQ(word("last_sr") & 1u, 1u) << "the handler saw UIF";
    EXPECT_EQ(m.read_register("TIM3", "SR").value_or(0xFF) & 1u, 0u) << "and cleared it";
    m.run_for(1 * kPsPerMs);
    EXPECT_EQ(word("updates"), 11u);
}

TEST_F(ImageOnChip, AWrongFlashKeyIsABusErrorTheCoreTakes) {
    load("flash_key");
    m.run_for(100 * kPsPerUs);
    constexpr std::uint32_t kPreciserr = 1u << 9, kBfarvalid = 1u << 15, kForced = 1u << 30, kLock = 1u << 7;
    EXPECT_EQ(word("hfsr"), kForced) << "escalated to HardFault";
    EXPECT_EQ(word("cfsr"), kPreciserr | kBfarvalid);
    EXPECT_EQ(word("bfar"), 0x4002'2004u) << "FLASH_KEYR";
    EXPECT_EQ(word("flash_cr") & kLock, kLock);
    EXPECT_EQ(word("after_store"), 0u) << "the store's fault is taken before the next instruction";
    EXPECT_EQ(m.diagnostics().count(Diagnostic::Kind::FirmwareError), 1u);
}

// An EXTI line in event mode wakes a WFE through the core's event input, one WFE per rising edge.
TEST_F(ImageOnChip, ExtiEventLineWakesWfeOnEachRisingEdge) {
    load("exti_event");
    GpioPort& a = chip->port('A');
    a.set_input(0, false);
    m.run_for(1 * kPsPerMs);
    EXPECT_EQ(word("stage"), 0u) << "nothing has happened yet";
    for (std::uint32_t edge = 1; edge <= 2; ++edge) {
        a.set_input(0, true);
        m.run_for(1 * kPsPerMs);
        EXPECT_EQ(word("stage"), edge);
        a.set_input(0, false);
        m.run_for(1 * kPsPerMs);
        EXPECT_EQ(word("stage"), edge) << "a falling edge is no event here";
    }
    EXPECT_EQ(m.read_register("EXTI", "PR").value_or(0), 1u) << "the edges were recorded";
    EXPECT_EQ(m.exception_count(exc::irq(6)), 0u) << "but raised no interrupt";
    EXPECT_LT(m.instructions(), 100u) << "the core slept between the edges";
}

}  // namespace
}  // namespace lumidrift::sim::test
