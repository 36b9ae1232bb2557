#include "lumidrift/sim/web/pacer.hpp"

#include <gtest/gtest.h>

namespace lumidrift::sim::web {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

// The board's thread on a made-up clock: each look at the board costs `overhead`, a slice of
// board time costs it divided by what the board does flat out, and a frame is sent every 16 ms;
// between looks it sleeps as the pacer says. Board seconds per wall second over one wall second.
double paced_ratio(double speed, double flat_out, Clock::duration overhead) {
    constexpr Picoseconds kSlice = 10 * kPsPerMs;
    constexpr auto kFrame = 16ms;
    Pacer pacer;
    const Clock::time_point start{};
    Clock::time_point wall = start;
    Picoseconds board = 0;
    pacer.restart(wall, board);
    Clock::time_point next_frame = wall + kFrame;
    while (wall < start + 1s) {
        const Picoseconds b = pacer.budget(wall, board, speed, kSlice);
        board += b;
        wall += overhead + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(b) / kPsPerS / flat_out));
        if (wall >= next_frame) next_frame = wall + kFrame;
        const auto until = std::min(next_frame, pacer.wake(board, speed));
        if (until > wall) wall = until;
    }
    return static_cast<double>(board) / kPsPerS / std::chrono::duration<double>(wall - start).count();
}

TEST(Pacer, APacedBoardRunsAtTheSpeedAskedUpToWhatItCanDo) {
    struct Case {
        double speed;
        double flat_out;  // board seconds per wall second the board does at most
        double expected;
    };
    const Case cases[] = {
        {0.01, 50, 0.01}, {1, 50, 1},       {8, 50, 8},         {10, 50, 10},
        {40, 50, 40},     {100, 5000, 100}, {1000, 5000, 1000}, {1000, 50, 50},  // cannot keep up: flat out
    };
    for (const auto& c : cases) {
        const double ratio = paced_ratio(c.speed, c.flat_out, 5us);
        EXPECT_NEAR(ratio, c.expected, c.expected * 0.05) << "speed " << c.speed << ", flat out " << c.flat_out;
    }
}

TEST(Pacer, ABoardFarBehindDoesNotCatchUpInABurst) {
    Pacer pacer;
    const Clock::time_point start{};
    pacer.restart(start, 0);
    // The process stood still for 5 s at 1x; then the board runs flat out only for the lag allowed.
    const Clock::time_point later = start + 5s;
    Picoseconds board = 0;
    Picoseconds caught_up = 0;
    for (int i = 0; i < 1000; ++i) {
        const Picoseconds b = pacer.budget(later, board, 1.0, kPsPerMs);
        if (b == 0) break;
        board += b;
        caught_up += b;
    }
    EXPECT_EQ(caught_up, static_cast<Picoseconds>(Pacer::kMaxLag.count()) * kPsPerMs);
    EXPECT_GE(pacer.wake(board, 1.0), later) << "and then it waits for the wall clock";
}

}  // namespace
}  // namespace lumidrift::sim::web
