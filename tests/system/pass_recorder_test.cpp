// The control-loop record on the running image: what each policy keeps, and the streamed rows.
#include <sstream>

#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

struct Record : FirmwareTest {
    void configure(Board& b) override { b.set_knob_schedule({{0, 200}, {9 * kMs, 3000}, {17 * kMs, 1234}}); }
};

TEST_F(Record, LatestKeepsOnePassAndStreamsTheSameRows) {
    PassRecorder latest(*board, PassRecorder::Keep::Latest);
    std::string streamed;
    const Subscription listening16 = latest.on_complete([&](const PassRecord& p) { streamed += passes_csv_row(p); });
    std::size_t most_kept = 0;
    for (int i = 0; i < 30; ++i) {
        run_for(1 * kMs);
        most_kept = std::max(most_kept, latest.passes().size());
    }
    latest.finish();
    ASSERT_GT(passes().size(), 10u);
    EXPECT_LE(most_kept, 1u) << "only the pass in progress";
    EXPECT_EQ(latest.count(), passes().size());
    EXPECT_EQ(std::string(kPassesCsvHeader) + streamed, passes_csv(passes()));
    ASSERT_TRUE(latest.last_sampled());
    EXPECT_EQ(latest.last_sampled()->sample, 1234);
    EXPECT_EQ(latest.last_sampled()->led, passes().back().led);
}

// Looked at in the middle of a pass (a debugger's stop), each LED's compare value is what its timer
// holds: the pass in progress once it stored one, the pass before until then.
TEST_F(Record, LastCompareInTheMiddleOfAPassIsWhatTheTimersHold) {
    PassRecorder latest(*board, PassRecorder::Keep::Latest);
    run_for(10 * kMs);  // the knob went to 3000 at 9 ms
    const std::vector<PassRecord>& all = passes();
    auto mid = [&] { return !all.empty() && all.back().sample == 3000 && !all.back().led[0]; };
    m().run_until([&](Machine&) { return mid(); }, 10 * kMs);
    ASSERT_TRUE(mid());
    ASSERT_GE(all.size(), 2u);
    const PassRecord before = all[all.size() - 2];
    for (unsigned i = 0; i < 5; ++i) {
        ASSERT_TRUE(before.led[i]);
        EXPECT_EQ(latest.last_compare(i), before.led[i]) << "LED" << i;
    }
    m().run_until([&](Machine&) { return all.back().led[0].has_value(); }, 1 * kMs);
    ASSERT_TRUE(all.back().led[0]);
    EXPECT_NE(all.back().led[0], before.led[0]);
    EXPECT_EQ(latest.last_compare(0), all.back().led[0]);
    EXPECT_EQ(latest.last_compare(4), before.led[4]);
}

TEST_F(Record, AResetStartsTheRecordAgain) {
    PassRecorder latest(*board, PassRecorder::Keep::Latest);
    std::size_t completed = 0;
    const Subscription listening57 = latest.on_complete([&](const PassRecord&) { ++completed; });
    run_for(10 * kMs);
    const std::uint64_t before = latest.count();
    ASSERT_GT(before, 0u);
    board->reset();
    EXPECT_EQ(completed, before) << "the pass in progress at the reset is delivered";
    EXPECT_EQ(latest.count(), 0u);
    EXPECT_FALSE(latest.last_sampled());
    EXPECT_TRUE(passes().empty());
}

}  // namespace
}  // namespace lumidrift::sim::test
