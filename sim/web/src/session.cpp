#include "lumidrift/sim/web/session.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "lumidrift/sim/debug/board_tools.hpp"
#include "lumidrift/sim/debug/vcd.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/saturate.hpp"
#include "lumidrift/sim/web/pacer.hpp"

namespace lumidrift::sim::web {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr Picoseconds kSlice = 10 * kPsPerMs;      // longest run between two looks at the queue
constexpr Picoseconds kPassLimit = 50 * kPsPerMs;  // a pass step gives up after this much board time
constexpr std::size_t kPassHistory = 200;          // passes a new page gets in its hello
constexpr std::size_t kDiagnosticsPerFrame = 100;
constexpr std::size_t kConsoleBytesPerFrame = 4096;  // per channel; the rest goes in the next frames
constexpr std::size_t kConsoleHistory = 16 * 1024;   // per channel, for the hello of a page opened later
constexpr std::size_t kSerialWaiting = 16 * 1024;    // characters on their way to USART2's RX at most
constexpr unsigned kNoStripPin = 0xFF;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
Message message(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::int64_t ns(Picoseconds t) { return static_cast<std::int64_t>(t / kPsPerNs); }

json pass_json(const PassRecord& p, Picoseconds offset) {
    json row = json::array({ns(p.time + offset)});
    row.push_back(p.sample ? json(*p.sample) : json(nullptr));
    for (const auto& v : p.led) row.push_back(v ? json(*v) : json(nullptr));
    return row;
}

static_assert(kMaxStripPins < kNoStripPin, "a strip index fits its table");

constexpr unsigned port_index(char port) { return static_cast<unsigned>(port - 'A') & 3u; }

std::vector<BoardPin> strip_pins_of(const BoardSession::Options& o) {
    if (!o.pins) return {kDefaultStripPins.begin(), kDefaultStripPins.end()};
    if (o.pins->empty() || o.pins->size() > kMaxStripPins)
        throw std::invalid_argument("the strip shows 1 to " + std::to_string(kMaxStripPins) + " pins");
    for (const BoardPin& p : *o.pins)
        if (p.port < 'A' || p.port > 'D' || p.pin > 15)
            throw std::invalid_argument("the strip cannot show " + p.name() + ": the ports are A-D, pins 0-15");
    return *o.pins;
}

}  // namespace

struct BoardSession::Impl {
    struct Edge {
        Picoseconds time;  // session time
        char port;
        std::uint8_t pin;
        bool level;
    };
    struct Subscriber {
        std::uint64_t id;
        Sink sink;
    };

    Impl(Board& b, Options o, BoardSession& s)
        : board(b),
          options(o),
          owner(s),
          recorder(b, PassRecorder::Keep::Latest),
          console(b),
          strip_pins(strip_pins_of(o)) {
        speed = o.speed;
        running = o.running;
        for (auto& port : strip_of) port.fill(kNoStripPin);
        for (auto& port : led_of) port.fill(kNoStripPin);
        for (unsigned i = 0; i < strip_pins.size(); ++i) {
            std::uint8_t& slot = strip_of[port_index(strip_pins[i].port)][strip_pins[i].pin];
            if (slot != kNoStripPin) throw std::invalid_argument("the strip shows " + strip_pins[i].name() + " twice");
            slot = static_cast<std::uint8_t>(i);
        }
        for (unsigned i = 0; i < kLedPins.size(); ++i)
            led_of[port_index(kLedPins[i].port)][kLedPins[i].pin] = static_cast<std::uint8_t>(i);
        const std::size_t n = strip_pins.size();
        level_at_from.assign(n, false);
        level.assign(n, false);
        edges.assign(n, {});
    }

    // --- board thread ---------------------------------------------------------------------
    Board& board;
    Options options;
    BoardSession& owner;
    PassRecorder recorder;
    debug::ConsoleLog console;                                         // what the firmware printed, taken by each frame
    std::vector<std::pair<std::string, std::string>> console_history;  // channel, its latest text sent
    // Text from the pages on its way to USART2's RX, one character a frame time after the other,
    // whichever page sent it. A reset drops what has not gone yet: typed text is not replayed as
    // the board's scripted stimuli are.
    std::deque<std::uint8_t> serial_waiting;
    Picoseconds serial_next = 0;     // board time the line takes its next character from
    bool serial_posted = false;      // a character's event is in the scheduler
    std::uint64_t serial_round = 0;  // counts resets: an event from before one does nothing
    std::vector<BoardPin> strip_pins;
    std::array<std::array<std::uint8_t, 16>, 4> strip_of{};  // index in strip_pins, or kNoStripPin
    std::array<std::array<std::uint8_t, 16>, 4> led_of{};    // index in kLedPins, or kNoStripPin

