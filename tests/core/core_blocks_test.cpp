#include "lumidrift/sim/core/core_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumidrift/sim/register_names.hpp"

namespace lumidrift::sim {
namespace {

struct NoIrq final : InterruptController {
    void set_irq_level(unsigned, bool) override {}
    void pulse_irq(unsigned) override {}
    void send_event() override {}
};

// The core blocks on their own: a scheduler whose time the test moves, no CPU.
struct Blocks {
    // Declaration order matters: ctx is built from the members above it, and the three blocks from
    // ctx and state.
    Scheduler sched;
    ClockTree clocks;
    Diagnostics diag;
    NoIrq irq;
    ExceptionState state;
    PeripheralContext ctx{sched, clocks, irq, diag};
    Nvic nvic{ctx, state};
    Scb scb{ctx, state};
    SysTick systick{ctx, state};

    // The time jumps to t in one move. It has to be set before run_due, so that the events up to t
    // count as due.
    void advance_to(Picoseconds t) {
        sched.set_now(t);
        sched.run_due();
    }
};

struct Step {
    enum Op { Write, Read } op;
    std::uint32_t offset;
    std::uint32_t value;  // written, or expected
    unsigned size = 4;
};

struct TableCase {
    const char* name;
    std::vector<Step> steps;
};

// The steps share one peripheral and run in order, so each read sees the writes before it. A wrong
// read is reported with its step number and the rest still run.
void run_steps(Peripheral& p, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.op == Step::Write)
            p.write(s.offset, s.value, s.size);
        else
            EXPECT_EQ(p.read(s.offset, s.size), s.value)
                << "step " << i << ": read of offset 0x" << std::hex << s.offset;
    }
}

constexpr auto W = Step::Write;
constexpr auto R = Step::Read;

