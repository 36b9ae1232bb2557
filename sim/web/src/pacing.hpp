#pragma once
#include <chrono>
#include <optional>

#include "lumidrift/sim/time.hpp"
#include "lumidrift/sim/web/pacer.hpp"

// When the board's thread runs the board, sends a frame and sleeps: the pacer against the wall
// clock, the frames' period and the speed the board achieved. Every time comes in as an argument.
namespace lumidrift::sim::web {

class Pacing {
public:
    using Clock = Pacer::Clock;

    explicit Pacing(Clock::duration frame_period) : frame_period_(frame_period) {}

    // From (`wall`, `board`) on: the pacer's anchor, the speed's measure and the next frame.
    void start(Clock::time_point wall, Picoseconds board);
    // The pacer only, after a command: what it did takes no catching up.
    void restart(Clock::time_point wall, Picoseconds board) { pacer_.restart(wall, board); }

    // Board time to run now, at most `slice` (all of it at kSpeedMax).
    Picoseconds budget(Clock::time_point wall, Picoseconds board, double speed, Picoseconds slice);
    // Until when the thread may sleep with nothing to do: the next frame, or while the board runs
    // paced also when it is due again; nothing when it runs flat out.
    std::optional<Clock::time_point> sleep_until(Picoseconds board, double speed, bool going) const;

    bool frame_due(Clock::time_point wall) const { return wall >= next_frame_; }
    // The next frame a whole period after `wall`.
    void next_frame_after(Clock::time_point wall) { next_frame_ = wall + frame_period_; }
    // A frame closes at `board`: the speed achieved since the last, smoothed, while `running`.
    void measure(Clock::time_point wall, Picoseconds board, bool running);
    double achieved() const { return achieved_; }

private:
    Pacer pacer_;
    Clock::duration frame_period_;
    Clock::time_point next_frame_{};
    Clock::time_point last_frame_wall_{};
    Picoseconds last_frame_board_ = 0;
    double achieved_ = 0;
};

}  // namespace lumidrift::sim::web
