// What a misbehaving image or debugger does to the core: it never hangs, never runs past its time
// limit, never lets an exception escape through the engine, and keeps the state the chip would.
#include <memory>
#include <stdexcept>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/placeholder.hpp"
#include "lumidrift/sim/saturate.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

using R = DebugTarget::Reg;
constexpr std::uint32_t kThumb = 1u << 24;
constexpr Picoseconds kCycle = 125'000;  // at the reset clock, 8 MHz

std::unique_ptr<Machine> stuck(std::uint32_t mode) {
    auto m = std::make_unique<Machine>();
    EXPECT_TRUE(m->load_elf(image_path("stuck")).ok());
    EXPECT_TRUE(m->write_u32(sym(*m, "mode"), mode));
    return m;
}

// WFE then an undefined instruction (in one IT block, or erased flash after the image): nothing
// sets the event register, so the WFE sleeps as the core does and the undefined instruction after
// it is never reached; every run ends at its limit instead of retrying the WFE for ever.
TEST(Stuck, WfeWithNothingToWakeItSleepsAndEveryRunEndsAtItsLimit) {
    for (std::uint32_t mode : {1u, 2u}) {
        const auto machine = stuck(mode);
        Machine& m = *machine;
        for (int run = 0; run < 3; ++run) {
            const Picoseconds start = m.now();
            const RunResult r = m.run_for(1_ms);
            ASSERT_EQ(r.reason, RunStop::TimeReached) << "mode " << mode << " run " << run << ": " << r.message;
            EXPECT_LT(r.time - (start + 1_ms), kCycle);
        }
        const std::uint32_t after_wfe = mode == 1 ? sym(m, "it_udf") : sym(m, "last_wfe") + 2;
        EXPECT_EQ(m.read_reg(R::PC), after_wfe) << "mode " << mode;
        EXPECT_EQ(m.ipsr(), 0u) << "mode " << mode;
        EXPECT_EQ(reg(m, "SCB", "CFSR"), 0u) << "mode " << mode;
    }
}

// A block's reset request (a watchdog expiring) reaches a core that sleeps with nothing else to
// wake it: the chip resets there and the reset handler runs again, in the run that slept (WFI) or
// in a run that starts asleep.
TEST(Stuck, AResetRequestWakesASleepingCore) {
    for (const bool across_runs : {false, true}) {
        const auto machine = stuck(0);
        Machine& m = *machine;
        ASSERT_EQ(m.run_for(1_ms).reason, RunStop::TimeReached);
        const std::uint64_t before = m.instructions();
        const Picoseconds at = m.now() + (across_runs ? 0 : 1_ms);
        m.scheduler().schedule_at(at, [&m] { m.request_reset(ResetKind::WindowWatchdog); });
        ASSERT_EQ(m.run_for(2_ms).reason, RunStop::TimeReached);
        EXPECT_GT(m.instructions(), before) << "the reset handler ran again (across runs: " << across_runs << ")";
        EXPECT_EQ(m.read_reg(R::PC), sym(m, "forever") + 2) << "and slept again in its WFI";
    }
}

