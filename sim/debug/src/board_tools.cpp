#include "lumidrift/sim/debug/board_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace lumidrift::sim::debug {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string percent(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%5.1f %%", v * 100.0);
    return buf;
}

}  // namespace

std::string BoardDebugTarget::monitor(std::string_view command) {
    command = trim(command);
    const auto space = command.find(' ');
    const std::string_view word = command.substr(0, space);
    const std::string_view arg = space == std::string_view::npos ? std::string_view{} : trim(command.substr(space));
    const Picoseconds now = core_.now();
    if (word == "knob") {
        if (!arg.empty()) {
            const auto v = parse_knob_value(arg);
            if (!v) return "error: " + v.error + "\n";
            board_.set_knob(v.value);
        }
        const std::uint16_t k = board_.knob_at(now);
        char buf[64];
        std::snprintf(buf, sizeof buf, "knob = %u (%.3f V)\n", k, sample_to_volts(k));
        return buf;
    }
    if (word == "button") {
        Picoseconds hold = kDefaultHold;
        if (!arg.empty()) {
            const auto t = parse_time(arg);
            if (!t || *t == 0)
                return "error: 'button " + std::string(arg) + "': give the hold time with a unit, e.g. 20ms\n";
            hold = *t;
        }
        // Transitions at `now` itself would be in the past for the scheduler.
        const Picoseconds press = now + kPsPerUs;
        board_.add_button_press({press, press + hold, 0});
        return "B1 pressed at " + format_time(press) + ", released at " + format_time(press + hold) + "\n";
    }
    if (word == "leds") {
        std::string out;
        const std::optional<PassRecord> last = passes_.last_sampled();
        static constexpr const char* kPins[5] = {"PA6", "PA7", "PA9", "PA8", "PA10"};
        for (unsigned i = 0; i < 5; ++i) {
            const auto d = board_.led_duty(i);
            char buf[96];
            const std::optional<std::uint16_t> cmp = last ? last->led[i] : std::nullopt;
            std::snprintf(buf, sizeof buf, "LED%u %-4s compare %3s  duty at the pin %s\n", i, kPins[i],
                          cmp ? std::to_string(*cmp).c_str() : "-", percent(d.duty()).c_str());
            out += buf;
        }
        if (!last) out += "(no control pass yet: the firmware has not converted a sample)\n";
        return out;
    }
    if (word == "help") {
        return "knob [VALUE]     show or set the knob: a sample 0-4095 or a voltage such as 1.65V\n"
               "button [HOLD]    press B1 now, release it after HOLD (default 50ms)\n"
               "leds             compare values of the last control pass and the duty at each pin\n"
               "reset            reset the board\n" +
               core_.monitor(command);
    }
    return core_.monitor(command);
}

std::string board_memory_map() {
    constexpr std::uint32_t kFlashPage = 0x400;  // erase unit of the medium-density flash
    constexpr std::uint32_t kPeripheralBase = 0x4000'0000, kPeripheralSize = 0x2000'0000;
    constexpr std::uint32_t kSystemBase = 0xE000'0000, kSystemSize = 0x0010'0000;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\"?>\n"
                  "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                  "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                  "<memory-map>\n"
                  "  <memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                  "    <property name=\"blocksize\">0x%x</property>\n"
                  "  </memory>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "</memory-map>\n",
                  kFlashAlias, kFlashSize, kFlashBase, kFlashSize, kFlashPage, kSramBase, kSramSize, kPeripheralBase,
                  kPeripheralSize, kSystemBase, kSystemSize);
    return buf;
}

SessionEnd serve_gdb(Board& board, GdbServerOptions options, std::ostream* log) {
    if (log && !options.log) options.log = log;
    if (options.stub.memory_map.empty()) options.stub.memory_map = board_memory_map();
    BoardDebugTarget target(board);
    GdbServer server(target, std::move(options));
    server.listen();
    const SessionEnd end = server.serve();
    board.flush();  // pin changes of what the debugger ran reach the listeners
    return end;
}

struct VcdRecorder::State {
    std::ofstream file;
    std::unique_ptr<BoardVcd> vcd;
    Picoseconds last = 0;
    bool open = true;
};

VcdRecorder::VcdRecorder(Board& board, const std::string& path) : state_(std::make_shared<State>()), board_(board) {
    state_->file.open(path, std::ios::binary | std::ios::trunc);
    if (!state_->file) throw std::runtime_error("cannot write the waveform file '" + path + "'; check the directory");
    state_->vcd = std::make_unique<BoardVcd>(state_->file);
    std::weak_ptr<State> weak = state_;
    board.on_pin_change([weak](Picoseconds t, char port, unsigned pin, bool level) {
        if (auto s = weak.lock(); s && s->open) {
            s->vcd->pin(t, port, pin, level);
            s->last = std::max(s->last, t);
        }
    });
    board.on_knob_change([weak](Picoseconds t, std::uint16_t, double volts) {
        if (auto s = weak.lock(); s && s->open) {
            s->vcd->knob(t, volts);
            s->last = std::max(s->last, t);
        }
    });
}

VcdRecorder::~VcdRecorder() { finish(); }

void VcdRecorder::finish() {
    if (!state_->open) return;
    board_.flush();
    state_->vcd->finish(std::max(state_->last, board_.machine().now()));
    state_->open = false;
    state_->file.close();
}

std::vector<SweepPoint> sweep_points(const std::vector<PassRecord>& passes) {
    std::vector<SweepPoint> out;
    for (const auto& p : passes) {
        if (!p.sample) continue;
        SweepPoint sp{*p.sample, {}};
        bool complete = true;
        for (std::size_t i = 0; i < 5; ++i) {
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

bool write_sweep_plot(Board& board, const std::string& path, std::string& error, unsigned step) {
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
        error = "the sweep stopped early (" + std::string(to_string(run.reason)) + "): " + run.message;
        return false;
    }
    std::vector<PassRecord> swept;
    for (const auto& p : recorder.passes())
        if (p.time >= start) swept.push_back(p);
    const auto points = sweep_points(swept);
    if (points.empty()) {
        error = "the firmware wrote no brightness values during the sweep; is it the lumidrift image?";
        return false;
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << brightness_plot_svg(points);
    if (!f.flush()) {
        error = "cannot write the plot '" + path + "'; check the directory";
        return false;
    }
    return true;
}

namespace {

LiveFrame frame_from(const Board& board, const PassRecorder& passes, Picoseconds now) {
    LiveFrame f;
    f.time = now;
    if (const auto last = passes.last_sampled()) {
        f.knob = *last->sample;
        for (std::size_t i = 0; i < 5; ++i) f.duty[i] = last->led[i].value_or(0);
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
    passes.on_complete([&stats, begin](const PassRecord& p) {
        if (p.time < begin || !p.sample) return;
        LiveFrame f{p.time, *p.sample, {}};
        for (std::size_t i = 0; i < 5; ++i) f.duty[i] = p.led[i].value_or(0);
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
