#include "lumidrift/sim/board/replay.hpp"

#include <memory>

namespace lumidrift::sim {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kShaHexDigits = 64;
constexpr unsigned kMaxUsart = 3;
constexpr unsigned kMaxSerialData = 0x1FF;  // nine data bits at most
constexpr unsigned kMaxI2cAddress = 0x7F;

// The lines of the header, in this order, each once.
constexpr std::string_view kImageKey = "image-sha256", kKnobKey = "knob", kBounceKey = "bounce-interval",
                           kLoopbackKey = "spi-loopback", kMemoryKey = "i2c-memory", kStrictKey = "strict",
                           kSemihostingKey = "semihosting", kRttKey = "rtt", kEndKey = "end";

std::string yes_no(bool b) { return b ? "yes" : "no"; }

std::string hex_bytes(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    return out;
}

std::string entry_text(const BoardInput& in) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, input::Knob>) {
                return "knob " + std::to_string(v.sample);
            } else if constexpr (std::is_same_v<T, input::KnobSchedule>) {
                std::string s = "knob-schedule";
                for (const KnobPoint& p : v.points) s += " " + format_time(p.time) + ":" + std::to_string(p.sample);
                return s;
            } else if constexpr (std::is_same_v<T, input::Press>) {
                const ButtonPress& p = v.press;
                return "press " + format_time(p.press) + " " +
                       (p.release == kStillHeld ? std::string("held") : format_time(p.release)) + " " +
                       std::to_string(p.bounces) + " " +
                       (p.release_bounces ? std::to_string(*p.release_bounces) : std::string("-"));
            } else if constexpr (std::is_same_v<T, input::Release>) {
                return "release " + format_time(v.at) + " " + std::to_string(v.bounces);
            } else if constexpr (std::is_same_v<T, input::SerialChar>) {
                return "serial-char " + std::to_string(v.usart) + " " + format_time(v.at) + " " +
                       std::to_string(v.data);
            } else if constexpr (std::is_same_v<T, input::SerialText>) {
                return "serial-text " + std::to_string(v.usart) + " " + format_time(v.at) + " " + hex_bytes(v.text);
            } else if constexpr (std::is_same_v<T, input::Inject>) {
                return "fault " + std::string(injected_fault_name(v.fault));
            } else {
                return "reset";
            }
        },
        in);
}

// A time as the writer writes them, within the board's longest run.
std::optional<Picoseconds> board_time_of(std::string_view s) {
    const auto t = parse_time(s);
    if (t && *t > kMaxBoardTime) return std::nullopt;
    return t;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t j = line.find(' ', i);
        const std::size_t e = j == std::string_view::npos ? line.size() : j;
        if (e > i) out.push_back(line.substr(i, e - i));
        i = e + 1;
    }
    return out;
}

// Reads the fields of one line; the first error it meets stays.
struct Fields {
    std::vector<std::string_view> w;
    std::size_t next = 0;
    std::string error;

    bool more() const { return next < w.size(); }
    std::string_view word(std::string_view what) {
        if (!error.empty()) return {};
        if (next >= w.size()) {
            error = "missing " + std::string(what);
            return {};
        }
        return w[next++];
    }
    Picoseconds time(std::string_view what) {
        const std::string_view s = word(what);
        if (!error.empty()) return 0;
        const auto t = board_time_of(s);
        if (!t)
            error = std::string(what) + " " + quoted_text(s) + " is not a time such as 1500ns, at most " +
                    kMaxBoardTimeText;
        return t.value_or(0);
    }
    unsigned long long number(std::string_view what, unsigned long long max) {
        const std::string_view s = word(what);
        if (!error.empty()) return 0;
        const auto n = parse_whole(s, max);
        if (!n) error = std::string(what) + " " + quoted_text(s) + " is not a number 0-" + std::to_string(max);
        return n.value_or(0);
    }
    bool flag(std::string_view what) {
        const std::string_view s = word(what);
        if (!error.empty()) return false;
        if (s != "yes" && s != "no") error = std::string(what) + " is yes or no, not " + quoted_text(s);
        return s == "yes";
    }
    void done() {
        if (error.empty() && more()) error = "more on the line than it takes: " + quoted_text(w[next]);
    }
};

