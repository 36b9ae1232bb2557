#include "lumidrift/sim/debug/sweep_plot.hpp"

#include <algorithm>

#include "lumidrift/sim/files.hpp"

namespace lumidrift::sim::debug {

std::vector<SweepPoint> sweep_points(const std::vector<PassRecord>& passes) {
    std::vector<SweepPoint> out;
    for (const auto& p : passes) {
        if (!p.sample) continue;
        SweepPoint sp{*p.sample, {}};
        bool complete = true;
        for (std::size_t i = 0; i < kLedCount; ++i) {
            if (!p.led[i])
                complete = false;
            else
                sp.duty[i] = *p.led[i];
        }
        if (complete) out.push_back(sp);
    }
    return out;
}

std::vector<KnobPoint> sweep_schedule(std::uint16_t from, std::uint16_t to, Picoseconds start, Picoseconds hold,
                                      unsigned step) {
    step = std::max(step, 1u);
    std::vector<KnobPoint> out;
    Picoseconds t = start;
    const int dir = to >= from ? 1 : -1;
    for (int v = from;; v += dir * static_cast<int>(step)) {
        const bool past = dir > 0 ? v >= to : v <= to;
        out.push_back({t, static_cast<std::uint16_t>(past ? to : v)});
        if (past) break;
        t += hold;
    }
    return out;
}

Expected<> write_sweep_plot(Board& board, const std::string& path, unsigned step, PlotFailure* why) {
    auto failed = [why](PlotFailure f, std::string message) {
        if (why) *why = f;
        return Error{std::move(message)};
    };
    if (why) *why = PlotFailure::None;
    constexpr Picoseconds kSettle = 100 * kPsPerMs;
    constexpr Picoseconds kHold = 3 * kPsPerMs;  // more than one 2 ms control pass
    const Picoseconds start = board.machine().now() + kSettle;
    auto schedule = sweep_schedule(0, kKnobMax, start, kHold, step);
    const Picoseconds end = schedule.back().time + 2 * kHold;
    schedule.insert(schedule.begin(), KnobPoint{0, 0});
    board.set_knob_schedule(std::move(schedule));
    PassRecorder recorder(board);
    const auto run = board.run_for(end - board.machine().now());
    if (run.reason != RunStop::TimeReached) {
        return failed(PlotFailure::RunStopped,
                      "the sweep stopped early (" + std::string(to_string(run.reason)) + "): " + run.message);
    }
    std::vector<PassRecord> swept;
    for (const auto& p : recorder.passes())
        if (p.time >= start) swept.push_back(p);
    const auto points = sweep_points(swept);
    if (points.empty()) {
        return failed(PlotFailure::NothingDrawn,
                      "the image wrote no brightness values to the LED channels during the sweep; --plot draws the "
                      "curves of the lumidrift firmware");
    }
    OutputFile f(path);
    f.stream() << brightness_plot_svg(points, led_pin_names());
    if (!f.close()) return failed(PlotFailure::CannotWrite, f.error());
    return {};
}

}  // namespace lumidrift::sim::debug