    double speed;
    bool running;
    bool button_held = false;
    std::string stopped;     // why the board stopped by itself ("" while it can run)
    Picoseconds origin = 0;  // session time of board time 0 of the current reset
    Picoseconds frame_from = 0;
    std::vector<bool> level_at_from;  // of the strip's pins
    std::vector<bool> level;
    std::vector<std::string> edges;  // "dt,dt,..." in ns from frame_from
    // The LEDs' duties come from their own pins, whether the strip shows them or not.
    std::array<bool, kLedCount> led_level{};
    std::array<Picoseconds, kLedCount> since{};  // session time of each LED's last change
    std::array<Picoseconds, kLedCount> high{};   // high time of each LED in the frame
    std::size_t frame_edge_count = 0;
    std::optional<Picoseconds> cut;  // where the frame's edges stopped being kept
    std::array<double, 5> duty{};    // of the last frame
    std::vector<PassRecord> new_passes;
    std::deque<PassRecord> pass_history;
    std::size_t diagnostics_sent = 0;
    // The waveform download: the latest pin changes and knob settings, and what the pins and the
    // knob were where the kept stretch opens.
    std::deque<Edge> vcd_log;
    std::deque<std::pair<Picoseconds, std::uint16_t>> knob_log;
    Picoseconds vcd_start = 0;
    bool vcd_trimmed = false;
    std::array<std::array<bool, 16>, 4> start_level{};
    std::uint16_t start_knob = 0;
    Picoseconds time_base = 0;  // the board's time before its latest reset when the session began
    double achieved = 0;
    Pacer pacer;
    Clock::duration frame_period;
    Clock::time_point next_frame;
    Clock::time_point last_frame_wall;
    Picoseconds last_frame_board = 0;
    bool dirty = true;  // something changed that the pages have not seen
    // Commands applied so far, in the state and each answer: a frame built before a command but sent
    // after its answer (frames wait for the page, answers do not) can carry the same board time.
    std::uint64_t commands = 0;

    // --- shared with other threads ---------------------------------------------------------
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t waiting_commands = 0;  // commands among the tasks
    std::vector<Subscriber> subscribers;
    std::uint64_t next_id = 1;
    std::atomic<bool> pending{false};
    std::atomic<bool> quitting{false};  // the thread stops at the next look, even inside a long step
    std::atomic<bool> watched{false};   // some page is subscribed: collect the strip's edges
    bool quit = false;
    std::thread thread;

    Picoseconds session_now() const { return origin + board.machine().now(); }

    void queue(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        pending.store(true, std::memory_order_release);
        wake.notify_one();
    }

    void broadcast(const Message& m) {
        std::vector<Sink> sinks;
        {
            std::lock_guard lock(mutex);
            for (const auto& s : subscribers) sinks.push_back(s.sink);
        }
        for (const auto& s : sinks) s(m, true);
    }