std::optional<std::string> unhex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const auto hi = kHexDigits.find(s[i]), lo = kHexDigits.find(s[i + 1]);
        if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::optional<BoardInput> read_input(std::string_view kind, Fields& f) {
    if (kind == "knob") return input::Knob{static_cast<std::uint16_t>(f.number("the sample", kKnobMax))};
    if (kind == "knob-schedule") {
        input::KnobSchedule s;
        while (f.more() && f.error.empty()) {
            const std::string_view p = f.word("a point");
            const std::size_t colon = p.find(':');
            const auto t = board_time_of(p.substr(0, colon));
            const auto n = colon == std::string_view::npos ? std::nullopt : parse_whole(p.substr(colon + 1), kKnobMax);
            if (!t || !n) {
                f.error = "knob point " + quoted_text(p) + " is not TIME:SAMPLE such as 10ms:2048";
                break;
            }
            s.points.push_back({*t, static_cast<std::uint16_t>(*n)});
        }
        return s;
    }
    if (kind == "press") {
        input::Press p;
        p.press.press = f.time("the press time");
        if (f.error.empty() && f.more() && f.w[f.next] == "held") {
            ++f.next;
            p.press.release = kStillHeld;
        } else {
            p.press.release = f.time("the release time");
        }
        p.press.bounces = static_cast<unsigned>(f.number("the bounces", kMaxBounces));
        const std::string_view rb = f.word("the release's bounces");
        if (f.error.empty() && rb != "-") {
            const auto n = parse_whole(rb, kMaxBounces);
            if (!n) f.error = "the release's bounces " + quoted_text(rb) + " is not a number or -";
            p.press.release_bounces = static_cast<unsigned>(n.value_or(0));
        }
        return p;
    }
    if (kind == "release") {
        input::Release r{};
        r.at = f.time("the release time");
        r.bounces = static_cast<unsigned>(f.number("the bounces", kMaxBounces));
        return r;
    }
    if (kind == "serial-char" || kind == "serial-text") {
        const auto usart = static_cast<unsigned>(f.number("the USART", kMaxUsart));
        if (f.error.empty() && usart == 0) f.error = "the USART is 1, 2 or 3";
        const Picoseconds at = f.time("the time it reaches the receiver");
        if (kind == "serial-char")
            return input::SerialChar{static_cast<std::uint16_t>(f.number("the character", kMaxSerialData)), at, usart};
        const std::string_view h = f.word("the characters");
        const auto text = unhex(h);
        if (f.error.empty() && (!text || text->empty())) f.error = "the characters are pairs of hex digits 0-9a-f";
        return input::SerialText{text.value_or(""), at, usart};
    }
    if (kind == "fault") {
        const std::string_view n = f.word("the fault");
        const auto fault = parse_fault(n);
        if (f.error.empty() && !fault)
            f.error = quoted_text(n) + " is no fault; the faults are " + std::string(kFaultNames);
        return input::Inject{fault.value_or(Fault::PllNeverLocks)};
    }
    if (kind == "reset") return input::Reset{};
    return std::nullopt;
}

}  // namespace

std::string replay_text(const ReplayRecord& r) {
    std::string s = std::string(kReplayMagic) + " " + std::to_string(kReplayVersion) + "\n";
    s += "# lumidrift-sim --replay THIS-FILE IMAGE.elf runs it again; docs/replay.md tells the lines\n";
    s += std::string(kImageKey) + " " + r.image_sha256 + "\n";
    s += std::string(kKnobKey) + " " + std::to_string(r.setup.knob) + "\n";
    s += std::string(kBounceKey) + " " + format_time(r.setup.bounce_interval) + "\n";
    s += std::string(kLoopbackKey) + " " + yes_no(r.setup.spi_loopback) + "\n";
    s += std::string(kMemoryKey) + " " + (r.setup.i2c_memory ? std::to_string(*r.setup.i2c_memory) : "none") + "\n";
    s += std::string(kStrictKey) + " " + yes_no(r.setup.strict) + "\n";
    s += std::string(kSemihostingKey) + " " + yes_no(r.setup.semihosting) + "\n";
    s += std::string(kRttKey) + " " + yes_no(r.setup.rtt) + "\n";
    for (const ReplayEntry& e : r.entries) {
        s += format_time(e.at) + " ";
        if (const auto* p = std::get_if<PageCommand>(&e.what))
            s += "page " + p->json;
        else
            s += entry_text(std::get<BoardInput>(e.what));
        s += "\n";
    }
    s += std::string(kEndKey) + " " + format_time(r.end) + (r.stopped ? " stopped" : "") + "\n";
    return s;
}

