#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// The smallest whole-core run: reset from the vector table, SysTick interrupts, a thread that waits.
TEST(Machine, RunsAnImageWithItsTickInterrupt) {
    Machine m;
    load(m, "tick_wait");
    const RunResult r = m.run_for(10_ms + 100_us);
    ASSERT_EQ(r.reason, RunStop::TimeReached) << r.message;
    EXPECT_EQ(r.time, 10_ms + 100_us);
    EXPECT_EQ(m.exception_count(exc::kSysTick), 10u);
    EXPECT_EQ(word(m, "seen"), 10u) << "the thread saw every tick";
    EXPECT_EQ(m.cycles(), (10_ms + 100_us) / kCycle8MHz) << "8 MHz until a clock model says otherwise";
    EXPECT_GT(m.idle_skipped_instructions(), m.instructions() / 2) << "the wait was skipped, not executed";
}

// The work counters and the engine recording agree with what the image does: three SysTick
// register writes, one entry per tick, and every executed instruction in some recorded segment.
TEST(Machine, CountsItsWorkAndRecordsWhatTheEngineRan) {
    Machine m;
    load(m, "tick_wait");
    Machine::EngineRecording rec;
    m.record_engine(&rec);
    ASSERT_EQ(m.run_for(10_ms + 100_us).reason, RunStop::TimeReached);
    m.record_engine(nullptr);
    const Machine::Statistics s = m.statistics();
    EXPECT_EQ(s.executed + s.idle_skipped, m.instructions());
    EXPECT_GT(s.idle_skipped, s.executed);
    EXPECT_EQ(s.exceptions, 10u);
    EXPECT_EQ(s.mmio_accesses, 3u);
    EXPECT_GE(s.engine_starts, 11u) << "a slice before each tick is taken, and the first";
    std::uint64_t recorded = 0;
    for (const auto& seg : rec.segments) recorded += seg.instructions;
    EXPECT_EQ(recorded, s.executed);
    EXPECT_EQ(rec.segments.size(), s.engine_starts + s.exceptions) << "one more segment after each return";
    EXPECT_EQ(rec.sram_writes.size(), 8 * s.exceptions) << "an 8-word frame per entry";
    EXPECT_TRUE(rec.mmio_reads.empty());
}

}  // namespace
}  // namespace lumidrift::sim::test
