#include "lumidrift/sim/debug/demo.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "lumidrift/sim/debug/sweep_plot.hpp"

namespace lumidrift::sim::debug {

namespace {

LiveFrame frame_from(const Board& board, const PassRecorder& passes, Picoseconds now) {
    LiveFrame f;
    f.time = now;
    if (const auto last = passes.last_sampled()) {
        f.knob = *last->sample;
        for (std::size_t i = 0; i < kLedCount; ++i) f.duty[i] = last->led[i].value_or(0);
        return f;
    }
    f.knob = board.knob_at(now);
    return f;
}

}  // namespace

DemoResult run_demo(Board& board, const DemoOptions& o, std::ostream& out) {
    DemoResult result;
    const Picoseconds begin = board.machine().now();
    const Picoseconds total = o.settle + o.sweep + o.hold_end;
    if (o.fixed_knob) {
        board.set_knob(*o.fixed_knob);
    } else {
        // One step per control pass: as smooth as the firmware can follow.
        const Picoseconds hold = std::max<Picoseconds>(o.sweep / (kKnobMax + 1), 1);
        auto schedule = sweep_schedule(0, kKnobMax, begin + o.settle, hold, 1);
        schedule.insert(schedule.begin(), KnobPoint{0, 0});
        board.set_knob_schedule(std::move(schedule));
    }
    const unsigned fps = std::max(o.fps, 1u);
    const double speed = o.speed > 0 ? o.speed : 1.0;
    const Picoseconds slice =
        std::max<Picoseconds>(static_cast<Picoseconds>(static_cast<double>(kPsPerS) * speed / fps), kPsPerMs);

    PassRecorder passes(board, PassRecorder::Keep::Latest);
    LiveStats stats;
    const Subscription counting = passes.on_complete([&stats, begin](const PassRecord& p) {
        if (p.time < begin || !p.sample) return;
        LiveFrame f{p.time, *p.sample, {}};
        for (std::size_t i = 0; i < kLedCount; ++i) f.duty[i] = p.led[i].value_or(0);
        stats.add(f);
    });
    LiveView view(out, o.ansi);
    const auto wall_start = std::chrono::steady_clock::now();
    Picoseconds done = 0;
    while (done < total) {
        const Picoseconds step = std::min(slice, total - done);
        result.last_run = board.run_for(step);
        done = board.machine().now() - begin;
        view.show(frame_from(board, passes, board.machine().now()));
        if (result.last_run.reason != RunStop::TimeReached) break;
        if (o.paced) {
            const auto due = wall_start + std::chrono::duration<double>(static_cast<double>(done) /
                                                                        static_cast<double>(kPsPerS) / speed);
            std::this_thread::sleep_until(due);
        }
    }
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    passes.finish();
    result.summary = stats.summary();
    result.summary.counted = "control passes";
    result.summary.wall_seconds = result.wall_seconds;
    view.finish(result.summary);
    if (result.last_run.reason != RunStop::TimeReached)
        out << "  the run stopped early: " << to_string(result.last_run.reason) << " " << result.last_run.message
            << "\n";
    return result;
}

}  // namespace lumidrift::sim::debug
