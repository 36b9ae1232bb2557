#include "pacing.hpp"

#include <algorithm>

#include "lumidrift/sim/web/protocol.hpp"

namespace lumidrift::sim::web {

namespace {
// At each frame the achieved speed keeps this much of what it was and takes the rest from the frame.
constexpr double kKeep = 0.8;
constexpr double kTake = 0.2;
}  // namespace

void Pacing::start(Clock::time_point wall, Picoseconds board) {
    last_frame_wall_ = wall;
    last_frame_board_ = board;
    pacer_.restart(wall, board);
    next_frame_after(wall);
}

Picoseconds Pacing::budget(Clock::time_point wall, Picoseconds board, double speed, Picoseconds slice) {
    return speed == kSpeedMax ? slice : pacer_.budget(wall, board, speed, slice);
}

std::optional<Pacing::Clock::time_point> Pacing::sleep_until(Picoseconds board, double speed, bool going) const {
    if (going && speed == kSpeedMax) return std::nullopt;
    if (!going) return next_frame_;
    return std::min(next_frame_, pacer_.wake(board, speed));
}

void Pacing::measure(Clock::time_point wall, Picoseconds board, bool running) {
    const double wall_s = std::chrono::duration<double>(wall - last_frame_wall_).count();
    if (running && wall_s > 0) {
        const double ratio = static_cast<double>(board - last_frame_board_) / kPsPerS / wall_s;
        achieved_ = achieved_ == 0 ? ratio : kKeep * achieved_ + kTake * ratio;
    } else if (!running) {
        achieved_ = 0;
    }
    last_frame_wall_ = wall;
    last_frame_board_ = board;
}

}  // namespace lumidrift::sim::web
