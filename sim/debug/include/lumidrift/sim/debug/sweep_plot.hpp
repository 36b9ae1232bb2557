#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/debug/plot.hpp"

namespace lumidrift::sim::debug {

// The control passes with a sample and all five compare values, as plot points.
std::vector<SweepPoint> sweep_points(const std::vector<PassRecord>& passes);

// Knob schedule that walks from `from` to `to` in steps of `step` samples, each held for `hold`,
// starting at `start` (board time), ending on `to` exactly.
std::vector<KnobPoint> sweep_schedule(std::uint16_t from, std::uint16_t to, Picoseconds start, Picoseconds hold,
                                      unsigned step = 1);

// --plot FILE.svg: sweeps the knob 0..4095 on the loaded board (every `step`-th sample held for
// 3 ms, long enough for one control pass to see it), and writes the five brightness curves.
// Fails when the run or the file fails; `why` (if given) tells which.
enum class PlotFailure { None, RunStopped, NothingDrawn, CannotWrite };
Expected<> write_sweep_plot(Board& board, const std::string& path, unsigned step = 4, PlotFailure* why = nullptr);

}  // namespace lumidrift::sim::debug