// Only the file bytes of a segment go to its load address: after the image, flash is erased.
TEST(Stuck, FlashAfterTheImageReadsErased) {
    const auto machine = stuck(2);
    Machine& m = *machine;
    const std::uint32_t end = sym(m, "last_wfe") + 2;
    EXPECT_EQ(m.read_u32(end), 0xFFFF'FFFFu);
    EXPECT_EQ(m.read_u32(end + 4), 0xFFFF'FFFFu);
}

// A sleep with nothing to wake it: a timed run sleeps to its limit, however far; a run without a
// time limit (the debugger's) says the core is asleep instead of running for ever.
TEST(Stuck, SleepEndsAtTheLimitEvenAtTheEndOfTime) {
    const auto machine = stuck(0);
    Machine& m = *machine;
    EXPECT_EQ(m.run(1000).reason, DebugTarget::StopReason::Sleeping);
    const Picoseconds start = m.now();
    EXPECT_EQ(m.run_for(kMaxBoardTime).reason, RunStop::TimeReached);
    EXPECT_LT(m.now() - (start + kMaxBoardTime), kCycle);
    const Picoseconds near_end = kTimeMax - 1 - m.now();
    const RunResult r = m.run_for(near_end);
    EXPECT_EQ(r.reason, RunStop::TimeReached) << r.message;
    EXPECT_GE(r.time, kTimeMax - 1) << "time saturates instead of wrapping";
}

// A core asleep with nothing to wake it is the same state on every run without a time limit: the
// debugger's second run says Sleeping as the first did, whether WFI or WFE put it there.
TEST(Stuck, ASleepingCoreSaysSoOnEveryRun) {
    for (std::uint32_t mode : {0u, 2u}) {
        const auto machine = stuck(mode);
        Machine& m = *machine;
        for (int run = 0; run < 3; ++run) {
            const auto stop = m.run(1000);
            EXPECT_EQ(stop.reason, DebugTarget::StopReason::Sleeping) << "mode " << mode << " run " << run;
        }
    }
}

// A run ends within a cycle of its limit, also when an exception is due right at it (the entry
// belongs to the next run).
TEST(TimeLimit, RunsEndAtTheirLimitWithExceptionsDue) {
    Machine m;
    load(m, "tick_wait");
    for (int k = 0; k < 30; ++k) {
        const Picoseconds start = m.now();
        const RunResult r = m.run_for(500_us);
        ASSERT_EQ(r.reason, RunStop::TimeReached);
        EXPECT_LT(r.time - (start + 500_us), kCycle) << "run " << k;
    }
    EXPECT_GE(m.exception_count(exc::kSysTick), 14u) << "the ticks did come at the limits";
}

// What a hook throws inside the engine stops the run with its message; the machine goes on.
TEST(Callbacks, AnExceptionBecomesAStopWithItsMessage) {
    Machine m;
    load(m, "tick_wait");
    m.set_trace_hook([](std::uint32_t, std::span<const std::uint8_t>, Picoseconds t) {
        if (t > 10_us) throw std::runtime_error("the trace hook gave up");
    });
    const RunResult r = m.run_for(1_ms);
    EXPECT_EQ(r.reason, RunStop::Error);
    EXPECT_EQ(r.message, "the trace hook gave up");
    m.set_trace_hook(nullptr);
    const Subscription listening124 = m.on_time_advanced([](Picoseconds t) {
        if (t > 2_ms) throw std::logic_error("a listener gave up");
    });
    const RunResult later = m.run_for(2_ms);
    EXPECT_EQ(later.reason, RunStop::Error);
    EXPECT_EQ(later.message, "a listener gave up");
}

// The reset vector's bit 0 is EPSR.T: without it the first instruction takes INVSTATE, which
// escalates to HardFault; the frame shows T = 0.
TEST(DebugView, ResetVectorWithoutTheThumbBitFaults) {
    Machine m;
    load(m, "tick_wait");
    const std::uint32_t reset = m.read_u32(kFlashBase + 4).value_or(0);
    ASSERT_TRUE(m.write_u32(kFlashBase + 4, reset & ~1u));
    m.reset();
    EXPECT_EQ(m.read_reg(R::XPSR) & kThumb, 0u);
    ASSERT_EQ(m.run_for(100_us).reason, RunStop::TimeReached);
    EXPECT_EQ(m.ipsr(), exc::kHardFault);
    EXPECT_EQ(reg(m, "SCB", "CFSR"), scb::kInvstate.mask());
    EXPECT_EQ(reg(m, "SCB", "HFSR"), scb::kForced.mask());
    const std::uint32_t frame = m.read_reg(R::SP);
    EXPECT_EQ(m.read_u32(frame + 24), reset & ~1u) << "stacked PC";
    EXPECT_EQ(m.read_u32(frame + 28).value_or(kThumb) & kThumb, 0u) << "stacked xPSR.T";
}

// The debugger's register writes keep what the core keeps.
TEST(DebugView, RegisterWritesKeepWhatTheCoreKeeps) {
    Machine m;
    load(m, "tick_wait");
    for (R sp : {R::SP, R::MSP, R::PSP}) {
        m.write_reg(sp, 0x2000'1003);
        EXPECT_EQ(m.read_reg(sp), 0x2000'1000u) << "bits 1:0 of a stack pointer read as 0";
    }
    m.write_reg(R::SP, 0x2000'4000);
    m.write_reg(R::XPSR, 0);
    EXPECT_EQ(m.read_reg(R::XPSR), 0u) << "T = 0 is kept";
    ASSERT_EQ(m.run_for(50_us).reason, RunStop::TimeReached);
    EXPECT_EQ(m.ipsr(), exc::kHardFault);
    EXPECT_EQ(reg(m, "SCB", "CFSR"), scb::kInvstate.mask());
    m.reset();
    m.write_reg(R::XPSR, 0);
    m.write_reg(R::XPSR, kThumb);
    ASSERT_EQ(m.run_for(50_us).reason, RunStop::TimeReached);
    EXPECT_EQ(reg(m, "SCB", "CFSR"), 0u) << "T set again before the run: nothing to fault";
}

// A debugger's write of AIRCR.SYSRESETREQ resets the core at once (time goes on).
TEST(DebugView, SystemResetRequestFromTheDebugger) {
    Machine m;
    load(m, "tick_wait");
    ASSERT_EQ(m.run_for(2_ms).reason, RunStop::TimeReached);
    const Picoseconds before = m.now();
    m.write_reg(R::R0, 123);
    ASSERT_TRUE(m.write_u32(0xE000'ED0C, 0x05FA'0004));
    EXPECT_EQ(m.read_reg(R::PC), m.read_u32(kFlashBase + 4).value_or(0) & ~1u);
    EXPECT_EQ(m.read_reg(R::R0), 0u);
    EXPECT_EQ(m.now(), before) << "a system reset, not a power-on reset";
    EXPECT_EQ(reg(m, "SysTick", "CTRL"), 0u);
}

// A debugger's write of 1, 2 or 4 aligned bytes to a block is one access of that width, as a
// probe's is: the keyed AIRCR word resets the chip, a STIR word pends its one interrupt.
TEST(DebugView, AnAlignedWriteToABlockIsOneAccessOfItsWidth) {
    Machine m;
    load(m, "tick_wait");
    ASSERT_EQ(m.run_for(2_ms).reason, RunStop::TimeReached);
    m.write_reg(R::R0, 123);
    const std::array<std::uint8_t, 4> reset_request{0x04, 0x00, 0xFA, 0x05};  // 0x05FA0004
    ASSERT_TRUE(m.write_memory(0xE000'ED0C, reset_request));
    EXPECT_EQ(m.read_reg(R::PC), m.read_u32(kFlashBase + 4).value_or(0) & ~1u) << "the chip was reset";
    EXPECT_EQ(m.read_reg(R::R0), 0u);
    EXPECT_TRUE(m.diagnostics().empty()) << summary(m.diagnostics());

    const std::array<std::uint8_t, 4> irq35{35, 0, 0, 0};
    ASSERT_TRUE(m.write_memory(0xE000'EF00, irq35));
    EXPECT_EQ(reg(m, "NVIC", "ISPR1"), 1u << 3);
    EXPECT_EQ(reg(m, "NVIC", "ISPR0"), 0u) << "no byte write of 0 pended IRQ 0";
    const std::array<std::uint8_t, 2> priorities{0x50, 0xA0};
    ASSERT_TRUE(m.write_memory(0xE000'E402, priorities));  // IPR0 bytes 2 and 3
    EXPECT_EQ(reg(m, "NVIC", "IPR0"), 0xA050'0000u);
}

// What a debugger's write makes a block report is the debugger's doing, not the firmware's at its PC.
TEST(DebugView, DiagnosticsOfADebuggerWriteSaySo) {
    Machine m;
    load(m, "tick_wait");
    ASSERT_EQ(m.run_for(2_ms).reason, RunStop::TimeReached);
    m.write_reg(R::R0, 123);
    const std::array<std::uint8_t, 4> keyless{0x04, 0, 0, 0};
    ASSERT_TRUE(m.write_memory(0xE000'ED0C, keyless));
    ASSERT_EQ(m.diagnostics().entries().size(), 1u);
    const Diagnostic& d = m.diagnostics().entries()[0];
    EXPECT_EQ(d.kind, Diagnostic::Kind::FirmwareError);
    EXPECT_TRUE(d.by_debugger);
    EXPECT_FALSE(d.pc.has_value());
    EXPECT_NE(summary(m.diagnostics()).find("SCB by the debugger: AIRCR write without the key"), std::string::npos)
        << summary(m.diagnostics());
    EXPECT_NE(to_json(d).find("\"by_debugger\": true"), std::string::npos) << to_json(d);
    EXPECT_EQ(m.read_reg(R::R0), 123u) << "no reset without the key";
}

// The debugger's view looks at each word of a block once, and shows fixed words as the CPU reads them.
TEST(DebugView, ReadsLookAtEachWordOnce) {
    struct Counted final : RegisterPeripheral {
        explicit Counted(PeripheralContext c)
            : RegisterPeripheral("COUNTED", 0x4000'0000, 0x400, {{"A", 0x0, 0x1111'1111}, {"B", 0x4, 0x2222'2222}}, c) {
        }
        mutable int looks = 0;
        std::uint32_t on_peek(const RegisterSpec&, std::uint32_t stored) const override {
            ++looks;
            return stored;
        }
    };
    Machine m;
    auto& block = m.attach_as(std::make_unique<Counted>(m.context()));
    m.attach(std::make_unique<PlaceholderBlock>(
        PlaceholderBlock::Layout{"SIGNATURE", 0x1FFF'F7E0, 0x20, "device signature", {{"F_SIZE", 0x00, 0x0080}}},
        m.context()));
    std::array<std::uint8_t, 8> bytes{};
    ASSERT_TRUE(m.read_memory(0x4000'0000, bytes));
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}));
    EXPECT_EQ(block.looks, 2);
    EXPECT_EQ(m.read_u16(0x1FFF'F7E0), 0x0080u) << "the flash size, as the CPU reads it";
    EXPECT_TRUE(m.diagnostics().empty()) << summary(m.diagnostics());
}

// With a debugger attached (DHCSR.C_DEBUGEN set) a BKPT halts the core on it, DFSR.BKPT telling
// why, every time it is run into; without one it escalates to HardFault (see the fault table).
TEST(DebugView, BkptHaltsTheCoreWhileADebuggerIsAttached) {
    Machine m;
    load(m, "faults");
    set_word(m, "kind", 8);
    constexpr std::uint32_t kDhcsr = 0xE000'EDF0, kCDebugen = 1u << 0;
    EXPECT_EQ(m.read_u32(kDhcsr).value_or(0) & kCDebugen, 0u);
    m.set_debugger_attached(true);
    EXPECT_EQ(m.read_u32(kDhcsr).value_or(0) & kCDebugen, kCDebugen);
    for (int run = 0; run < 2; ++run) {
        const auto stop = m.run(1'000);
        EXPECT_EQ(stop.reason, DebugTarget::StopReason::Breakpoint) << "run " << run;
        EXPECT_EQ(stop.address, sym(m, "f8")) << "run " << run;
        EXPECT_EQ(m.read_reg(R::PC), sym(m, "f8")) << "run " << run;
    }
    EXPECT_EQ(reg(m, "SCB", "DFSR"), scb::kDfsrBkpt.mask());
    EXPECT_EQ(reg(m, "SCB", "HFSR"), 0u);
    EXPECT_EQ(m.ipsr(), 0u) << "no HardFault";
    m.write_reg(R::PC, sym(m, "f8") + 2);  // what a debugger does to go on past it
    EXPECT_EQ(m.run(1'000).reason, DebugTarget::StopReason::Budget);
    m.reset();
    EXPECT_EQ(m.read_u32(kDhcsr).value_or(0) & kCDebugen, kCDebugen) << "the probe stays over a reset";
    m.set_debugger_attached(false);
    set_word(m, "kind", 8);  // SRAM starts again at a power-on reset
    EXPECT_EQ(m.run(1'000).reason, DebugTarget::StopReason::Budget);
    EXPECT_EQ(m.ipsr(), exc::kHardFault) << "detached: the BKPT faults";
}

// Breakpoints are kept as given: two at 0x...0 and 0x...1 are two; either stops the core there.
TEST(DebugView, BreakpointsAtNeighbouringAddressesAreDistinct) {
    Machine m;
    load(m, "tick_wait");
    const std::uint32_t handler = sym(m, "SysTick_Handler") & ~1u;
    ASSERT_TRUE(m.add_breakpoint(handler));
    ASSERT_TRUE(m.add_breakpoint(handler | 1u));
    ASSERT_TRUE(m.remove_breakpoint(handler | 1u));
    auto stop = m.run(1'000'000);
    ASSERT_EQ(stop.reason, DebugTarget::StopReason::Breakpoint);
    EXPECT_EQ(stop.address, handler);
    EXPECT_FALSE(m.remove_breakpoint(handler | 1u)) << "already gone";
    ASSERT_TRUE(m.remove_breakpoint(handler));
    ASSERT_TRUE(m.add_breakpoint(handler | 1u));
    m.step();
    stop = m.run(1'000'000);
    EXPECT_EQ(stop.reason, DebugTarget::StopReason::Breakpoint) << "the odd form stops it too";
}

}  // namespace
}  // namespace lumidrift::sim::test
