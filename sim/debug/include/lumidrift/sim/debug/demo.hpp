#pragma once
#include <cstdint>
#include <optional>
#include <ostream>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/debug/live_view.hpp"

namespace lumidrift::sim::debug {

// `make run`: the demo on a loaded board.
struct DemoOptions {
    std::optional<std::uint16_t> fixed_knob;  // hold the knob here instead of sweeping
    Picoseconds sweep = 3 * kPsPerS;          // board time for one sweep 0 -> 4095
    Picoseconds settle = 100 * kPsPerMs;      // board time before the sweep starts (bring-up)
    Picoseconds hold_end = 200 * kPsPerMs;    // board time at the end of the sweep, so it shows the far end
    bool paced = true;                        // follow the wall clock; false: as fast as it runs
    double speed = 1.0;                       // with `paced`: board seconds per wall second
    unsigned fps = 25;                        // frames per wall second (board time per frame when unpaced)
    bool ansi = false;                        // redraw in place (a terminal); else plain lines
};

struct DemoResult {
    RunResult last_run;
    LiveSummary summary;  // over every control pass of the run
    double wall_seconds = 0;
};

// Runs the board for settle + sweep + hold_end, showing a frame after each slice and the summary at the
// end. Never throws for a firmware that misbehaves: the frames show what the pins did.
DemoResult run_demo(Board& board, const DemoOptions& options, std::ostream& out);

}  // namespace lumidrift::sim::debug
