#include "lumidrift/sim/debug/board_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "lumidrift/sim/board/serial_line.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/saturate.hpp"

namespace lumidrift::sim::debug {

namespace {

// Blanks and tabs go from both ends, but a newline goes from the back alone. The result is a view
// into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Takes a fraction, not a percentage: 0.5 gives " 50.0 %". The number is padded to five
// characters, so values up to 100.0 line up in a column.
std::string percent(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%5.1f %%", v * 100.0);
    return buf;
}

}  // namespace

void ConsoleLog::State::add(const std::string& channel, std::string_view bytes) {
    auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == channel; });
    if (it == channels.end()) it = channels.insert(channels.end(), {channel, {}, 0});
    it->text += bytes;
    if (it->text.size() > kKeep) {
        const std::size_t cut = it->text.size() - kKeep;
        it->text.erase(0, cut);
        it->dropped += cut;
    }
}

ConsoleLog::ConsoleLog(Board& board) {
    std::weak_ptr<State> weak = state_;
    auto add = [weak](const std::string& channel, std::string_view bytes) {
        if (const auto s = weak.lock()) s->add(channel, bytes);
    };
    board.chip().usart2.on_transmit([add](const Usart::Frame& f) {
        const char c = static_cast<char>(f.data);
        add("serial", std::string_view(&c, 1));
    });
    Machine& m = board.machine();
    m.itm().add_port_listener([add](unsigned port, std::span<const std::uint8_t> b) {
        add("itm:" + std::to_string(port), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    });
    if (Semihosting* sh = m.semihosting())
        sh->add_output([add](SemihostStream, std::string_view b) { add("semihosting", b); });
    if (RttHost* rtt = m.rtt())
        rtt->add_output([add](unsigned ch, std::string_view b) { add("rtt:" + std::to_string(ch), b); });
}

std::string ConsoleLog::take() {
    std::string out;
    for (Channel& c : state_->channels) {
        if (c.text.empty()) continue;
        out += c.name + ":\n" + c.text + (c.text.back() == '\n' ? "" : "\n");
        c.text.clear();
        c.dropped = 0;
    }
    return out.empty() ? "nothing printed since the last look\n" : out;
}

std::vector<ConsoleLog::Printed> ConsoleLog::take_each(std::size_t max_bytes) {
    constexpr auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; };
    constexpr std::size_t kLongestSequence = 4;
    std::vector<Printed> out;
    for (Channel& c : state_->channels) {
        if (c.text.empty() && c.dropped == 0) continue;
        std::size_t n = std::min(max_bytes, c.text.size());
        if (n < c.text.size()) {
            std::size_t back = n;
            while (back > 0 && n - back < kLongestSequence && is_continuation(c.text[back])) --back;
            if (back > 0 && !is_continuation(c.text[back])) n = back;
        }
        out.push_back({c.name, c.text.substr(0, n), c.dropped});
        c.text.erase(0, n);
        c.dropped = 0;
    }
    return out;
}