    void attach() {
        board.on_pin_change([this](Picoseconds t, char port, unsigned pin, bool l) { pin_changed(t, port, pin, l); });
        board.on_knob_change([this](Picoseconds t, std::uint16_t sample, double) {
            knob_log.emplace_back(origin + t, sample);
            if (knob_log.size() > options.vcd_knob_changes) trim_vcd(knob_log.front().first);
        });
        recorder.on_complete([this](const PassRecord& p) {
            PassRecord q = p;
            q.time += origin;
            new_passes.push_back(q);
            pass_history.push_back(q);
            if (pass_history.size() > kPassHistory) pass_history.pop_front();
        });
        start_knob = board.knob_at(board.machine().now());
        time_base = board.time_before_reset();
        board.on_reset([this] {
            serial_waiting.clear();
            serial_next = 0;
            serial_posted = false;
            ++serial_round;
            // A power-on reset sets the board's clock back to 0; the session's goes on.
            origin = board.time_before_reset() - time_base;
            // The stream starts its pins again from low: take the levels the reset left.
            for (const BoardPin& p : strip_pins)
                if (const bool l = board.pin(p); l != level[strip_of[port_index(p.port)][p.pin]])
                    pin_changed(0, p.port, p.pin, l);
            for (unsigned i = 0; i < kLedPins.size(); ++i)
                if (const bool l = board.pin(kLedPins[i]); l != led_level[i])
                    pin_changed(0, kLedPins[i].port, kLedPins[i].pin, l);
        });
        board.flush();  // the levels as the stream starts
        frame_from = session_now();
        level_at_from = level;
        since.fill(frame_from);
        high.fill(0);
        for (auto& e : edges) e.clear();
        frame_edge_count = 0;
        last_frame_wall = Clock::now();
        last_frame_board = session_now();
        pacer.restart(last_frame_wall, last_frame_board);
        next_frame = last_frame_wall + frame_period;
    }

    void pin_changed(Picoseconds t, char port, unsigned pin, bool l) {
        const Picoseconds at = origin + t;
        vcd_log.push_back({at, port, static_cast<std::uint8_t>(pin), l});
        if (vcd_log.size() > options.vcd_edges) trim_vcd(vcd_log.front().time);
        if (const unsigned k = led_of[port_index(port)][pin & 15u]; k != kNoStripPin && led_level[k] != l) {
            if (led_level[k]) high[k] += at - std::max(since[k], frame_from);
            led_level[k] = l;
            since[k] = at;
        }
        const unsigned i = strip_of[port_index(port)][pin & 15u];
        if (i == kNoStripPin || level[i] == l) return;  // a reset reports the levels again
        level[i] = l;
        if (cut || !watched.load(std::memory_order_relaxed)) return;
        if (frame_edge_count >= options.frame_edges) {
            cut = at;
            return;
        }
        ++frame_edge_count;
        std::string& e = edges[i];
        char text[24];
        char* end = text;
        if (!e.empty()) *end++ = ',';
        end = std::to_chars(end, text + sizeof text, ns(at - frame_from)).ptr;
        e.append(text, end);
    }

    json state_json() const {
        json faults = json::array();
        for (Fault f : board.faults()) faults.push_back(fault_name(f));
        return {{"t", ns(origin + board.machine().now())},
                {"since_reset", ns(board.machine().now())},
                {"running", running && stopped.empty()},
                {"speed", speed == kSpeedMax ? json("max") : json(speed)},
                {"achieved", achieved},
                {"knob", board.knob_at(board.machine().now())},
                {"b1_held", button_held},
                {"b1_irqs", board.machine().exception_count(exc::irq(kButtonIrq))},
                {"passes", recorder.count()},
                {"faults", faults},
                {"stopped", stopped},
                {"commands", commands}};
    }

    json diagnostics_json() {
        json out = json::array();
        const auto& entries = board.machine().diagnostics().entries();
        if (diagnostics_sent > entries.size()) diagnostics_sent = 0;  // cleared by a reset
        for (; diagnostics_sent < entries.size() && out.size() < kDiagnosticsPerFrame; ++diagnostics_sent) {
            const Diagnostic& d = entries[diagnostics_sent];
            // The diagnostics stream's own record, with the time on the page's clock.
            json j = json::parse(to_json(d), nullptr, false);
            if (!j.is_object()) j = {{"kind", json_name(d.kind)}, {"message", d.message}, {"block", d.block}};
            j["t"] = ns(origin + d.time);
            out.push_back(std::move(j));
        }
        return out;
    }

    // {"channel": text printed since the last frame}, and how much of it was lost where the
    // firmware printed faster than frames take it.
    std::pair<json, json> console_json() {
        json text = json::object(), dropped = json::object();
        for (const auto& p : console.take_each(kConsoleBytesPerFrame)) {
            if (!p.text.empty()) text[p.channel] = p.text;
            if (p.dropped) dropped[p.channel] = p.dropped;
            auto h = std::find_if(console_history.begin(), console_history.end(),
                                  [&](const auto& c) { return c.first == p.channel; });
            if (h == console_history.end()) h = console_history.insert(console_history.end(), {p.channel, {}});
            h->second += p.text;
            if (h->second.size() > kConsoleHistory) h->second.erase(0, h->second.size() - kConsoleHistory);
        }
        return {std::move(text), std::move(dropped)};
    }

