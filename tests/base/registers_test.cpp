#include <gtest/gtest.h>

#include <string>

#include "../case_name.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/register_names.hpp"

using namespace lumidrift::sim;

namespace {

// One write to a register with its low eight bits implemented: stored is the value before it,
// read_back what read_value gives after it. For rc_w0, 0x0F written with 0xF5 leaves 0x0F & 0xF5 =
// 0x05; for rc_w1, 0x0F written with 0x05 leaves 0x0F & ~0x05 = 0x0A.
struct WriteCase {
    const char* what;
    Access access;
    std::uint32_t stored;
    std::uint32_t written;
    std::uint32_t read_back;
};

class AccessKinds : public ::testing::TestWithParam<WriteCase> {};

TEST_P(AccessKinds, WriteThenRead) {
    const auto& c = GetParam();
    RegisterSpec decl{"R", 0, 0, c.access, {}, 0x0000'00FFu};
    const auto eff = apply_write(decl, c.stored, c.written);
    EXPECT_EQ(read_value(decl, eff.after), c.read_back) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, AccessKinds,
                         ::testing::Values(WriteCase{"rw takes the value", Access::rw, 0x0F, 0xA5, 0xA5},
                                           WriteCase{"rw drops unimplemented bits", Access::rw, 0x00, 0x1FF, 0xFF},
                                           WriteCase{"ro ignores writes", Access::ro, 0x3C, 0xFF, 0x3C},
                                           WriteCase{"wo reads 0", Access::wo, 0x00, 0x5A, 0x00},
                                           WriteCase{"rc_w0: 0 clears, 1 keeps", Access::rc_w0, 0x0F, 0xF5, 0x05},
                                           WriteCase{"rc_w0 never sets", Access::rc_w0, 0x00, 0xFF, 0x00},
                                           WriteCase{"rc_w1: 1 clears, 0 keeps", Access::rc_w1, 0x0F, 0x05, 0x0A},
                                           WriteCase{"rc_w1 never sets", Access::rc_w1, 0x00, 0xF0, 0x00}),
                         lumidrift::case_names::named_by(&WriteCase::what));

TEST(AccessKinds, WriteOnlyValueIsKeptForInspection) {
    RegisterSpec decl{"MAPR", 4, 0, Access::rw, {{"SWJ_CFG", 24, 3, Access::wo}, {"REMAP", 0, 4, Access::rw}}};
    // Puts 2 in SWJ_CFG (bits 24-26) and 3 in REMAP. The stored word keeps both, while a read
    // masks the write-only field and returns 3.
    const auto eff = apply_write(decl, 0, 0x0200'0003u);
    EXPECT_EQ(eff.after, 0x0200'0003u);
    EXPECT_EQ(read_value(decl, eff.after), 0x3u);
}

TEST(AccessKinds, ByteLanesLimitTheWrite) {
    RegisterSpec decl{"SR", 0, 0, Access::rc_w0, {}, 0xFFFF};
    // A byte write to the upper byte must not clear flags of the lower byte.
    const auto eff = apply_write(decl, 0xFFFF, 0x0000, 0xFF00);
    EXPECT_EQ(eff.after, 0x00FFu);
}

struct NullIrq : InterruptController {
    void set_irq_level(unsigned, bool) override {}
    void pulse_irq(unsigned) override {}
    void send_event() override {}
};

// Members are constructed in declaration order, so the four that go into the block's context must
// stay above it.
struct Fixture : ::testing::Test {
    Scheduler sched;
    ClockTree clocks;
    NullIrq irq;
    Diagnostics diag;
    RegisterPeripheral block{
        "BLK",
        0x4000'0000,
        0x400,
        {{"CR",
          0x00,
          0x83,
          Access::rw,
          {{"ON", 0, 1, Access::rw}, {"RDY", 1, 1, Access::ro}, {"TRIM", 3, 5, Access::rw, false}}},
         {"SR", 0x04, 0x0C, Access::rc_w0, {}, 0x0F}},
        {sched, clocks, irq, diag}};
};

TEST_F(Fixture, ResetValuesAndReservedBits) {
    EXPECT_EQ(block.read(0x00, 4), 0x83u);
    // Of the 32 ones, those for ON and TRIM land: 0x01 | 0xF8, plus RDY still 1 from reset, is
    // 0xFB.
    block.write(0x00, 0xFFFF'FFFF, 4);
    EXPECT_EQ(block.read(0x00, 4), 0xFBu) << "bit 2 and bits above 7 are reserved";
    block.write(0x00, 0, 4);
    EXPECT_EQ(block.read(0x00, 4), 0x02u) << "RDY is read-only";
}

TEST_F(Fixture, SubWordAccesses) {
    EXPECT_EQ(block.read(0x04, 1), 0x0Cu);
    block.write(0x05, 0x00, 1);  // a byte outside the flags changes nothing
    EXPECT_EQ(block.read(0x04, 4), 0x0Cu);
    // 0xF7 has its zero at bit 3, so in this rc_w0 register 0x0C becomes 0x04.
    block.write(0x04, 0xF7, 1);
    EXPECT_EQ(block.read(0x04, 4), 0x04u);
}

TEST_F(Fixture, UnknownOffsetIsAFirmwareErrorAndUnmodelledFieldIsReported) {
    block.write(0x20, 1, 4);
    EXPECT_EQ(block.read(0x20, 4), 0u);
    block.write(0x00, 0x83 | (5u << 3), 4);
    // Three accesses leave two entries: the write and the read at 0x20 account for one, and the
    // change of TRIM from 16 to 21 for the other.
    ASSERT_EQ(diag.entries().size(), 2u);
    EXPECT_EQ(diag.entries()[0].kind, Diagnostic::Kind::FirmwareError);
    EXPECT_EQ(diag.entries()[1].kind, Diagnostic::Kind::NotModelled);
    EXPECT_NE(diag.entries()[1].message.find("TRIM"), std::string::npos);
}

TEST_F(Fixture, ClockGateReadsZeroAndDropsWrites) {
    bool on = false;
    // The gate is asked again on later accesses, so flipping the variable takes effect without
    // telling the block.
    block.set_clock_gate([&] { return on; });
    block.write(0x00, 0, 4);
    EXPECT_EQ(block.read(0x00, 4), 0u);
    on = true;
    EXPECT_EQ(block.read(0x00, 4), 0x83u) << "the write while gated was lost";
}

}  // namespace

namespace {

struct Cr;
constexpr Field<Cr> kOn{"ON", 0, 1, Access::rw};
constexpr Field<Cr> kTrim{"TRIM", 3, 5, Access::rw, not_modelled};
constexpr Field<Cr> kWide{"ALL", 0, 32, Access::rw};
static_assert(kTrim.mask() == 0xF8u && kTrim.max() == 31u && !kTrim.modelled);
// Width 32 is the edge case: shifting a 32-bit one by 32 is undefined and would not compile in a
// constant expression.
static_assert(kWide.mask() == 0xFFFF'FFFFu);

struct FieldCase {
    Field<Cr> field;
    std::uint32_t reg;
    std::uint32_t x;
    std::uint32_t got;  // field value in `reg`
    std::uint32_t put;  // `reg` with the field set to `x`
};

class FieldHandles : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldHandles, GetAndPut) {
    const auto& c = GetParam();
    EXPECT_EQ(c.field.get(c.reg), c.got) << c.field.name;
    EXPECT_EQ(c.field.put(c.reg, c.x), c.put) << c.field.name;
}

INSTANTIATE_TEST_SUITE_P(Table, FieldHandles,
                         ::testing::Values(FieldCase{kOn, 0xFFFF'FFFE, 1, 0, 0xFFFF'FFFF},
                                           FieldCase{kTrim, 0x0000'00A9, 0x1F, 0x15, 0x0000'00F9},
                                           FieldCase{kTrim, 0xFFFF'FFFF, 0x20, 0x1F, 0xFFFF'FF07},  // x too wide
                                           FieldCase{kWide, 0x1234'5678, 0xCAFE'F00D, 0x1234'5678, 0xCAFE'F00D}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name(
                                 std::string(i.param.field.name) + " put " + std::to_string(i.param.x), i.index);
                         });

constexpr Reg<Cr> kCr{"CR", 0x00, 0x83, {kOn, kTrim}};
struct Sr;
constexpr Reg<Sr> kSr{"SR", 0x08, 0x0C, Access::rc_w0, 0x0F};
struct Dr;
constexpr Reg<Dr> kAbsent{"DR", 0x0C};
static_assert(kCr.fields().size() == 2 && kCr.holds(kTrim) && !kCr.holds(kWide));
// Fields built in a row (one a line) and added in groups keep their order and places.
constexpr std::array<std::string_view, 3> kLineNames = {"L0", "L1", "L2"};
constexpr auto kLines = Reg<Cr>{"LINES", 0x10}.with(field_row<Cr>(kLineNames, 4, 8, 2, Access::rw)).with({kOn});
static_assert(kLines.fields().size() == 4 && kLines.field(1).lsb == 12 && kLines.field(1).width == 2);
static_assert(kLines.field(2).name == "L2" && kLines.field(3).same_as(kOn));

TEST(RegisterFile, HandlesFindTheirRegister) {
    RegisterFile f({kCr, kSr});
    EXPECT_EQ(f.stored(kCr), 0x83u);
    EXPECT_EQ(f.get(kCr, kTrim), 0x10u);
    f.put(kCr, kTrim, 3);
    EXPECT_EQ(f.stored(kCr), 0x1Bu);
    f.clear_bits(kSr, 0x04);
    EXPECT_EQ(f.stored(kSr), 0x08u);
    EXPECT_EQ(f.find(0x04), nullptr) << "no register between CR and SR";
    EXPECT_EQ(f.find(0x09), nullptr) << "unaligned";
    EXPECT_FALSE(f.has(kAbsent));
    EXPECT_EQ(f.stored(kAbsent), 0u) << "a register the block does not have holds 0";
    EXPECT_THROW(f.set(kAbsent, 1), std::logic_error);
}

TEST(RegisterFile, AHandleOfAnotherRegisterAtTheOffsetIsRefused) {
    RegisterFile f({kCr, kSr});
    const std::string cr = "CR";  // the same name in a string of its own
    f.set(Reg<Cr>{cr, 0x00}, 0x01);
    EXPECT_EQ(f.stored(kCr), 0x01u);
    EXPECT_THROW(f.set(Reg<Cr>{"MR", 0x00}, 1), std::logic_error) << "another block's register at CR's offset";
    EXPECT_THROW(f.set_bits(Reg<Sr>{"SR", 0x00}, 1), std::logic_error);
    EXPECT_EQ(f.stored(kCr), 0x01u);
}

TEST(RegisterFile, DeclarationMistakesAreCaught) {
    constexpr Field<Cr> kOverlap{"HALF", 4, 4, Access::rw};
    using Table = std::vector<RegisterSpec>;
    EXPECT_THROW(RegisterFile(Table{Reg<Cr>{"CR", 0x00, 0, {kTrim, kOverlap}}}), std::logic_error)
        << "overlapping fields";
    EXPECT_THROW(RegisterFile(Table{kCr, Reg<Sr>{"CR", 0x10}}), std::logic_error) << "a name twice";
    EXPECT_THROW(RegisterFile(Table{kCr, Reg<Sr>{"CR2", 0x00}}), std::logic_error) << "an offset twice";
    EXPECT_THROW(RegisterFile(Table{Reg<Sr>{"X", 0x02}}), std::logic_error) << "unaligned";
}

// A block with a computed register: reads, snapshots and the debugger's view take the same path.
class Counter : public RegisterPeripheral {
public:
    static constexpr Reg<Dr> kCnt{"CNT", 0x04, 0, Access::rw, 0xFFFF};
    static constexpr Reg<Cr> kCrOn{"CR", 0x00, 0x83, {kOn}};
    Counter(PeripheralContext ctx) : RegisterPeripheral("CNTR", 0x4000'0000, 0x400, {kCrOn, kCnt}, ctx) {}
    int reads = 0;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override {
        // CNT ignores its stored value: at time 42,000 it reads 42,000 / 1000 = 42.
        return decl.offset == kCnt.offset ? static_cast<std::uint32_t>(ctx_.scheduler.now() / 1000) : stored;
    }
    std::uint32_t on_read(const RegisterSpec&, std::uint32_t value) override {
        ++reads;
        return value;
    }
};

TEST(Peek, OnePathForReadsSnapshotsAndTheDebugger) {
    Scheduler sched;
    ClockTree clocks;
    NullIrq irq;
    Diagnostics diag;
    Counter c({sched, clocks, irq, diag});
    sched.set_now(42'000);
    EXPECT_EQ(c.read(0x04, 4), 42u);
    EXPECT_EQ(c.peek(Counter::kCnt), 42u);
    EXPECT_EQ(peek_register(c, "CNT"), 42u);
    EXPECT_EQ(c.peek_offset(0x06), 42u) << "the word holding the byte";
    EXPECT_EQ(c.peek_offset(0x08), std::nullopt);
    EXPECT_EQ(c.snapshot().at(1), std::make_pair(std::string("CNT"), 42u));
    EXPECT_EQ(c.reads, 1) << "peeking has no side effect of a read";
}

TEST(RegisterNames, ToolsFindRegistersAndFieldsByTheirDeclaredNames) {
    Scheduler sched;
    ClockTree clocks;
    NullIrq irq;
    Diagnostics diag;
    Counter c({sched, clocks, irq, diag});
    const RegisterSpec* cr = find_register(c, "CR");
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->offset, kCr.offset);
    ASSERT_NE(find_field(*cr, "ON"), nullptr);
    EXPECT_EQ(find_field(*cr, "ON")->mask(), kOn.mask());
    EXPECT_EQ(find_field(*cr, "TRIM"), nullptr) << "the block declares CR with ON only";
    EXPECT_EQ(find_register(c, "cr"), nullptr) << "names as the register map gives them";
    EXPECT_EQ(peek_register(c, "SR"), std::nullopt);
    EXPECT_EQ(peek_register(c, "CR"), 0x83u);
}

}  // namespace

namespace {

// A field used on a register it was not declared for does not compile: `get(kSr, kUdis)` with
// UDIS a field of CR1.
struct Cr1;
struct Sr1;
constexpr Field<Cr1> kUdis{"UDIS", 1, 1, Access::rw};
constexpr Field<Sr1> kUif{"UIF", 0, 1, Access::rc_w0};
constexpr Reg<Cr1> kCr1{"CR1", 0x00, 0, {kUdis}};
constexpr Reg<Sr1> kSr1{"SR", 0x10, 0, {kUif}};
template <class R, class F>
concept Readable = requires(const RegisterFile& file, const R& r, const F& f) {
    file.get(r, f);
};
template <class R, class F>
concept Writable = requires(RegisterFile& file, const R& r, const F& f) {
    file.put(r, f, 1);
};
static_assert(Readable<decltype(kCr1), decltype(kUdis)> && Writable<decltype(kCr1), decltype(kUdis)>);
static_assert(!Readable<decltype(kSr1), decltype(kUdis)> && !Writable<decltype(kSr1), decltype(kUdis)>);
template <class R>
concept Declarable = requires(const Field<Cr1>& f) {
    R{"SR", 0x10, 0, {f}};
};
static_assert(Declarable<Reg<Cr1>> && !Declarable<Reg<Sr1>>, "a register holds fields of its own tag only");

// Registers of one layout share a tag (a DMA's channels); a field of the one used on the other
// is caught where assertions are on, as is a field a block's register lacks.
TEST(RegisterFile, AFieldOfAnotherRegisterOfTheSameLayoutIsCaught) {
    struct Ch;
    constexpr Field<Ch> kEn1{"EN1", 0, 1, Access::rw};
    constexpr Field<Ch> kEn2{"EN2", 0, 1, Access::rw};
    constexpr Reg<Ch> kCh1{"CH1", 0x00, 0, {kEn1}};
    constexpr Reg<Ch> kCh2{"CH2", 0x04, 0, {kEn2}};
    RegisterFile file({kCh1, kCh2, kSr1});
    EXPECT_TRUE(file.has_field(kCh1, kEn1));
    EXPECT_FALSE(file.has_field(kCh2, kEn1));
    EXPECT_FALSE(file.has_field(kSr1, kUdis));
    file.put(kCh2, kEn2, 1);
    EXPECT_EQ(file.get(kCh2, kEn2), 1u);
    EXPECT_EQ(file.stored(kCh1), 0u);
#ifndef NDEBUG
    EXPECT_THROW(file.get(kCh2, kEn1), std::logic_error);
    EXPECT_THROW(file.put(kCh1, kEn2, 1), std::logic_error);
#endif
}

}  // namespace