bool ConsoleLog::waiting() const {
    return std::any_of(state_->channels.begin(), state_->channels.end(),
                       [](const Channel& c) { return !c.text.empty() || c.dropped != 0; });
}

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
            const auto t = parse_board_time(arg);
            if (!t) return "error: button: " + t.error + "\n";
            if (t.value == 0) return "error: button: give a hold time above 0, e.g. 20ms\n";
            hold = t.value;
        }
        // Transitions at `now` itself would be in the past for the scheduler.
        const Picoseconds press = saturating_add(now, kPsPerUs);
        if (press >= kMaxBoardTime)
            return "error: button: the board is at " + readable_time(now) + ", past the latest time a press can be (" +
                   kMaxBoardTimeText + ")\n";
        board_.add_button_press({press, saturating_add(press, hold), 0});
        return "B1 pressed at " + readable_time(press) + ", released at " + readable_time(saturating_add(press, hold)) +
               "\n";
    }
    if (word == "serial") {
        auto text = unescape_serial_text(arg);
        if (!text) return "error: serial: " + text.error + "\n";
        if (text.value.empty()) return "error: serial: give the text to send, e.g. 'monitor serial hello\\r'\n";
        const Picoseconds at = saturating_add(now, kPsPerUs);  // `now` itself is past for the scheduler
        board_.send_serial_text(text.value, at);
        return std::to_string(text.value.size()) + " character(s) to USART2 RX from " + readable_time(at) + "\n";
    }
    if (word == "leds") {
        std::string out;
        const std::optional<PassRecord> last = passes_.last_sampled();
        for (unsigned i = 0; i < kLedCount; ++i) {
            const auto d = board_.led_duty(i);
            char buf[96];
            const std::optional<std::uint16_t> cmp = passes_.last_compare(i);
            std::snprintf(buf, sizeof buf, "LED%u %-4s compare %3s  duty at the pin %s\n", i,
                          kLeds[i].pin.name().c_str(), cmp ? std::to_string(*cmp).c_str() : "-",
                          percent(d.duty()).c_str());
            out += buf;
        }
        if (!last) out += "(no control pass yet: the firmware has not converted a sample)\n";
        return out;
    }
    if (word == "diag") {
        const Diagnostics& d = core_.diagnostics();
        if (d.empty()) return "no diagnostics: the run so far did only what the simulator models\n";
        return summary(d, d.entries().size());
    }
    if (word == "console") return console_.take();
    if (word == "wait") {
        constexpr Picoseconds kLongestWait = 60 * kPsPerS;  // one command does not hold the session for long
        const auto t = parse_board_time(arg);
        if (!t) return "error: wait: " + t.error + "\n";
        if (t.value == 0 || t.value > kLongestWait)
            return "error: wait: give a time above 0 and at most 60s, e.g. 'monitor wait 10ms'\n";
        core_.pass_time_halted(t.value);
        return "the core stayed halted for " + readable_time(t.value) + "; the board is at " +
               readable_time(core_.now()) + "\n";
    }
    if (word == "help") {
        return "knob [VALUE]     show or set the knob: a sample 0-4095 or a voltage such as 1.65V\n"
               "console          what the firmware printed on each channel since the last look\n"
               "diag             the diagnostics so far: accesses not modelled, firmware errors, faults\n"
               "button [HOLD]    press B1 now, release it after HOLD (default 50ms)\n"
               "leds             the compare value each LED's control pass stored last and the duty at each pin\n"
               "wait TIME        board time passes with the core halted (DBGMCU_CR freezes what it names)\n"
               "serial TEXT      send TEXT to USART2 RX now (escapes \\n \\r \\t \\s \\\\ \\xHH)\n"
               "reset            reset the board\n" +
               core_.monitor(command);
    }
    return core_.monitor(command);
}

std::string board_memory_map() {
    constexpr std::uint32_t kFlashPage = 0x400;  // erase unit of the medium-density flash
    constexpr std::uint32_t kPeripheralBase = 0x4000'0000, kPeripheralSize = 0x2000'0000;
    constexpr std::uint32_t kSystemBase = 0xE000'0000, kSystemSize = 0x0010'0000;
    // System memory: the boot loader, the device signature (flash size, unique ID), the option bytes.
    constexpr std::uint32_t kSysMemBase = 0x1FFF'F000, kSysMemSize = 0x810;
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
                  "  <memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "</memory-map>\n",
                  kFlashAlias, kFlashSize, kFlashBase, kFlashSize, kFlashPage, kSysMemBase, kSysMemSize, kSramBase,
                  kSramSize, kPeripheralBase, kPeripheralSize, kSystemBase, kSystemSize);
    return buf;
}

