#include <memory>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/monitor.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kSystCsr = 0xE000'E010, kSystRvr = 0xE000'E014;

// GoogleTest builds a new fixture for each test, so exception counts, simulated time and memory
// start afresh and no test depends on another's run.
class Api : public ::testing::Test {
protected:
    void SetUp() override { load(m, "api"); }
    Machine m;
};

// --- calls ----------------------------------------------------------------------------------------

TEST_F(Api, CallReturnsR0AndRestoresTheCallersRegisters) {
    ASSERT_EQ(m.run_until_symbol("idle", 100_us).reason, RunStop::AddressReached);
    std::array<std::uint32_t, 16> before{};
    for (unsigned r = 0; r < 16; ++r) before[r] = m.reg(r);
    const auto c = m.call("add4", {1, 20, 300, 4000}, 1_ms);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->r0, 4321u);
    for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(m.reg(r), before[r]) << "r" << r;
    EXPECT_EQ(m.mode(), CoreMode::Thread);
}

TEST_F(Api, CallGivesA64BitResultInR0R1) {
    const auto c = m.call("mul64", {0x8000'0001u, 0x10u}, 1_ms);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->r0, 0x0000'0010u);
    EXPECT_EQ(c->r1, 0x0000'0008u);
}

TEST_F(Api, CallKeepsItsEffectsOnMemory) {
    EXPECT_EQ(m.call("bump", {}, 1_ms)->r0, 1u);
    EXPECT_EQ(m.call("bump", {}, 1_ms)->r0, 2u);
    EXPECT_EQ(word(m, "counter"), 2u);
}

TEST_F(Api, CallThatDoesNotReturnReportsWhy) {
    const auto c = m.call("forever", {}, 10_us);
    EXPECT_FALSE(c.ok());
    EXPECT_NE(c.error().find("did not return: time reached"), std::string::npos) << c.error();
    EXPECT_EQ(m.call("no_such_function", {}, 10_us).error(), "no function named no_such_function in the image");
    EXPECT_EQ(m.call("add4", {1, 2, 3, 4, 5}, 10_us).error(), "call: at most four arguments are passed in registers");
}

TEST_F(Api, SvcTakesTheSvcallHandlerAndReturnsAfterIt) {
    const auto c = m.call("supervisor_call", {}, 1_ms);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->r0, 1u);
    EXPECT_EQ(m.exception_count(exc::kSvCall), 1u);
}

TEST_F(Api, SvcThatCannotBeTakenEscalatesToHardFault) {
    const auto c = m.call("supervisor_call_masked", {}, 50_us);
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(m.exception_count(exc::kSvCall), 0u);
    EXPECT_EQ(m.exception_count(exc::kHardFault), 1u);
    EXPECT_EQ(reg(m, "SCB", "HFSR"), scb::kForced.mask());
}

TEST_F(Api, SystemResetRequestRestartsFromTheVectorTable) {
    ASSERT_EQ(m.run_until_symbol("idle", 1_ms).reason, RunStop::AddressReached);
    set_word(m, "stage", 99);
    const Picoseconds before = m.now();
    const auto c = m.call("system_reset", {}, 20_us);
    EXPECT_FALSE(c.ok()) << "a reset does not return";
    EXPECT_GT(m.now(), before) << "time goes on through a system reset";
    EXPECT_EQ(word(m, "stage"), 3u) << "the reset handler ran again";
    EXPECT_EQ(reg(m, "SysTick", "LOAD"), 798u);
}

// --- run_until family -----------------------------------------------------------------------------

TEST_F(Api, RunUntilSymbolStopsBeforeTheInstruction) {
    const RunResult r = m.run_until_symbol("checkpoint", 1_ms);
    ASSERT_EQ(r.reason, RunStop::AddressReached);
    EXPECT_EQ(r.pc, sym(m, "checkpoint"));
    // Stage is still 2 here and reaches 3 by the time the program gets to idle, so this stop falls
    // in the middle of startup.
    EXPECT_EQ(word(m, "stage"), 2u);
    EXPECT_EQ(m.run_until_symbol("nowhere", 1_ms).reason, RunStop::Error);
}

TEST_F(Api, RunUntilPredicate) {
    const auto stage = sym(m, "stage");
    // read_u32 returns an optional, and an empty one compares unequal to 2, so a failed read keeps
    // the run going until the time limit.
    const RunResult r = m.run_until([&](Machine& mm) { return mm.read_u32(stage) == 2u; }, 1_ms);
    ASSERT_EQ(r.reason, RunStop::Predicate);
    EXPECT_EQ(word(m, "stage"), 2u);
    EXPECT_EQ(m.run_until([](Machine&) { return false; }, 5_us).reason, RunStop::TimeReached);
}

TEST_F(Api, RunUntilExceptionsStopsAtTheHandler) {
    const RunResult r = m.run_until_exceptions(exc::kSysTick, 3, 10_ms);
    ASSERT_EQ(r.reason, RunStop::ExceptionCount);
    EXPECT_EQ(m.exception_count(exc::kSysTick), 3u);
    EXPECT_EQ(r.pc, sym(m, "SysTick_Handler"));
    EXPECT_EQ(m.mode(), CoreMode::Handler);
    EXPECT_EQ(m.ipsr(), exc::kSysTick);
    // Counting restarts with each call.
    EXPECT_EQ(m.run_until_exceptions(exc::kSysTick, 2, 10_ms).reason, RunStop::ExceptionCount);
    // The machine's own count is a running total, 3 + 2 = 5, even though the target passed to each
    // run is relative.
    EXPECT_EQ(m.exception_count(exc::kSysTick), 5u);
}

TEST_F(Api, RunForEndsExactlyAtTheTime) {
    ASSERT_EQ(m.run_for(37_us).reason, RunStop::TimeReached);
    EXPECT_EQ(m.now(), 37_us);
    // At 8 MHz a cycle lasts 125 ns, so 37 us is exactly 296 cycles.
    EXPECT_EQ(m.cycles(), 37_us / kCycle8MHz);
}

// --- logs -----------------------------------------------------------------------------------------

TEST_F(Api, BusWriteLogKeepsOrderTimeAndValues) {
    // Logging has to be on before the run, since the writes being checked happen during startup.
    m.enable_bus_write_log(true);
    ASSERT_EQ(m.run_until_symbol("idle", 1_ms).reason, RunStop::AddressReached);
    const auto& w = m.bus_writes();
    ASSERT_EQ(w.size(), 3u) << "block writes only";
    EXPECT_EQ(w[0].address, kSystRvr);
    EXPECT_EQ(w[0].value, 799u);
    EXPECT_EQ(w[1].address, kSystCsr);
    EXPECT_EQ(w[2].address, kSystRvr);
    EXPECT_EQ(w[2].value, 798u);
    EXPECT_EQ(w[0].size, 4u);
    EXPECT_LT(w[0].time_ps, w[1].time_ps);
    EXPECT_LT(w[1].time_ps, w[2].time_ps);
    // Each write happens at the start time of its instruction: a whole number of cycles.
    for (const auto& x : w) EXPECT_EQ(x.time_ps % kCycle8MHz, 0u);
    m.clear_bus_writes();
    EXPECT_TRUE(m.bus_writes().empty());
}

// RAM logging is chosen in the options given to the constructor, so this test builds its own
// machine instead of using the fixture's.
TEST(BusWriteLog, CanIncludeRamWrites) {
    MachineOptions o;
    o.log_ram_writes = true;
    Machine m(o);
    load(m, "api");
    m.enable_bus_write_log(true);
    ASSERT_EQ(m.run_until_symbol("idle", 1_ms).reason, RunStop::AddressReached);
    const auto stage = sym(m, "stage");
    std::vector<std::uint32_t> stages;
    for (const auto& w : m.bus_writes())
        if (w.address == stage) stages.push_back(w.value);
    EXPECT_EQ(stages, (std::vector<std::uint32_t>{1, 2, 3}));
}

// --- memory, registers, blocks --------------------------------------------------------------------

TEST_F(Api, DebuggerViewHasNoSideEffects) {
    ASSERT_EQ(m.run_for(150_us).reason, RunStop::TimeReached);  // one SysTick wrap: COUNTFLAG set
    // Bit 16 is COUNTFLAG, which a read by the program itself would clear. The same read is made
    // twice because a side effect would show in the second.
    EXPECT_EQ(m.read_u32(kSystCsr).value_or(0) & (1u << 16), 1u << 16);
    EXPECT_EQ(m.read_u32(kSystCsr).value_or(0) & (1u << 16), 1u << 16) << "looking did not clear it";
    EXPECT_EQ(reg(m, "SysTick", "LOAD"), 798u);
    EXPECT_FALSE(m.read_register("SysTick", "NOPE").has_value());
    EXPECT_FALSE(m.read_register("NOPE", "LOAD").has_value());
    std::array<std::uint8_t, 4> buf{};
    EXPECT_FALSE(m.read_memory(0x3000'0000, buf));
    EXPECT_TRUE(m.read_memory(kFlashAlias, buf)) << "flash is also seen at 0";
    EXPECT_EQ(m.read_u32(kFlashAlias), m.read_u32(kFlashBase));
}

TEST_F(Api, AttachRefusesOverlaps) {
    struct Dummy : RegisterPeripheral {
        Dummy(PeripheralContext c, std::uint32_t base) : RegisterPeripheral("DUMMY", base, 0x400, {}, c) {}
    };
    // This range contains the SysTick registers and the next one starts in SRAM; both must be
    // refused, while the free range at 0x4000'0000 is accepted.
    EXPECT_THROW(m.attach(std::make_unique<Dummy>(m.context(), 0xE000'E000)), std::invalid_argument);
    EXPECT_THROW(m.attach(std::make_unique<Dummy>(m.context(), 0x2000'0000)), std::invalid_argument);
    EXPECT_NO_THROW(m.attach(std::make_unique<Dummy>(m.context(), 0x4000'0000)));
    EXPECT_NE(m.find_block("DUMMY"), nullptr);
}

// Blocks attached between runs answer from the next run on: on a page of their own and on the
// page next to one that is mapped already.
TEST_F(Api, BlocksAttachedBetweenRunsAnswer) {
    struct Word : RegisterPeripheral {
        Word(PeripheralContext c, std::string name, std::uint32_t base, std::uint32_t reset)
            : RegisterPeripheral(std::move(name), base, 0x400, {{"W", 0, reset, Access::rw}}, c) {}
    };
    ASSERT_EQ(m.run_for(50_us).reason, RunStop::TimeReached);
    m.attach(std::make_unique<Word>(m.context(), "FIRST", 0x5000'0000, 0x1234'5678));
    EXPECT_EQ(m.call("load_word", {0x5000'0000}, 1_ms)->r0, 0x1234'5678u);
    m.attach(std::make_unique<Word>(m.context(), "SECOND", 0x5000'0400, 0xCAFE'F00D));
    EXPECT_EQ(m.call("load_word", {0x5000'0400}, 1_ms)->r0, 0xCAFE'F00Du);
    EXPECT_EQ(m.call("load_word", {0x5000'0000}, 1_ms)->r0, 0x1234'5678u);
    const auto past = m.call("load_word", {0x5000'0800}, 1_ms);
    EXPECT_FALSE(past.ok()) << "nothing is attached past them";
    EXPECT_EQ(reg(m, "SCB", "BFAR"), 0x5000'0800u);
}

TEST(Machines, AreIndependent) {
    Machine a, b;
    load(a, "api");
    load(b, "api");
    ASSERT_EQ(a.run_for(500_us).reason, RunStop::TimeReached);
    EXPECT_EQ(b.now(), 0u);
    EXPECT_EQ(word(b, "ticks"), 0u);
    // A reload value of 798 gives 799 cycles per tick. 500 us is 4000 cycles and five ticks need
    // about 3995, so the cycles spent before the counter starts push the fifth tick past the end.
    EXPECT_EQ(word(a, "ticks"), 4u);
}

// --- debug target ---------------------------------------------------------------------------------

TEST_F(Api, BreakpointStopsAndResumesPastIt) {
    DebugTarget& t = m;
    const std::uint32_t handler = sym(m, "SysTick_Handler");
    ASSERT_TRUE(t.add_breakpoint(handler));
    auto s = t.run(10'000'000);
    ASSERT_EQ(s.reason, DebugTarget::StopReason::Breakpoint);
    EXPECT_EQ(s.address, handler);
    EXPECT_EQ(t.read_reg(DebugTarget::Reg::PC), handler);
    const auto n = m.instructions();
    // The core is stopped on the breakpoint address, so the step must execute that instruction
    // instead of reporting the same breakpoint again.
    s = t.step();
    EXPECT_EQ(s.reason, DebugTarget::StopReason::Step);
    EXPECT_EQ(m.instructions(), n + 1);
    s = t.run(10'000'000);
    EXPECT_EQ(s.reason, DebugTarget::StopReason::Breakpoint);
    EXPECT_EQ(word(m, "ticks"), 1u) << "the second stop is the next tick";
    EXPECT_TRUE(t.remove_breakpoint(handler));
    EXPECT_EQ(t.run(1000).reason, DebugTarget::StopReason::Budget);
}

TEST_F(Api, WriteWatchpointStopsAfterTheWrite) {
    DebugTarget& t = m;
    const std::uint32_t ticks = sym(m, "ticks");
    ASSERT_TRUE(t.add_watchpoint(ticks, 4, DebugTarget::WatchKind::Write));
    const auto s = t.run(10'000'000);
    ASSERT_EQ(s.reason, DebugTarget::StopReason::Watchpoint);
    // The reported address is that of the watched data, not of the storing instruction, and the
    // new value is already in memory.
    EXPECT_EQ(s.address, ticks);
    EXPECT_EQ(word(m, "ticks"), 1u);
    EXPECT_TRUE(t.remove_watchpoint(ticks, 4, DebugTarget::WatchKind::Write));
    EXPECT_EQ(t.run(5000).reason, DebugTarget::StopReason::Budget);
}

TEST_F(Api, FlashWrittenByADebuggerSurvivesResetAndRamStartsAgain) {
    ASSERT_EQ(m.run_until_symbol("idle", 1_ms).reason, RunStop::AddressReached);
    const std::uint32_t fn = sym(m, "add_one");
    const std::array<std::uint8_t, 2> adds2 = {0x02, 0x30};  // adds r0, #2 instead of #1
    ASSERT_TRUE(m.write_memory(fn, adds2));
    EXPECT_EQ(m.call("bump", {}, 1_ms)->r0, 2u) << "the new code ran, not a cached translation";
    m.reset();
    EXPECT_EQ(word(m, "counter"), 0u) << "SRAM starts from zero";
    EXPECT_EQ(m.now(), 0u);
    EXPECT_EQ(m.call("bump", {}, 1_ms)->r0, 2u) << "flash kept the debugger's change";
}

TEST_F(Api, MonitorCommands) {
    EXPECT_NE(m.monitor("regs SysTick").find("LOAD"), std::string::npos);
    EXPECT_EQ(m.monitor("regs NOPE").rfind("error:", 0), 0u);
    EXPECT_EQ(m.monitor("frobnicate").rfind("error:", 0), 0u);
    // A board's commands go into one table with the machine's, before them.
    MonitorCommands table;
    table.add("knob", "knob              the knob's sample", [](std::string_view) { return std::string("knob 42\n"); });
    add_core_monitor_commands(table, m);
    EXPECT_EQ(table.run("knob"), "knob 42\n");
    EXPECT_NE(table.run("time").find("cycles"), std::string::npos);
    EXPECT_EQ(m.monitor("knob").rfind("error:", 0), 0u) << "the machine alone has no knob";
}

// This chip implements priority bits 7:4: BASEPRI keeps those of what is written.
TEST_F(Api, BasepriKeepsTheImplementedPriorityBits) {
    for (const auto& [written, read] : {std::pair{0x5Fu, 0x50u}, {0xF0u, 0xF0u}, {0x0Fu, 0x00u}}) {
        m.write_reg(DebugTarget::Reg::BASEPRI, written);
        EXPECT_EQ(m.read_reg(DebugTarget::Reg::BASEPRI), read) << "written " << written;
    }
}

// --- exact instruction counts, IT blocks included -------------------------------------------------

constexpr std::uint32_t kXpsrItBits = 0x0600'FC00u;  // ITSTATE in xPSR

TEST(InstructionBudget, CountsWhatRanAndStopsInsideItBlocksToo) {
    // Reference: the state before each instruction, seen by a trace hook of a free run.
    using State = std::array<std::uint32_t, 9>;
    auto state = [](Machine& x) {
        State s{};
        for (unsigned r = 0; r < 8; ++r) s[r] = x.reg(r);
        s[8] = x.read_reg(DebugTarget::Reg::PC);
        return s;
    };
    Machine ref, b;
    load(ref, "api");
    load(b, "api");
    for (Machine* x : {&ref, &b}) x->write_reg(DebugTarget::Reg::PC, sym(*x, "it_loop"));
    std::vector<State> before;  // before[k]: state after k instructions
    ref.set_trace_hook([&](std::uint32_t addr, std::span<const std::uint8_t>, Picoseconds) {
        State s = state(ref);
        s[8] = addr;
        before.push_back(s);
    });
    ASSERT_EQ(ref.run(400).reason, DebugTarget::StopReason::Budget);
    ASSERT_GE(before.size(), 400u);

    // Each budget runs exactly that many instructions, one that ends inside an IT block too, and
    // the state is the one the free run had there.
    std::uint64_t done = 0;
    bool inside_it = false;
    for (std::uint64_t budget : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 17, 19, 23, 29, 31, 37}) {
        b.run(budget);
        EXPECT_EQ(b.instructions() - done, budget);
        done = b.instructions();
        ASSERT_LT(done, before.size());
        EXPECT_EQ(state(b), before[done]) << "after " << done << " instructions";
        inside_it = inside_it || (b.read_reg(DebugTarget::Reg::XPSR) & kXpsrItBits) != 0;
    }
    EXPECT_TRUE(inside_it) << "no budget ended inside an IT block; the loop no longer tests that";
}

}  // namespace
}  // namespace lumidrift::sim::test