    // Closes the frame [frame_from, now) and sends it.
    void send_frame() {
        board.flush();
        const Picoseconds to = session_now();
        const Picoseconds span = to - frame_from;
        for (unsigned i = 0; i < kLedCount; ++i) {
            if (led_level[i]) high[i] += to - std::max(since[i], frame_from);
            if (span > 0) duty[i] = static_cast<double>(high[i]) / static_cast<double>(span);
            high[i] = 0;
        }
        const auto wall = Clock::now();
        const double wall_s = std::chrono::duration<double>(wall - last_frame_wall).count();
        if (running && wall_s > 0) {
            const double ratio = static_cast<double>(to - last_frame_board) / kPsPerS / wall_s;
            achieved = achieved == 0 ? ratio : 0.8 * achieved + 0.2 * ratio;
        } else if (!running) {
            achieved = 0;
        }
        last_frame_wall = wall;
        last_frame_board = to;

        std::string s = "{\"ev\":\"frame\",\"from\":" + std::to_string(ns(frame_from)) +
                        ",\"to\":" + std::to_string(ns(to)) + ",\"levels\":[";
        for (std::size_t i = 0; i < level_at_from.size(); ++i)
            s += (i ? "," : "") + std::string(level_at_from[i] ? "1" : "0");
        s += "],\"edges\":[";
        for (std::size_t i = 0; i < edges.size(); ++i) {
            s += i ? ",[" : "[";
            s += edges[i];
            s += ']';
            edges[i].clear();
        }
        s += "],\"cut\":" + (cut ? std::to_string(ns(*cut)) : std::string("null"));
        json rest = {{"duty", duty}, {"state", state_json()}, {"diag", diagnostics_json()}};
        json passes = json::array();
        for (const auto& p : new_passes) passes.push_back(pass_json(p, 0));
        new_passes.clear();
        rest["passes"] = std::move(passes);
        auto [text, dropped] = console_json();
        rest["console"] = std::move(text);
        rest["console_dropped"] = std::move(dropped);
        std::string tail = dump(rest);
        tail.front() = ',';
        s += tail;
        frame_from = to;
        level_at_from = level;
        frame_edge_count = 0;
        cut.reset();
        dirty = console.waiting();  // text beyond this frame's share goes in the next one
        owner.frames_sent_.fetch_add(1, std::memory_order_relaxed);
        owner.board_time_.store(to, std::memory_order_relaxed);
        broadcast(message(std::move(s)));
    }

    std::string hello() {
        json blocks = json::array();
        for (Peripheral* p : board.machine().blocks()) blocks.push_back(p->name());
        json passes = json::array();
        for (const auto& p : pass_history) passes.push_back(pass_json(p, 0));
        json faults = json::array();
        for (Fault f : {Fault::PllNeverLocks, Fault::AdcNeverEnds, Fault::AdcNeverPowersUp})
            faults.push_back(fault_name(f));
        json console_text = json::object();
        for (const auto& [channel, text] : console_history) console_text[channel] = text;
        // The strip's pins by the board's names and by their port pins; frames list their levels
        // and edges in this order. The LEDs' pins go apart: the strip need not show them.
        json names = json::array(), labels = json::array(), leds = json::array();
        for (const BoardPin& p : strip_pins) {
            names.push_back(board_pin_name(p.port, p.pin));
            labels.push_back(p.name());
        }
        for (const BoardPin& p : kLedPins) leds.push_back(p.name());
        return dump({{"ev", "hello"},
                     {"pins", names},
                     {"pin_labels", labels},
                     {"led_pins", leds},
                     {"blocks", blocks},
                     {"fault_names", faults},
                     {"knob_max", kKnobMax},
                     {"duty", duty},
                     {"passes", passes},
                     {"console", console_text},
                     {"state", state_json()}});
    }

