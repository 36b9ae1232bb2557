#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// The smallest whole-core run: reset from the vector table, SysTick interrupts, a thread that waits.
TEST(Machine, RunsAnImageWithItsTickInterrupt) {
    Machine m;
    load(m, "tick_wait");
    const RunResult r = m.run_for(ms(10) + us(100));
    ASSERT_EQ(r.reason, RunStop::TimeReached) << r.message;
    EXPECT_EQ(r.time, ms(10) + us(100));
    EXPECT_EQ(m.exception_count(exc::kSysTick), 10u);
    EXPECT_EQ(word(m, "seen"), 10u) << "the thread saw every tick";
    EXPECT_EQ(m.cycles(), (ms(10) + us(100)) / 125'000) << "8 MHz until a clock model says otherwise";
    EXPECT_GT(m.idle_skipped_instructions(), m.instructions() / 2) << "the wait was skipped, not executed";
}

}  // namespace
}  // namespace lumidrift::sim::test
