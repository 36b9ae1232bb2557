#include <sstream>
#include <string>

#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// The SysTick control and status register, whose write starts the counter.
constexpr std::uint32_t kSystCsr = 0xE000'E010;

// Time of the first logged write to the control register. With none it records a failure and still
// returns 0, because ADD_FAILURE does not leave the function.
Picoseconds enable_time(const Machine& m) {
    for (const auto& w : m.bus_writes())
        if (w.address == kSystCsr) return w.time_ps;
    ADD_FAILURE() << "SysTick was never enabled";
    return 0;
}

// --- SysTick period and COUNTFLAG on the CPU ------------------------------------------------------

struct PeriodCase {
    const char* name;
    // The counter passes through reload + 1 values per wrap: 7999 gives 8000 cycles, which is 1 ms
    // at 8 MHz.
    std::uint32_t reload;
    // Bit 0 enables the counter, bit 1 its interrupt, and bit 2 selects HCLK instead of HCLK/8. So
    // 3 with a reload of 999 is 1000 * 8 cycles, again 1 ms at 8 MHz.
    std::uint32_t ctrl;
    std::uint32_t hclk;
    Picoseconds period;
};

class SysTickPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(SysTickPeriod, WrapsEveryReloadPlusOneTicksAndFlagsEachWrapOnce) {
    const PeriodCase& c = GetParam();
    // SysTick's own period, the core counted one cycle an instruction: an exception enters when
    // the instruction under way completes, which the chip's timing makes later than the wrap.
    Machine m(MachineOptions{.timing = Timing::Simple});
    load(m, "systick");
    Clocks clk;
    clk.hclk = c.hclk;
    m.clocks().set(clk);
    set_word(m, "reload", c.reload);
    set_word(m, "ctrl", c.ctrl);
    m.enable_bus_write_log(true);
    constexpr unsigned kWraps = 5;
    ASSERT_EQ(m.run_for(c.period * kWraps + c.period / 2).reason, RunStop::TimeReached);