SessionEnd serve_gdb(Board& board, GdbServerOptions options, std::ostream* log,
                     BoardDebugTarget::BeforeReset* before_kill) {
    if (log && !options.log) options.log = log;
    if (options.stub.memory_map.empty()) options.stub.memory_map = board_memory_map();
    BoardDebugTarget target(board);
    GdbServer server(target, std::move(options));
    server.listen();
    const SessionEnd end = server.serve();
    board.flush();  // pin changes of what the debugger ran reach the listeners
    if (before_kill && end == SessionEnd::Killed) *before_kill = target.before_reset();
    return end;
}

struct VcdRecorder::State {
    OutputFile file;
    std::unique_ptr<BoardVcd> vcd;
    Picoseconds last = 0;
    bool open = true;
    std::string error;  // why the recording stopped early
    explicit State(const std::string& path) : file(path) {}

    // Called from the board's stream, inside a run: nothing may escape from here.
    template <class F>
    void record(Picoseconds t, F&& write) {
        if (!open || !error.empty()) return;
        try {
            write(t);
            last = std::max(last, t);
        } catch (const std::exception& e) {
            error = "the waveform " + file.path() + " stopped at " + readable_time(t) + ": " + e.what();
        }
        if (file.failed() && error.empty()) error = file.error();
    }
};

VcdRecorder::VcdRecorder(Board& board, const std::string& path, const std::vector<VcdPin>& pins)
    : state_(std::make_shared<State>(path)), board_(board) {
    if (state_->file.failed()) throw std::runtime_error(state_->file.error());
    state_->vcd = std::make_unique<BoardVcd>(state_->file.stream(), pins, board_pin_name);
    std::weak_ptr<State> weak = state_;
    Board* b = &board;
    board.on_pin_change([weak, b](Picoseconds t, char port, unsigned pin, bool level) {
        if (auto s = weak.lock())
            s->record(saturating_add(b->time_before_reset(), t),
                      [&](Picoseconds at) { s->vcd->pin(at, port, pin, level); });
    });
    board.on_knob_change([weak, b](Picoseconds t, std::uint16_t, double volts) {
        if (auto s = weak.lock())
            s->record(saturating_add(b->time_before_reset(), t), [&](Picoseconds at) { s->vcd->knob(at, volts); });
    });
}

// The message from finish() is lost here; a caller who wants to report a failed write must call
// finish() first.
VcdRecorder::~VcdRecorder() { finish(); }

bool VcdRecorder::failed() const { return !state_->error.empty() || state_->file.failed(); }

// May be called again: later calls skip the closing and return the same outcome.
std::string VcdRecorder::finish() {
    State& s = *state_;
    if (s.open) {
        // Must come while `open` is still true, or the pin changes still waiting in the board
        // would be dropped.
        board_.flush();
        // The closing stamp is never earlier than the last recorded change, which the writer would
        // refuse.
        const Picoseconds end = std::max(s.last, saturating_add(board_.time_before_reset(), board_.machine().now()));
        s.record(end, [&](Picoseconds at) { s.vcd->finish(at); });
        s.open = false;
        s.file.close();
    }
    if (!s.error.empty()) return s.error;
    return s.file.error();
}

// Keeps the order of the passes. A pass that lacks any of the five compare values is left out,
// since its missing value would be drawn as a real 0.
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

// From 0 to 10 in steps of 4 gives 0, 4, 8, 10, each `hold` after the one before. Equal ends give
// a single point, and a step of 0 counts as 1.
std::vector<KnobPoint> sweep_schedule(std::uint16_t from, std::uint16_t to, Picoseconds start, Picoseconds hold,
                                      unsigned step) {
    step = std::max(step, 1u);
    std::vector<KnobPoint> out;
    Picoseconds t = start;
    const int dir = to >= from ? 1 : -1;
    // `v` is a signed int so that a downward walk can pass below 0: from 3 to 0 by 2 it takes 3,
    // 1, -1, and the last is stored as 0.
    for (int v = from;; v += dir * static_cast<int>(step)) {
        const bool past = dir > 0 ? v >= to : v <= to;
        out.push_back({t, static_cast<std::uint16_t>(past ? to : v)});
        if (past) break;
        t += hold;
    }
    return out;
}

