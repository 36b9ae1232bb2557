#include "pacing.hpp"

#include <gtest/gtest.h>

#include "lumidrift/sim/web/protocol.hpp"

namespace lumidrift::sim::web {
namespace {

using namespace std::chrono_literals;
using Clock = Pacing::Clock;

TEST(Pacing, FramesComeAPeriodApartAndTheThreadSleepsUntilTheNextOrTheBoardIsDue) {
    const Clock::time_point t0{};
    Pacing p(16ms);
    p.start(t0, 0);
    EXPECT_FALSE(p.frame_due(t0 + 15ms));
    EXPECT_TRUE(p.frame_due(t0 + 16ms));
    p.next_frame_after(t0 + 20ms);
    EXPECT_FALSE(p.frame_due(t0 + 35ms));
    EXPECT_TRUE(p.frame_due(t0 + 36ms));

    EXPECT_EQ(p.sleep_until(0, 1.0, false), t0 + 36ms) << "paused: until the next frame";
    EXPECT_FALSE(p.sleep_until(0, kSpeedMax, true)) << "flat out: no sleep";
    // At 1x with the board 5 ms ahead of the wall clock, it is due again (Pacer::kLeastRun more)
    // at 6 ms, before the frame.
    EXPECT_EQ(p.sleep_until(5 * kPsPerMs, 1.0, true), t0 + 6ms);
    EXPECT_EQ(p.sleep_until(50 * kPsPerMs, 1.0, true), t0 + 36ms) << "far ahead: the frame comes first";
}

TEST(Pacing, TheBudgetIsTheSliceFlatOutAndWhatIsDuePaced) {
    const Clock::time_point t0{};
    Pacing p(16ms);
    p.start(t0, 0);
    constexpr Picoseconds kSlice = 10 * kPsPerMs;
    EXPECT_EQ(p.budget(t0, 0, kSpeedMax, kSlice), kSlice);
    EXPECT_EQ(p.budget(t0 + 4ms, 0, 0.5, kSlice), 2 * kPsPerMs);
    EXPECT_EQ(p.budget(t0 + 4ms, 2 * kPsPerMs, 0.5, kSlice), 0);
    // After a command the board is not owed the time the command took.
    p.restart(t0 + 30ms, 2 * kPsPerMs);
    EXPECT_EQ(p.budget(t0 + 32ms, 2 * kPsPerMs, 0.5, kSlice), kPsPerMs);
}

TEST(Pacing, TheAchievedSpeedIsSmoothedOverFramesAndZeroWhilePaused) {
    const Clock::time_point t0{};
    Pacing p(16ms);
    p.start(t0, 0);
    p.measure(t0 + 10ms, 20 * kPsPerMs, true);  // 2x
    EXPECT_DOUBLE_EQ(p.achieved(), 2.0);
    p.measure(t0 + 20ms, 70 * kPsPerMs, true);  // 5x
    EXPECT_DOUBLE_EQ(p.achieved(), 0.8 * 2.0 + 0.2 * 5.0);
    p.measure(t0 + 20ms, 80 * kPsPerMs, true);  // no wall time: as it was
    EXPECT_DOUBLE_EQ(p.achieved(), 0.8 * 2.0 + 0.2 * 5.0);
    p.measure(t0 + 30ms, 80 * kPsPerMs, false);
    EXPECT_EQ(p.achieved(), 0.0);
}

}  // namespace
}  // namespace lumidrift::sim::web
