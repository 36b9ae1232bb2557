#pragma once
#include <algorithm>
#include <chrono>

#include "lumidrift/sim/time.hpp"

// Holds a paced board to its speed against the wall clock: how much board time is due now, and
// when to look again. The board's thread asks both between its slices.
namespace lumidrift::sim::web {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    // A board that falls further behind than this (in wall time) runs flat out from there on, but
    // does not catch up on more later (after a pause of the process, or at a speed it cannot reach).
    static constexpr std::chrono::milliseconds kMaxLag{100};
    // The least board time worth waking up for; a paced board sleeps until that much is due.
    static constexpr Picoseconds kLeastRun = kPsPerMs;

    void restart(Clock::time_point wall, Picoseconds board) {
        anchor_wall_ = wall;
        anchor_board_ = board;
    }

    // Board time due by `wall` beyond `board`, at most `slice`; 0 while the board is ahead.
    Picoseconds budget(Clock::time_point wall, Picoseconds board, double speed, Picoseconds slice) {
        Picoseconds due = due_at(wall, speed);
        const auto max_lag = static_cast<Picoseconds>(std::chrono::duration<double>(kMaxLag).count() * speed * kPsPerS);
        if (due > board + max_lag) {
            restart(wall - kMaxLag, board);
            due = due_at(wall, speed);
        }
        return due > board ? std::min(due - board, slice) : 0;
    }

    // When the board, now at `board`, has kLeastRun due; at once while it is behind.
    Clock::time_point wake(Picoseconds board, double speed) const {
        const Picoseconds target = board + kLeastRun;
        const Picoseconds ahead = target > anchor_board_ ? target - anchor_board_ : 0;
        const double wall_s = static_cast<double>(ahead) / kPsPerS / speed;
        return anchor_wall_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wall_s));
    }

private:
    Picoseconds due_at(Clock::time_point wall, double speed) const {
        const double due_s = std::chrono::duration<double>(wall - anchor_wall_).count() * speed;
        return anchor_board_ + static_cast<Picoseconds>(std::max(due_s, 0.0) * kPsPerS);
    }

    Clock::time_point anchor_wall_{};
    Picoseconds anchor_board_ = 0;
};

}  // namespace lumidrift::sim::web