    json registers_json(const std::string& name) {
        Peripheral* p = board.machine().find_block(name);
        if (!p) return nullptr;
        const auto* rp = dynamic_cast<const RegisterPeripheral*>(p);
        json regs = json::array();
        for (const auto& [reg, value] : p->snapshot()) {
            json r = {{"name", reg}, {"value", value}};
            const RegisterSpec* decl = rp ? rp->regs().find(std::string_view(reg)) : nullptr;
            if (decl) {
                r["offset"] = decl->offset;
                json fields = json::array();
                for (const Field& f : decl->fields)
                    fields.push_back({{"name", f.name},
                                      {"lsb", f.lsb},
                                      {"width", f.width},
                                      {"value", f.get(value)},
                                      {"access", to_string(f.access)},
                                      {"modelled", f.modelled}});
                r["fields"] = std::move(fields);
            }
            regs.push_back(std::move(r));
        }
        return {{"ev", "registers"}, {"block", p->name()}, {"base", p->base()}, {"regs", regs}};
    }

    void post_serial(Picoseconds at) {
        serial_posted = true;
        board.machine().scheduler().schedule_at(at, [this, round = serial_round] {
            if (round != serial_round) return;
            serial_posted = false;
            if (serial_waiting.empty()) return;
            board.chip().usart2.receive(serial_waiting.front());
            serial_waiting.pop_front();
            serial_next = board.machine().scheduler().now() + board.serial_frame_time();
            if (!serial_waiting.empty()) post_serial(serial_next);
        });
    }

    std::string send_serial(const std::string& text) {
        if (serial_waiting.size() + text.size() > kSerialWaiting)
            return "USART2's RX line has " + std::to_string(serial_waiting.size()) +
                   " characters still to go (at most " + std::to_string(kSerialWaiting) +
                   " wait); send this again once the board has run them in";
        serial_waiting.insert(serial_waiting.end(), text.begin(), text.end());
        // From just after now, which is already past for the scheduler.
        if (!serial_posted) post_serial(std::max(saturating_add(board.machine().now(), kPsPerUs), serial_next));
        return {};
    }

    void restart_pacing() { pacer.restart(Clock::now(), session_now()); }

    // Starts the frame again from now. Nobody kept the edges since the frame opened: a page that
    // comes then gets a frame from its own start, with the levels and the LEDs' duties from there.
    void open_frame() {
        board.flush();
        frame_from = session_now();
        level_at_from = level;
        high.fill(0);
        for (auto& e : edges) e.clear();
        frame_edge_count = 0;
        cut.reset();
        next_frame = Clock::now() + frame_period;  // a whole frame's stretch, not what was left of one
    }

    // Runs `d` of board time and notes a stop of the board's own.
    void run(Picoseconds d) {
        const RunResult r = board.run_for(d);
        if (r.reason != RunStop::TimeReached) stop_because(r);
        dirty = true;
    }

    void stop_because(const RunResult& r) {
        stopped = std::string(to_string(r.reason)) + (r.message.empty() ? "" : ": " + r.message);
        running = false;
    }

    std::string step(const Step& s) {
        if (!stopped.empty()) return "the board has stopped (" + stopped + "); reset it";
        running = false;
        for (unsigned n = 0; n < s.count; ++n) {
            // A long step keeps the pages up to date and gives way to a stop.
            if (quitting.load(std::memory_order_relaxed)) return "the page server is stopping";
            frame_if_due();
            if (s.unit == Step::Unit::Millisecond) {
                run(kPsPerMs);
                if (!stopped.empty()) break;
                continue;
            }
            const std::uint64_t before = recorder.count();
            const RunResult r =
                board.machine().run_until([this, before](Machine&) { return recorder.count() > before; }, kPassLimit);
            board.flush();
            dirty = true;
            if (r.reason == RunStop::TimeReached)
                return "no control pass began within " + format_time(kPassLimit) + " of board time";
            if (r.reason != RunStop::Predicate) {
                stop_because(r);
                break;
            }
        }
        return {};
    }

    void set_button(bool pressed) {
        button_held = pressed;
        board.chip().port(kButtonPin.port).set_input(kButtonPin.pin, !pressed);  // pressed pulls PC13 low
        dirty = true;
    }