bool write_sweep_plot(Board& board, const std::string& path, std::string& error, unsigned step, PlotFailure* why) {
    auto failed = [why](PlotFailure f) {
        if (why) *why = f;
        return false;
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
        error = "the sweep stopped early (" + std::string(to_string(run.reason)) + "): " + run.message;
        return failed(PlotFailure::RunStopped);
    }
    std::vector<PassRecord> swept;
    for (const auto& p : recorder.passes())
        if (p.time >= start) swept.push_back(p);
    const auto points = sweep_points(swept);
    if (points.empty()) {
        error =
            "the image wrote no brightness values to the LED channels during the sweep; --plot draws the curves of "
            "the lumidrift firmware";
        return failed(PlotFailure::NothingDrawn);
    }
    OutputFile f(path);
    f.stream() << brightness_plot_svg(points, led_pin_names());
    if (!f.close()) {
        error = f.error();
        return failed(PlotFailure::CannotWrite);
    }
    return true;
}

namespace {

// Knob and duties come from the same pass, so they belong together even if the knob has moved
// since. Before the first sampled pass the knob comes from the board and the duties stay 0.
// Reading `sample` unchecked relies on last_sampled() returning passes that have one.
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

// Runs the whole settle, sweep and end time with a fixed knob as well. A run that stops early ends
// the loop, but the frame and the summary are still shown.
DemoResult run_demo(Board& board, const DemoOptions& o, std::ostream& out) {
    DemoResult result;
    const Picoseconds begin = board.machine().now();
    const Picoseconds total = o.settle + o.sweep + o.hold_end;
    if (o.fixed_knob) {
        board.set_knob(*o.fixed_knob);
    } else {
        // One step per control pass: as smooth as the firmware can follow.
        const Picoseconds hold = std::max<Picoseconds>(o.sweep / (kKnobMax + 1), 1);
        // A 3 s sweep over 4096 samples holds each for about 0.73 ms. The hold is at least 1 ps,
        // so even a very short sweep has rising times.
        auto schedule = sweep_schedule(0, kKnobMax, begin + o.settle, hold, 1);
        schedule.insert(schedule.begin(), KnobPoint{0, 0});
        board.set_knob_schedule(std::move(schedule));
    }
    // A frame rate of 0 or a speed that is not positive falls back to 1, since both are divisors
    // below.
    const unsigned fps = std::max(o.fps, 1u);
    const double speed = o.speed > 0 ? o.speed : 1.0;
    // Board time per frame: 40 ms at speed 1 and 25 frames per second, 80 ms at speed 2. The lower
    // bound of 1 ms keeps the loop moving at extreme settings.
    const Picoseconds slice =
        std::max<Picoseconds>(static_cast<Picoseconds>(static_cast<double>(kPsPerS) * speed / fps), kPsPerMs);

    PassRecorder passes(board, PassRecorder::Keep::Latest);
    LiveStats stats;
    // Statistics are taken from each completed pass, not from the frames, which show just the
    // latest pass of a slice. Unlike in sweep_points, a missing compare value counts as 0 here.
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
        // Taken from the machine's clock and not summed from the steps, so a run that ends off the
        // requested time adds no drift.
        done = board.machine().now() - begin;
        view.show(frame_from(board, passes, board.machine().now()));
        if (result.last_run.reason != RunStop::TimeReached) break;
        if (o.paced) {
            // The due time is counted from the start of the demo, not from the previous frame, so
            // a slow frame is caught up by later ones. At speed 2, one board second is due after
            // half a wall second; a time already past means no wait.
            const auto due = wall_start + std::chrono::duration<double>(static_cast<double>(done) /
                                                                        static_cast<double>(kPsPerS) / speed);
            std::this_thread::sleep_until(due);
        }
    }
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    // Comes before the summary is taken, so a pass completed by this call is still counted.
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