Expected<ReplayRecord> parse_replay(std::string_view text) {
    ReplayRecord r;
    std::size_t line_no = 0, pos = 0;
    enum class Part {
        Magic,
        Image,
        Knob,
        Bounce,
        Loopback,
        Memory,
        Strict,
        Semihosting,
        Rtt,
        Entries,
        Ended
    } part = Part::Magic;
    const auto fail = [&](const std::string& what) {
        return Expected<ReplayRecord>(Error{"line " + std::to_string(line_no) + ": " + what});
    };
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        ++line_no;
        if (nl == std::string_view::npos)
            return fail("the file ends inside a line: it was cut short; record the run again");
        const std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line.front() == '#') continue;
        if (part == Part::Ended) return fail("text after the \"end\" line; a replay file ends with it");
        Fields f{words(line), 0, {}};
        const std::string_view key = f.word("a key");
        switch (part) {
            case Part::Magic: {
                if (key != kReplayMagic) return fail("not a replay file (it starts with \"lumidrift-replay 1\")");
                const auto v = f.number("the version", ~0u);
                if (f.error.empty() && v != kReplayVersion)
                    return fail("replay file version " + std::to_string(v) + "; this lumidrift-sim reads version " +
                                std::to_string(kReplayVersion) + ": record the run again with it");
                part = Part::Image;
                break;
            }
            case Part::Image: {
                if (key != kImageKey) return fail("expected \"image-sha256 HEX\"");
                const std::string_view h = f.word("the image's hash");
                if (f.error.empty() &&
                    (h.size() != kShaHexDigits || h.find_first_not_of(kHexDigits) != std::string_view::npos))
                    return fail("the image's hash is 64 hex digits 0-9a-f");
                r.image_sha256 = h;
                part = Part::Knob;
                break;
            }
            case Part::Knob:
                if (key != kKnobKey) return fail("expected \"knob SAMPLE\"");
                r.setup.knob = static_cast<std::uint16_t>(f.number("the knob's sample", kKnobMax));
                part = Part::Bounce;
                break;
            case Part::Bounce:
                if (key != kBounceKey) return fail("expected \"bounce-interval TIME\"");
                r.setup.bounce_interval = f.time("the bounce interval");
                part = Part::Loopback;
                break;
            case Part::Loopback:
                if (key != kLoopbackKey) return fail("expected \"spi-loopback yes|no\"");
                r.setup.spi_loopback = f.flag("spi-loopback");
                part = Part::Memory;
                break;
            case Part::Memory:
                if (key != kMemoryKey) return fail("expected \"i2c-memory ADDRESS|none\"");
                if (f.error.empty() && f.more() && f.w[f.next] == "none") {
                    ++f.next;
                    r.setup.i2c_memory.reset();
                } else {
                    r.setup.i2c_memory = static_cast<std::uint8_t>(f.number("the memory's address", kMaxI2cAddress));
                }
                part = Part::Strict;
                break;
            case Part::Strict:
                if (key != kStrictKey) return fail("expected \"strict yes|no\"");
                r.setup.strict = f.flag("strict");
                part = Part::Semihosting;
                break;
            case Part::Semihosting:
                if (key != kSemihostingKey) return fail("expected \"semihosting yes|no\"");
                r.setup.semihosting = f.flag("semihosting");
                part = Part::Rtt;
                break;
            case Part::Rtt:
                if (key != kRttKey) return fail("expected \"rtt yes|no\"");
                r.setup.rtt = f.flag("rtt");
                part = Part::Entries;
                break;
            case Part::Entries:
            case Part::Ended: {
                if (key == kEndKey) {
                    r.end = f.time("the end");
                    if (f.error.empty() && f.more() && f.w[f.next] == "stopped") {
                        ++f.next;
                        r.stopped = true;
                    }
                    if (f.error.empty() && !r.entries.empty() && r.end < r.entries.back().at)
                        return fail("the end " + format_time(r.end) + " is before the last input");
                    part = Part::Ended;
                    break;
                }
                const auto at = board_time_of(key);
                if (!at) return fail("expected \"TIME INPUT ...\" or \"end TIME\", not " + quoted_text(key));
                if (!r.entries.empty() && *at < r.entries.back().at)
                    return fail("the time " + format_time(*at) + " goes back before the line above");
                const std::string_view kind = f.word("the input");
                if (!f.error.empty()) return fail(f.error);
                if (kind == "page") {
                    // The JSON text is the rest of the line as written.
                    const std::size_t at_json = line.find("page ") + 5;
                    if (at_json >= line.size()) return fail("a page command needs its JSON text");
                    r.entries.push_back({*at, PageCommand{std::string(line.substr(at_json))}, line_no});
                    continue;
                }
                auto in = read_input(kind, f);
                if (!in) return fail(quoted_text(kind) + " is no input the board takes");
                r.entries.push_back({*at, std::move(*in), line_no});
                break;
            }
        }
        f.done();
        if (!f.error.empty()) return fail(f.error);
    }
    ++line_no;
    if (part != Part::Ended)
        return fail("the file ends before its \"end\" line: it was cut short; record the run again");
    return r;
}