    // Applies one command; returns the answer for its sender.
    std::string apply(const ParsedCommand& p) {
        if (options.on_command) options.on_command(session_now(), p);
        std::string error;
        std::optional<json> answer;
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, SetKnob>) {
                    board.set_knob(c.sample);
                } else if constexpr (std::is_same_v<T, Press>) {
                    set_button(true);
                } else if constexpr (std::is_same_v<T, Release>) {
                    set_button(false);
                } else if constexpr (std::is_same_v<T, Run>) {
                    if (!stopped.empty())
                        error = "the board has stopped (" + stopped + "); reset it";
                    else
                        running = true;
                } else if constexpr (std::is_same_v<T, Pause>) {
                    running = false;
                } else if constexpr (std::is_same_v<T, Step>) {
                    error = step(c);
                } else if constexpr (std::is_same_v<T, Speed>) {
                    speed = c.factor;
                } else if constexpr (std::is_same_v<T, Reset>) {
                    board.reset();
                    stopped.clear();
                    if (button_held) set_button(true);
                } else if constexpr (std::is_same_v<T, InjectFault>) {
                    board.inject(c.fault);
                } else if constexpr (std::is_same_v<T, SendSerial>) {
                    error = send_serial(c.text);
                } else if constexpr (std::is_same_v<T, Flow> || std::is_same_v<T, Seen>) {
                    // The server keeps each page's flow; nothing of the board's.
                } else if constexpr (std::is_same_v<T, ShowRegisters>) {
                    json r = registers_json(c.block);
                    if (r.is_null())
                        error = "no block \"" + c.block + "\"; the hello event lists the blocks";
                    else
                        answer = std::move(r);
                }
            },
            *p.command);
        restart_pacing();
        dirty = true;
        ++commands;
        if (!error.empty()) {
            ParsedCommand e = p;
            e.error = error;
            return error_event(e);
        }
        json a = answer ? std::move(*answer) : json{{"ev", "ack"}};
        a["cmd"] = p.cmd;
        a["t"] = ns(session_now());  // when it took effect
        a["commands"] = commands;    // states with at least this many have seen it
        if (p.id) a["id"] = json::parse(*p.id);
        return dump(a);
    }

    // Moves the start of the kept stretch to `t`: what changed up to then becomes its opening levels.
    void trim_vcd(Picoseconds t) {
        for (; !vcd_log.empty() && vcd_log.front().time <= t; vcd_log.pop_front()) {
            const Edge& e = vcd_log.front();
            start_level[port_index(e.port)][e.pin & 15u] = e.level;
        }
        for (; !knob_log.empty() && knob_log.front().first <= t; knob_log.pop_front())
            start_knob = knob_log.front().second;
        vcd_start = t;
        vcd_trimmed = true;
    }

    std::string vcd_text() {
        board.flush();
        const Picoseconds end = session_now();
        debug::BoardVcd::Opening opening;
        opening.time = vcd_start;
        opening.level = start_level;
        opening.knob_volts = sample_to_volts(start_knob);
        opening.comment = "from " + format_time(vcd_start) + " to " + format_time(end) +
                          " of board time since the page server started";
        if (vcd_trimmed)
            opening.comment += " (the download keeps the latest " + std::to_string(options.vcd_edges) +
                               " pin changes; earlier ones are gone)";
        std::ostringstream out;
        std::vector<debug::VcdPin> pins = debug::default_vcd_pins();
        if (options.pins) {
            pins.clear();
            for (const BoardPin& p : strip_pins) pins.push_back({p.port, p.pin});
        }
        debug::BoardVcd v(out, pins, board_pin_name, opening);
        std::size_t k = 0;
        for (const Edge& e : vcd_log) {
            for (; k < knob_log.size() && knob_log[k].first <= e.time; ++k)
                v.knob(knob_log[k].first, sample_to_volts(knob_log[k].second));
            v.pin(e.time, e.port, e.pin, e.level);
        }
        for (; k < knob_log.size(); ++k) v.knob(knob_log[k].first, sample_to_volts(knob_log[k].second));
        v.finish(end);
        return out.str();
    }

    // Runs the oldest task; false when there is none.
    bool run_one_task() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (tasks.empty()) {
                pending.store(false, std::memory_order_relaxed);
                return false;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
        return true;
    }

    void drain() {
        while (run_one_task()) {
        }
    }

    void frame_if_due() {
        if (Clock::now() < next_frame) return;
        if ((running && stopped.empty()) || dirty) send_frame();
        next_frame = Clock::now() + frame_period;
    }

    bool attached = false;
    void attach_once() {
        if (attached) return;
        attached = true;
        attach();
    }

    void run_until(Picoseconds at) {
        attach_once();
        while (stopped.empty() && session_now() < at) run(std::min(at - session_now(), kSlice));
    }

    void loop() {
        attach_once();
        while (!quitting.load(std::memory_order_relaxed)) {
            // Commands one at a time, with a frame between them when one is due: a long queue of
            // them neither freezes the pages nor holds up a stop.
            while (pending.load(std::memory_order_acquire) && run_one_task()) {
                frame_if_due();
                if (quitting.load(std::memory_order_relaxed)) return;
            }
            const bool go = running && stopped.empty();
            if (go) {
                const Picoseconds budget =
                    speed == kSpeedMax ? kSlice : pacer.budget(Clock::now(), session_now(), speed, kSlice);
                if (budget > 0) run(budget);
            }
            frame_if_due();
            if (!go || speed != kSpeedMax) {
                // Paused: until the next frame or a command. Paced: also until the board is due again.
                std::unique_lock lock(mutex);
                auto until = next_frame;
                if (go) until = std::min(until, pacer.wake(session_now(), speed));
                wake.wait_until(lock, until, [this] { return quit || !tasks.empty(); });
            }
        }
    }
};