class NvicRegisters : public ::testing::TestWithParam<TableCase> {};
TEST_P(NvicRegisters, ReadBackAsTheAccessKindSays) {
    Blocks b;
    run_steps(b.nvic, GetParam().steps);
}
// Enable and pending bits react to ones only: 0x5 set and 0x1 cleared leaves 0x4. 0x7FF is eleven
// bits, interrupts 32 to 42. A priority keeps the upper four bits of its byte, so 0x1234'5678
// reads back as 0x1030'5070. The word at 0x328 is for interrupts 40 to 43, and as 43 does not
// exist its top byte stays 0.
INSTANTIATE_TEST_SUITE_P(
    Table, NvicRegisters,
    ::testing::Values(
        TableCase{"SetEnableAndClearEnable",
                  {{W, 0x000, 0x5}, {R, 0x000, 0x5}, {R, 0x080, 0x5}, {W, 0x080, 0x1}, {R, 0x000, 0x4}}},
        TableCase{"WritingZeroChangesNothing", {{W, 0x000, 0x3}, {W, 0x000, 0x0}, {W, 0x080, 0x0}, {R, 0x000, 0x3}}},
        TableCase{"OnlyInterrupts32To42Exist",
                  {{W, 0x004, 0xFFFF'FFFF}, {R, 0x004, 0x7FF}, {W, 0x104, 0xFFFF'FFFF}, {R, 0x104, 0x7FF}}},
        TableCase{"SetPendingAndClearPending",
                  {{W, 0x100, 1u << 6}, {R, 0x100, 1u << 6}, {R, 0x180, 1u << 6}, {W, 0x180, 1u << 6}, {R, 0x100, 0}}},
        TableCase{"ActiveBitsAreReadOnly", {{W, 0x200, 0xFFFF'FFFF}, {R, 0x200, 0}}},
        TableCase{"PriorityByteKeepsBits7To4", {{W, 0x301, 0xFF, 1}, {R, 0x300, 0x0000'F000}, {R, 0x301, 0xF0, 1}}},
        TableCase{"PriorityWordWrite", {{W, 0x304, 0x1234'5678}, {R, 0x304, 0x1030'5070}}},
        TableCase{"NoPriorityBeyondIrq42", {{W, 0x328, 0xFFFF'FFFF}, {R, 0x328, 0x00F0'F0F0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Nvic, LevelInputRepends) {
    Blocks b;
    b.nvic.set_irq_level(40, true);
    // The state counts by exception number, which is the interrupt number plus 16.
    EXPECT_TRUE(b.state.pending(16 + 40));
    b.nvic.write(0x184, 1u << 8, 4);  // ICPR1: clearing while the line is asserted
    EXPECT_TRUE(b.state.pending(16 + 40)) << "an asserted level pends again";
    b.nvic.set_irq_level(40, false);
    b.nvic.write(0x184, 1u << 8, 4);
    EXPECT_FALSE(b.state.pending(16 + 40));
    b.nvic.pulse_irq(3);
    EXPECT_EQ(b.nvic.read(0x100, 4), 1u << 3);
}

// The event register: the event input sets it; with SCR.SEVONPEND so does any exception that
// becomes pending, enabled or not, and only when it becomes pending; WFE's test clears it.
TEST(EventRegister, SetByTheEventInputAndWithSevonpendByNewlyPendingExceptions) {
    Blocks b;
    b.nvic.write(0x100, 1u << 5, 4);  // ISPR0: IRQ 5, disabled, pends
    EXPECT_FALSE(b.state.event()) << "SEVONPEND is clear";
    b.nvic.send_event();
    EXPECT_TRUE(b.state.take_event());
    EXPECT_FALSE(b.state.take_event()) << "the test clears it";
    b.scb.write(0x10, 1u << 4, 4);  // SCR.SEVONPEND
    EXPECT_EQ(b.diag.count(Diagnostic::Kind::NotModelled), 0u);
    b.nvic.write(0x100, 1u << 5, 4);
    EXPECT_FALSE(b.state.event()) << "already pending: nothing new";
    b.nvic.write(0x100, 1u << 6, 4);
    EXPECT_TRUE(b.state.take_event()) << "a disabled interrupt that becomes pending";
    b.scb.write(0x04, 1u << 26, 4);  // ICSR.PENDSTSET
    EXPECT_TRUE(b.state.take_event()) << "a system exception that becomes pending";
    b.scb.reset();
    b.nvic.write(0x100, 1u << 7, 4);
    EXPECT_FALSE(b.state.event()) << "SEVONPEND is clear again after a reset";
}

class ScbRegisters : public ::testing::TestWithParam<TableCase> {};
TEST_P(ScbRegisters, ReadBackAsTheAccessKindSays) {
    Blocks b;
    run_steps(b.scb, GetParam().steps);
}
// AIRCR takes a write only with 0x05FA in the upper half and reads back 0xFA05 there, so the write
// of 0x0500 without the key changes nothing. A byte written at 0x1A lands in bits 23 to 16 of the
// word at 0x18, cut to its upper four bits: 0x5A gives 0x0050'0000. A pending PendSV or SysTick
// also shows its exception number, 14 or 15, from bit 12 up.
INSTANTIATE_TEST_SUITE_P(
    Table, ScbRegisters,
    ::testing::Values(
        TableCase{"CpuidIsReadOnly", {{R, 0x00, 0x411F'C231}, {W, 0x00, 0}, {R, 0x00, 0x411F'C231}}},
        TableCase{"VtorKeepsBits29To7",
                  {{W, 0x08, 0x0800'007F}, {R, 0x08, 0x0800'0000}, {W, 0x08, 0xFFFF'FFFF}, {R, 0x08, 0x3FFF'FF80}}},
        TableCase{"AircrNeedsTheKey",
                  {{R, 0x0C, 0xFA05'0000},
                   {W, 0x0C, 0x0000'0500},
                   {R, 0x0C, 0xFA05'0000},
                   {W, 0x0C, 0x05FA'0300},
                   {R, 0x0C, 0xFA05'0300}}},
        TableCase{"Shpr3KeepsImplementedBits", {{W, 0x20, 0xFFFF'FFFF}, {R, 0x20, 0xF0F0'00F0}}},
        TableCase{"Shpr1ByteAccess", {{W, 0x1A, 0x5A, 1}, {R, 0x18, 0x0050'0000}}},
        TableCase{"Shpr2OnlySvcall", {{W, 0x1C, 0xFFFF'FFFF}, {R, 0x1C, 0xF000'0000}}},
        TableCase{"PendSvSetAndClear",
                  {{W, 0x04, 1u << 28}, {R, 0x04, (1u << 28) | (14u << 12)}, {W, 0x04, 1u << 27}, {R, 0x04, 0}}},
        TableCase{"SysTickPendSetAndClear",
                  {{W, 0x04, 1u << 26}, {R, 0x04, (1u << 26) | (15u << 12)}, {W, 0x04, 1u << 25}, {R, 0x04, 0}}},
        TableCase{"ShcsrEnablesAreReadWrite", {{W, 0x24, 0xFFFF'FFFF}, {R, 0x24, 0x0007'0000}}},
        TableCase{"CcrStkalign", {{W, 0x14, 1u << 9}, {R, 0x14, 1u << 9}, {W, 0x14, 0xFFFF'FFFF}, {R, 0x14, 0x31B}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scb, FaultStatusIsClearedByWritingOne) {
    Blocks b;
    b.scb.record_fault(scb::kPreciserr.mask(), std::nullopt, 0x3000'0000u);
    b.scb.record_hardfault(scb::kForced.mask());
    EXPECT_EQ(b.scb.read(0x28, 4), scb::kPreciserr.mask() | scb::kBfarvalid.mask());
    EXPECT_EQ(b.scb.read(0x38, 4), 0x3000'0000u);
    b.scb.write(0x28, scb::kBfarvalid.mask(), 4);
    EXPECT_EQ(b.scb.read(0x28, 4), scb::kPreciserr.mask());
    b.scb.write(0x2C, 0, 4);
    EXPECT_EQ(b.scb.read(0x2C, 4), scb::kForced.mask()) << "writing 0 keeps an rc_w1 bit";
    b.scb.write(0x2C, scb::kForced.mask(), 4);
    EXPECT_EQ(b.scb.read(0x2C, 4), 0u);
}

TEST(Scb, KeylessAircrWriteAndUnmodelledFieldsAreReported) {
    Blocks b;
    b.scb.write(0x0C, 0x0000'0300, 4);
    // The value carries 3 in the group field, which must not arrive without the key.
    EXPECT_EQ(b.state.prigroup(), 0u);
    EXPECT_EQ(b.diag.count(Diagnostic::Kind::FirmwareError), 1u);
    b.scb.write(0x14, 1u << 8, 4);  // BFHFNMIGN
    EXPECT_EQ(b.diag.count(Diagnostic::Kind::NotModelled), 1u);
}

// SHCSR's active and pended bits are read-write on the chip; the model keeps the exception state, so
// a write that would change it is reported and one that writes them back as read is not.
TEST(Scb, ShcsrWriteThatWouldChangeExceptionStateIsReported) {
    Blocks b;
    b.state.set_active(exc::kSvCall, true);
    // The active bit goes back as it was read and only enable bit 18 changes, so nothing is
    // reported.
    b.scb.write(0x24, b.scb.read(0x24, 4) | (1u << 18), 4);
    b.scb.write(0x26, 0x03, 1);  // a byte write leaves the flags in the other bytes alone
    EXPECT_EQ(b.diag.count(Diagnostic::Kind::NotModelled), 0u);
    // The byte at 0x26 is bits 23 to 16: 0x03 sets enables 16 and 17 and clears 18, while the
    // active flag in bit 7 stays.
    EXPECT_EQ(b.scb.read(0x24, 4), 0x0003'0080u);

    b.scb.write(0x24, 1u << 15, 4);  // SVCALLPENDED set, SVCALLACT cleared
    // ASSERT, because back() below needs an entry to refer to.
    ASSERT_EQ(b.diag.count(Diagnostic::Kind::NotModelled), 1u);
    const std::string& m = b.diag.entries().back().message;
    EXPECT_NE(m.find("SVCALLACT, SVCALLPENDED"), std::string::npos) << m;
    // The write was reported, but the exception state is as before.
    EXPECT_TRUE(b.state.active(exc::kSvCall));
    EXPECT_FALSE(b.state.pending(exc::kSvCall));
}

TEST(Scb, SysResetRequestNeedsTheKey) {
    Blocks b;
    int resets = 0;
    b.scb.on_system_reset = [&] { ++resets; };
    b.scb.write(0x0C, 1u << 2, 4);
    EXPECT_EQ(resets, 0);
    b.scb.write(0x0C, 0x05FA'0004, 4);
    EXPECT_EQ(resets, 1);
}

// --- SysTick --------------------------------------------------------------------------------------

constexpr Picoseconds kCycle = cycles_to_ps(1, 8'000'000);
constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8;

// A cycle is 125,000 ps and a reload of 99 makes a period of 100 cycles: tick 1 loads 99, tick n
// shows 100 - n, tick 100 reaches 0 and pends, tick 101 loads 99 again. The check one picosecond
// before tick 100 shows that the exception does not come early.
TEST(SysTickModel, CountsDownFromReloadAndPendsOnZero) {
    Blocks b;
    b.systick.write(kLoad, 99, 4);
    b.systick.write(kVal, 0, 4);
    b.systick.write(kCtrl, 7, 4);  // enable, TICKINT, HCLK
    EXPECT_EQ(b.systick.read(kVal, 4), 0u);
    b.advance_to(kCycle);
    EXPECT_EQ(b.systick.read(kVal, 4), 99u) << "the first tick reloads";
    b.advance_to(kCycle * 50);
    EXPECT_EQ(b.systick.read(kVal, 4), 50u);
    b.advance_to(kCycle * 100 - 1);
    EXPECT_FALSE(b.state.pending(15));
    b.advance_to(kCycle * 100);
    EXPECT_EQ(b.systick.read(kVal, 4), 0u);
    EXPECT_TRUE(b.state.pending(15));
    b.advance_to(kCycle * 101);
    EXPECT_EQ(b.systick.read(kVal, 4), 99u);
}

TEST(SysTickModel, ProcessorClockOverEightCountsEightTimesSlower) {
    Blocks b;
    b.systick.write(kLoad, 9, 4);
    b.systick.write(kCtrl, 1, 4);  // enable, HCLK / 8, no interrupt
    // Ten counts of eight cycles each make 80 cycles to zero.
    b.advance_to(kCycle * 8 * 10 - 1);
    // The snapshot leaves COUNTFLAG, bit 16, as it is, unlike a read of CTRL.
    EXPECT_EQ(b.systick.snapshot()[0].second & (1u << 16), 0u);
    b.advance_to(kCycle * 8 * 10);
    EXPECT_EQ(b.systick.read(kCtrl, 4) & (1u << 16), 1u << 16);
    EXPECT_FALSE(b.state.pending(15)) << "no TICKINT";
}

TEST(SysTickModel, CountflagClearsOnReadButNotOnSnapshot) {
    Blocks b;
    b.systick.write(kLoad, 4, 4);
    b.systick.write(kCtrl, 5, 4);
    b.advance_to(kCycle * 5);
    EXPECT_FALSE(b.systick.read_is_stable(kCtrl)) << "a read would clear the flag";
    EXPECT_EQ(peek_register(b.systick, "CTRL").value_or(0) & (1u << 16), 1u << 16);
    EXPECT_EQ(b.systick.read(kCtrl, 4), 5u | (1u << 16));
    EXPECT_EQ(b.systick.read(kCtrl, 4), 5u);
    EXPECT_TRUE(b.systick.read_is_stable(kCtrl));
    EXPECT_FALSE(b.systick.read_is_stable(kVal));
}

// A look at a register without reading it (the debugger's memory view) shows the state of now,
// however it came about: the exception state changed by the core, the counter by time.
TEST(CoreBlocksPeek, ALookShowsWhatAReadWouldNow) {
    Blocks b;
    b.systick.write(kLoad, 9, 4);
    b.systick.write(kCtrl, 5, 4);  // enable, HCLK
    b.state.set_irq_enabled(3, true);
    b.state.set_pending(16 + 3, true);
    b.state.set_pending(14, true);  // PendSV
    b.advance_to(kCycle * 4);
    const struct {
        Peripheral& block;
        std::uint32_t offset;
        std::uint32_t now;
    } cases[] = {
        {b.nvic, 0x000, 1u << 3},                              // ISER0
        {b.nvic, 0x100, 1u << 3},                              // ISPR0
        {b.scb, 0x04, (1u << 28) | (1u << 22) | (14u << 12)},  // ICSR: PENDSVSET, ISRPENDING, VECTPENDING
        {b.systick, kVal, 6u},                                 // reloaded to 9 at the first tick, 3 ticks since
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.block.peek_offset(c.offset), c.now) << c.block.name() << " +" << c.offset;
        EXPECT_EQ(c.block.read(c.offset, 4), c.now) << c.block.name() << " +" << c.offset;
    }
}

TEST(SysTickModel, WritingValClearsCounterAndFlag) {
    Blocks b;
    b.systick.write(kLoad, 4, 4);
    b.systick.write(kCtrl, 5, 4);
    // Ticks 1 to 5 count from 4 to 0 and set the flag, tick 6 reloads 4 and tick 7 shows 3.
    b.advance_to(kCycle * 7);
    EXPECT_EQ(b.systick.read(kVal, 4), 3u);
    b.systick.write(kVal, 0x1234, 4);
    EXPECT_EQ(b.systick.read(kVal, 4), 0u);
    EXPECT_EQ(b.systick.read(kCtrl, 4) & (1u << 16), 0u);
    b.advance_to(kCycle * 8);
    EXPECT_EQ(b.systick.read(kVal, 4), 4u) << "reloaded on the next tick";
}

TEST(SysTickModel, ReloadOfZeroNeverFires) {
    Blocks b;
    b.systick.write(kCtrl, 7, 4);
    b.advance_to(kCycle * 1000);
    EXPECT_FALSE(b.state.pending(15));
    // With nothing to count, no event may be waiting in the scheduler either.
    EXPECT_EQ(b.sched.pending(), 0u);
}

TEST(SysTickModel, NewLoadIsTakenAtTheNextReload) {
    Blocks b;
    b.systick.write(kLoad, 9, 4);
    b.systick.write(kCtrl, 5, 4);
    b.advance_to(kCycle * 3);  // counting 9, 8, 7
    b.systick.write(kLoad, 99, 4);
    EXPECT_EQ(b.systick.read(kVal, 4), 7u);
    // Tick 10 ends the count that began at 9; only tick 11 takes the new value.
    b.advance_to(kCycle * 10);
    EXPECT_EQ(b.systick.read(kVal, 4), 0u) << "still the old count";
    b.advance_to(kCycle * 11);
    EXPECT_EQ(b.systick.read(kVal, 4), 99u);
}

TEST(SysTickModel, FollowsAChangeOfHclk) {
    Blocks b;
    b.systick.write(kLoad, 99, 4);
    b.systick.write(kCtrl, 7, 4);
    b.advance_to(kCycle * 51);  // 49 counts left
    Clocks fast;
    // A cycle now lasts 62,500 ps, so the 49 counts left end 3,062,500 ps after the change. An
    // expiry worked out from the old clock would come too late.
    fast.hclk = 16'000'000;
    b.clocks.set(fast);
    b.advance_to(kCycle * 51 + 62'500 * 49 - 1);
    EXPECT_FALSE(b.state.pending(15));
    b.advance_to(kCycle * 51 + 62'500 * 49);
    EXPECT_TRUE(b.state.pending(15));
}

TEST(SysTickModel, DisablingFreezesTheCount) {
    Blocks b;
    b.systick.write(kLoad, 99, 4);
    b.systick.write(kCtrl, 5, 4);
    b.advance_to(kCycle * 11);
    // Clears the enable bit and keeps the clock source. After 11 ticks from a reload of 99 the
    // count stands at 100 - 11 = 89.
    b.systick.write(kCtrl, 4, 4);
    b.advance_to(kCycle * 500);
    EXPECT_EQ(b.systick.read(kVal, 4), 89u);
    EXPECT_TRUE(b.systick.read_is_stable(kVal));
}

// --- priority arithmetic --------------------------------------------------------------------------

struct PriorityCase {
    const char* name;
    unsigned prigroup;
    bool primask, faultmask;
    std::uint8_t basepri;
    std::uint8_t active_priority;   // of the one active IRQ 0, or 0xFF for none
    std::uint8_t pending_priority;  // of pending IRQ 1
    bool taken;
};
class Priority : public ::testing::TestWithParam<PriorityCase> {};
TEST_P(Priority, PendingIsTakenOnlyAboveTheExecutionPriority) {
    const PriorityCase& c = GetParam();
    ExceptionState s;
    s.set_prigroup(c.prigroup);
    // This call takes interrupt numbers, while set_priority, set_active and set_pending below take
    // exception numbers, 16 higher.
    s.set_irq_enabled(0, true);
    s.set_irq_enabled(1, true);
    if (c.active_priority != 0xFF) {
        s.set_priority(16, c.active_priority);
        s.set_active(16, true);
    }
    s.set_priority(17, c.pending_priority);
    s.set_pending(17, true);
    EXPECT_EQ(s.deliverable(c.primask, c.faultmask, c.basepri).has_value(), c.taken);
}
// A lower number is more urgent. With prigroup 4 only bits 7 to 5 decide preemption: 0x20 and 0x30
// both have 1 there, so the active interrupt blocks the pending one, while 0x00 has 0 and gets in.
// A basepri of 0x40 blocks 0x40 but not 0x30, and 0x0F has no bit in its upper half, so it masks
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Priority,
    ::testing::Values(PriorityCase{"ThreadTakesAny", 0, false, false, 0, 0xFF, 0xF0, true},
                      PriorityCase{"PrimaskMasks", 0, true, false, 0, 0xFF, 0x00, false},
                      PriorityCase{"FaultmaskMasks", 0, false, true, 0, 0xFF, 0x00, false},
                      PriorityCase{"BasepriMasksEqualAndLess", 0, false, false, 0x40, 0xFF, 0x40, false},
                      PriorityCase{"BasepriLetsMoreUrgentIn", 0, false, false, 0x40, 0xFF, 0x30, true},
                      PriorityCase{"BasepriLowNibbleIgnored", 0, false, false, 0x0F, 0xFF, 0xF0, true},
                      PriorityCase{"ActiveBlocksEqualGroup", 4, false, false, 0, 0x20, 0x30, false},
                      PriorityCase{"ActiveYieldsToOtherGroup", 4, false, false, 0, 0x20, 0x00, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumidrift::sim