Board::Options board_options_for(const ReplaySetup& s, Board::Options o) {
    o.knob = s.knob;
    o.bounce_interval = s.bounce_interval;
    o.spi_loopback = s.spi_loopback;
    o.i2c_memory = s.i2c_memory;
    return o;
}

void serve_hosts(const ReplaySetup& s, Machine& m) {
    if (s.semihosting && !m.semihosting()) {
        [[maybe_unused]] const Expected<> ok = m.enable_semihosting({});  // the default options are good
    }
    if (s.rtt && !m.rtt()) m.enable_rtt({});
}

void give_input(Board& board, const BoardInput& in) {
    std::visit(
        [&board](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, input::Knob>)
                board.set_knob(v.sample);
            else if constexpr (std::is_same_v<T, input::KnobSchedule>)
                board.set_knob_schedule(v.points);
            else if constexpr (std::is_same_v<T, input::Press>)
                board.add_button_press(v.press);
            else if constexpr (std::is_same_v<T, input::Release>)
                board.release_button(v.at, v.bounces);
            else if constexpr (std::is_same_v<T, input::SerialChar>)
                board.send_serial(v.data, v.at, v.usart);
            else if constexpr (std::is_same_v<T, input::SerialText>)
                board.send_serial_text(v.text, v.at, v.usart);
            else if constexpr (std::is_same_v<T, input::Inject>)
                board.inject(v.fault);
            else
                board.reset();
        },
        in);
}

ReplayRecorder::ReplayRecorder(Board& board, std::string image_sha256, ReplaySetup setup) : board_(board) {
    record_.image_sha256 = std::move(image_sha256);
    record_.setup = setup;
    // The board keeps its callbacks as long as it lives; this one writes into the recorder while
    // it is there.
    board.on_input([this, alive = std::weak_ptr<bool>(alive_)](Picoseconds t, const BoardInput& in) {
        if (alive.expired() || !inputs_) return;
        record_.entries.push_back({t, in, 0});
    });
}

void ReplayRecorder::page_command(Picoseconds at, std::string json) {
    record_.entries.push_back({at, PageCommand{std::move(json)}, 0});
}

void ReplayRecorder::note(Picoseconds at, BoardInput input) { record_.entries.push_back({at, std::move(input), 0}); }

Picoseconds ReplayRecorder::board_time() const {
    return saturating_add(board_.time_before_reset(), board_.machine().now());
}

ReplayRecord ReplayRecorder::finish(Picoseconds end) const {
    ReplayRecord r = record_;
    r.end = end;
    r.setup.semihosting = board_.machine().semihosting() != nullptr;
    r.setup.rtt = board_.machine().rtt() != nullptr;
    r.stopped = board_.machine().locked_up() || board_.machine().firmware_exit().has_value();
    return r;
}

}  // namespace lumidrift::sim