BoardSession::BoardSession(Board& board, Options options) : impl_(std::make_unique<Impl>(board, options, *this)) {
    impl_->frame_period = std::chrono::microseconds(1'000'000 / std::max(options.frames_per_second, 1u));
}

BoardSession::~BoardSession() { stop(); }

void BoardSession::start() {
    if (impl_->thread.joinable()) return;
    impl_->thread = std::thread([this] { impl_->loop(); });
}

void BoardSession::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->quit = true;
    }
    impl_->quitting.store(true, std::memory_order_relaxed);
    impl_->wake.notify_one();
    if (!impl_->thread.joinable()) return;
    impl_->thread.join();
    impl_->drain();  // a download still waiting gets its answer
}

std::uint64_t BoardSession::subscribe(Sink sink) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->next_id++;
    }
    impl_->queue([this, id, sink = std::move(sink)] {
        if (!impl_->watched.load(std::memory_order_relaxed)) impl_->open_frame();
        sink(message(impl_->hello()), false);
        std::lock_guard lock(impl_->mutex);
        impl_->subscribers.push_back({id, sink});
        impl_->watched.store(true, std::memory_order_relaxed);
    });
    return id;
}

void BoardSession::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->subscribers, [id](const Impl::Subscriber& s) { return s.id == id; });
    impl_->watched.store(!impl_->subscribers.empty(), std::memory_order_relaxed);
    // A hello still queued for it is harmless: its sink drops what comes after the page left.
}

void BoardSession::post(ParsedCommand command, Sink reply) {
    if (!command.command) {
        reply(message(error_event(command)), false);
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->waiting_commands >= kMaxWaitingCommands) {
            command.error = "the board has " + std::to_string(kMaxWaitingCommands) +
                            " commands waiting; send this one again after their answers";
            reply(message(error_event(command)), false);
            return;
        }
        ++impl_->waiting_commands;
    }
    impl_->queue([this, c = std::move(command), reply = std::move(reply)] {
        {
            std::lock_guard lock(impl_->mutex);
            --impl_->waiting_commands;
        }
        reply(message(impl_->apply(c)), false);
    });
}

std::string BoardSession::replay(Picoseconds at, const ParsedCommand& command) {
    impl_->run_until(at);
    return impl_->apply(command);
}

void BoardSession::replay_until(Picoseconds at) { impl_->run_until(at); }

std::string BoardSession::vcd() {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto result = promise->get_future();
    impl_->queue([this, promise] {
        try {
            promise->set_value(impl_->vcd_text());
        } catch (...) {
            promise->set_exception(std::current_exception());  // the download fails, not the board
        }
    });
    return result.get();
}

}  // namespace lumidrift::sim::web