    const bool tickint = c.ctrl & 2u;
    const Picoseconds first = enable_time(m) + c.period;
    if (tickint) {
        std::vector<Picoseconds> entries;
        for (const auto& e : m.exception_log())
            if (e.number == exc::kSysTick) entries.push_back(e.time);
        ASSERT_EQ(entries.size(), kWraps);
        for (unsigned k = 0; k < kWraps; ++k) EXPECT_EQ(entries[k], first + k * c.period) << "wrap " << k;
        EXPECT_EQ(word(m, "ticks"), kWraps);
    } else {
        EXPECT_EQ(m.exception_count(exc::kSysTick), 0u);
    }
    // The thread polls CTRL: each wrap raises COUNTFLAG once and the read clears it.
    EXPECT_EQ(word(m, "polls"), kWraps);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SysTickPeriod,
                         ::testing::Values(PeriodCase{"Hclk8MHz1ms", 7999, 7, 8'000'000, 1_ms},
                                           PeriodCase{"HclkDiv8At8MHz1ms", 999, 3, 8'000'000, 1_ms},
                                           PeriodCase{"Hclk16MHz", 99, 7, 16'000'000, 100 * 62'500},
                                           PeriodCase{"PolledWithoutInterrupt", 399, 5, 8'000'000,
                                                      cycles_to_ps(400, 8'000'000)}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- determinism and the idle fast path -----------------------------------------------------------

// Everything observable about a run, as text.
struct Observed {
    // Stays empty when the run is observed without a trace hook.
    std::string trace;
    std::string logs;
    std::string state;
    // Kept out of the strings because it is the one value meant to differ between a fast and a
    // slow run.
    std::uint64_t skipped = 0;
};

Observed observe(const char* image, bool fast_idle, Picoseconds duration, bool with_trace) {
    Observed o;
    Machine m;
    m.set_fast_idle(fast_idle);
    load(m, image);
    m.enable_bus_write_log(true);
    std::ostringstream trace;
    if (with_trace)
        m.set_trace_hook([&](std::uint32_t a, std::span<const std::uint8_t> b, Picoseconds t) {
            trace << t << ' ' << a << ' ' << b.size() << '\n';
        });
    const RunResult r = m.run_for(duration);
    EXPECT_EQ(r.reason, RunStop::TimeReached) << r.message;
    o.trace = trace.str();
    std::ostringstream logs, state;
    for (const auto& w : m.bus_writes())
        logs << "w " << w.time_ps << ' ' << w.address << ' ' << +w.size << ' ' << w.value << '\n';
    for (const auto& e : m.exception_log()) logs << "e " << e.number << ' ' << e.time << ' ' << e.cycle << '\n';
    // The instruction count is compared too, so skipped iterations have to be counted as if they
    // had run.
    state << m.now() << ' ' << m.cycles() << ' ' << m.instructions() << '\n';
    for (unsigned r = 0; r < 16; ++r) state << m.reg(r) << ' ';
    state << m.read_reg(DebugTarget::Reg::XPSR) << '\n';
    for (Peripheral* b : m.blocks())
        for (const auto& [n, v] : b->snapshot()) state << b->name() << '.' << n << '=' << v << '\n';
    std::vector<std::uint8_t> ram(kSramSize);
    EXPECT_TRUE(m.read_memory(kSramBase, ram));
    // Each byte becomes two letters from a to p, low nibble first: 0x1F is written "pb".
    for (auto byte : ram) state << char('a' + (byte & 15)) << char('a' + (byte >> 4));
    o.logs = logs.str();
    o.state = state.str();
    o.skipped = m.idle_skipped_instructions();
    return o;
}

TEST(Determinism, TwoRunsGiveTheSameTraceLogsAndState) {
    const Observed a = observe("systick", true, 2500_us, true);
    const Observed b = observe("systick", true, 2500_us, true);
    // Without this, two empty traces would compare equal and prove nothing.
    EXPECT_FALSE(a.trace.empty());
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.logs, b.logs);
    EXPECT_EQ(a.state, b.state);
}

struct FastPathCase {
    const char* name;
    const char* image;
    Picoseconds duration;
    bool trace;
};

class FastIdle : public ::testing::TestWithParam<FastPathCase> {};

TEST_P(FastIdle, GivesTheSameResultsAsExecutingEveryIteration) {
    const FastPathCase& c = GetParam();
    const Observed fast = observe(c.image, true, c.duration, c.trace);
    const Observed slow = observe(c.image, false, c.duration, c.trace);
    // Both counters are checked first in meaning: equal results say something only if one run
    // skipped and the other executed everything.
    EXPECT_GT(fast.skipped, 0u) << "the fast path never engaged";
    EXPECT_EQ(slow.skipped, 0u);
    EXPECT_EQ(fast.trace, slow.trace);
    EXPECT_EQ(fast.logs, slow.logs);
    EXPECT_EQ(fast.state, slow.state);
}

// The traced rows also require that skipped iterations appear in the hook's output with the same
// times and addresses.
INSTANTIATE_TEST_SUITE_P(Images, FastIdle,
                         ::testing::Values(FastPathCase{"SpinOnTickCounter", "tick_wait", 5300_us, false},
                                           FastPathCase{"SpinOnTickCounterTraced", "tick_wait", 2300_us, true},
                                           FastPathCase{"PollCountFlag", "systick", 5300_us, false},
                                           FastPathCase{"LoopPushingAndPopping", "call_wait", 5300_us, false},
                                           FastPathCase{"PollCountFlagTraced", "systick", 2300_us, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter is false for WFI and true for WFE; the image reads it from use_wfe.
class Sleep : public ::testing::TestWithParam<bool> {};

TEST_P(Sleep, LastsUntilTheNextTick) {
    Machine m;
    load(m, "wfi");
    set_word(m, "use_wfe", GetParam());
    ASSERT_EQ(m.run_for(10_ms + 500_us).reason, RunStop::TimeReached);
    EXPECT_EQ(word(m, "ticks"), 10u);
    // 10.5 ms at 125 ns a cycle is 84,000 cycles, against fewer than 200 instructions.
    EXPECT_EQ(m.cycles(), (10_ms + 500_us) / kCycle8MHz) << "the clock runs while the core sleeps";
    EXPECT_LT(m.instructions(), 200u) << "the core executed instead of sleeping";
}
INSTANTIATE_TEST_SUITE_P(WfiAndWfe, Sleep, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Wfe" : "Wfi"); });

}  // namespace
}  // namespace lumidrift::sim::test
