#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/scenario/scenario.hpp"
#include "lumidrift/sim/user_text.hpp"

namespace lumidrift::sim::scenario {

std::string SourcePos::text() const { return file + ":" + std::to_string(line) + ":" + std::to_string(column); }

namespace {

// The kinds a scenario can name, in the order the error message lists them. A kind that is not in
// this array is refused as unknown.
constexpr Diagnostic::Kind kDiagnosticKinds[] = {Diagnostic::Kind::FirmwareError, Diagnostic::Kind::NotModelled,
                                                 Diagnostic::Kind::Info, Diagnostic::Kind::FaultTaken,
                                                 Diagnostic::Kind::Lockup};

// Carries a finished message, position included, from Reader::fail to parse_scenario, which is
// where it is caught. Code that runs a Reader outside that function has to catch it itself.
struct ParseError {
    std::string message;
};

std::string join(std::initializer_list<std::string_view> words) {
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out += ", ";
        out += w;
    }
    return out;
}

class Reader {
public:
    explicit Reader(const std::string& file) : file_(file) {}

    SourcePos pos(const YAML::Node& n) const {
        const YAML::Mark m = n.Mark();
        if (m.is_null()) return {file_, 0, 0};
        return {file_, static_cast<unsigned>(m.line + 1), static_cast<unsigned>(m.column + 1)};
    }
    SourcePos pos(const YAML::Mark& m) const {
        return {file_, static_cast<unsigned>(m.line + 1), static_cast<unsigned>(m.column + 1)};
    }

    // Being noreturn lets callers dereference an optional straight after the check that calls
    // this, and lets diagnostic_kind end without a return.
    [[noreturn]] void fail(const YAML::Node& at, const std::string& message) const {
        throw ParseError{pos(at).text() + ": " + message};
    }

    // Wording for the "found ..." part of messages. The scalar case comes last because the other
    // kinds of node have no text of their own to quote.
    static std::string kind_of(const YAML::Node& n) {
        if (n.IsMap()) return "a mapping";
        if (n.IsSequence()) return "a list";
        if (n.IsNull()) return "nothing";
        return "'" + n.Scalar() + "'";
    }

    // Returns the text as it stands in the YAML, without any conversion to a number or bool, so
    // the value parsers see what the user wrote. A key with nothing after it is a null node, not
    // an empty scalar, and is refused here with "found nothing".
    std::string scalar(const YAML::Node& n, std::string_view what) const {
        if (!n.IsScalar()) fail(n, "expected " + std::string(what) + ", found " + kind_of(n));
        return n.Scalar();
    }

    // A time within the latest board time the simulator runs to, as everywhere else.
    Picoseconds time(const YAML::Node& n, std::string_view what = "a time") const {
        const auto t = parse_time(scalar(n, what));
        if (!t)
            fail(n, "'" + n.Scalar() + "' is not " + std::string(what) +
                        "; write a number and a unit (ns, us, ms, s), e.g. 10ms");
        if (*t > kMaxBoardTime)
            fail(n, "'" + n.Scalar() + "' is longer than " + std::string(kMaxBoardTimeText) +
                        ", the latest board time the simulator runs to; give a shorter time");
        return *t;
    }

    // A mapping's keys once each: YAML readers differ on which of two equal keys wins, so a
    // file that gives one twice says nothing for sure.
    void check_unique_keys(const YAML::Node& map) const {
        std::map<std::string, unsigned> seen;
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!it->first.IsScalar()) continue;
            const std::string& key = it->first.Scalar();
            const unsigned line = pos(it->first).line;
            if (const auto [at, fresh] = seen.emplace(key, line); !fresh)
                fail(it->first, "'" + key + "' is given twice (first on line " + std::to_string(at->second) +
                                    "); give each key once");
        }
    }

    // Both bounds are inclusive, and text that is no integer gets the same message as one out of
    // range. The bounds and the result are 64 bits wide, so 0xFFFFFFFF stays positive, and callers
    // can narrow the result without loss as long as their bounds fit the target type.
    std::int64_t integer(const YAML::Node& n, std::string_view what, std::int64_t lo, std::int64_t hi) const {
        const auto v = parse_integer(scalar(n, what));
        if (!v || *v < lo || *v > hi)
            fail(n, "'" + n.Scalar() + "' is not " + std::string(what) + "; expected a whole number " +
                        std::to_string(lo) + "-" + std::to_string(hi));
        return *v;
    }

    // The message asks for quotes because plain YAML reads a leading '>' as the start of a block
    // scalar and a leading '!' as a tag, so the comparison would not arrive as text.
    Comparison comparison(const YAML::Node& n) const {
        const auto c = parse_comparison(scalar(n, "a value"));
        if (!c)
            fail(n, "'" + n.Scalar() +
                        "' is not a value; expected a whole number, or a comparison in quotes such as \">= 100\"");
        return *c;
    }

    // The name is kept as written beside the resolved pin, so a label such as "led0" is still at
    // hand after the port and number are known.
    PinRef pin(const YAML::Node& n) const {
        const std::string s = scalar(n, "a pin");
        const auto p = parse_pin(s);
        if (!p) fail(n, "unknown pin '" + s + "'; expected " + std::string(kPinNames));
        return {p->pin, s, p->led};
    }

    OutputChannel channel(const YAML::Node& n) const {
        static constexpr unsigned kItmPorts = 32, kRttBuffers = 16;
        const std::string s = scalar(n, "a channel");
        OutputChannel c;
        c.label = s;
        if (s == "serial") return c;
        if (s == "semihosting") {
            c.kind = OutputChannel::Kind::Semihosting;
            return c;
        }
        const auto colon = s.find(':');
        const std::string kind = s.substr(0, colon);
        if (colon != std::string::npos && (kind == "itm" || kind == "rtt")) {
            const unsigned count = kind == "itm" ? kItmPorts : kRttBuffers;
            if (const auto i = parse_whole(std::string_view(s).substr(colon + 1), count - 1)) {
                c.kind = kind == "itm" ? OutputChannel::Kind::Itm : OutputChannel::Kind::Rtt;
                c.index = static_cast<unsigned>(*i);
                return c;
            }
        }
        fail(n, "unknown channel '" + s + "'; expected serial, semihosting, itm:0-31 or rtt:0-15");
    }

    bool level(const YAML::Node& n) const {
        const auto l = parse_level(scalar(n, "a level"));
        if (!l) fail(n, "'" + n.Scalar() + "' is not a level; expected 0 or 1 (or low, high)");
        return *l;
    }

    // The value of a step's action key as a mapping whose keys are all in `allowed`; `required` must
    // be present. A null value gives an empty mapping when nothing is required.
    using Keys = std::initializer_list<std::string_view>;
    std::map<std::string, YAML::Node> options(const YAML::Node& n, std::string_view step, Keys allowed,
                                              Keys required = {}) const {
        std::map<std::string, YAML::Node> out;
        if (n.IsNull() && required.size() == 0) return out;
        if (!n.IsMap())
            fail(n, "expected the settings of " + std::string(step) + " (" + join(allowed) + "), found " + kind_of(n));
        check_unique_keys(n);
        for (auto it = n.begin(); it != n.end(); ++it) {
            const std::string key = scalar(it->first, "a key");
            bool known = false;
            for (auto a : allowed) known |= key == a;
            if (!known)
                fail(it->first, "unknown key '" + key + "' in " + std::string(step) + "; expected " + join(allowed));
            out.emplace(key, it->second);
        }
        for (auto r : required)
            if (!out.count(std::string(r))) fail(n, std::string(step) + " needs '" + std::string(r) + "'");
        return out;
    }

    // An absent key gives nullopt, not 0, so that "no timeout given" stays distinct from a timeout
    // of zero.
    std::optional<Picoseconds> optional_time(const std::map<std::string, YAML::Node>& o, const std::string& key) const {
        if (auto it = o.find(key); it != o.end()) return time(it->second);
        return std::nullopt;
    }

    std::uint16_t knob(const YAML::Node& n, std::string_view step) const {
        if (n.IsScalar()) {
            const auto k = parse_knob_value(n.Scalar());
            if (!k) fail(n, k.error());
            return *k;
        }
        auto o = options(n, step, {"part", "position", "sample", "voltage"});
        if (auto it = o.find("part"); it != o.end() && scalar(it->second, "a part") != "knob")
            fail(it->second, "unknown part '" + it->second.Scalar() + "'; the board's control is the knob");
        const int given = static_cast<int>(o.count("position") + o.count("sample") + o.count("voltage"));
        if (given != 1)
            fail(n, std::string(step) + " needs exactly one of position (0.0-1.0), sample (0-4095), voltage (0-3.3)");
        if (auto it = o.find("sample"); it != o.end())
            return static_cast<std::uint16_t>(integer(it->second, "a sample", 0, kKnobMax));
        if (auto it = o.find("voltage"); it != o.end()) {
            // In volts with or without the unit, "1.65V" as every other knob input takes it.
            std::string s(trim_blanks(scalar(it->second, "a voltage")));
            if (!s.empty() && s.back() != 'V' && s.back() != 'v') s += 'V';
            const auto k = parse_knob_value(s);
            if (!k) fail(it->second, "'" + it->second.Scalar() + "' is not a voltage; expected 0-3.3, e.g. 1.65V");
            return *k;
        }
        const YAML::Node& v = o.at("position");
        const std::string s = scalar(v, "a number");
        const auto x = parse_decimal(s);
        if (!x || *x > 1.0) fail(v, "'" + s + "' is not a position; expected 0.0-1.0");
        return static_cast<std::uint16_t>(std::lround(*x * kKnobMax));
    }

    Step step(const YAML::Node& item) const {
        if (!item.IsMap()) fail(item, "expected a step (a mapping such as 'delay: 10ms'), found " + kind_of(item));
        check_unique_keys(item);
        Step s;
        s.pos = pos(item);
        std::optional<YAML::Node> action;  // a copy: the iterator hands out temporaries
        for (auto it = item.begin(); it != item.end(); ++it) {
            const std::string key = scalar(it->first, "a key");
            if (key == "name") {
                s.group = scalar(it->second, "a group name");
                continue;
            }
            if (!parsers().count(key)) fail(it->first, "unknown step '" + key + "'; expected one of " + step_names());
            if (action) fail(it->first, "one action per step: '" + s.keyword + "' and '" + key + "' are both here");
            s.keyword = key;
            s.action_pos = pos(it->first);
            action = it->second;
        }
        if (!action) fail(item, "a step needs an action; expected one of " + step_names());
        s.action = parsers().at(s.keyword)(*this, *action, s.keyword);
        return s;
    }

    using Parser = std::function<Action(const Reader&, const YAML::Node&, const std::string&)>;
    // Only declared here; the definition follows pass_term, which the expect-pass entry calls.
    static const std::map<std::string, Parser>& parsers();
    // The names come from the table, so a new entry shows up in the error messages by itself. The
    // map is sorted, hence the list is alphabetical.
    static std::string step_names() {
        std::string out;
        for (auto& [k, p] : parsers()) out += (out.empty() ? "" : ", ") + k;
        return out;
    }

    Scenario scenario(const YAML::Node& root) const {
        if (!root.IsMap())
            fail(root, "expected a scenario (a mapping with name, version, timeout and steps), found " + kind_of(root));
        const auto o = options(root, "a scenario", {"name", "version", "description", "timeout", "board", "steps"},
                               {"name", "version", "timeout", "steps"});
        Scenario sc;
        sc.file = file_;
        const YAML::Node& version = o.at("version");
        if (integer(version, "a version", 0, 1 << 30) != kVersion)
            fail(version, "version " + version.Scalar() + " is not supported; this simulator reads version 1");
        sc.name = scalar(o.at("name"), "a name");
        if (auto it = o.find("description"); it != o.end()) sc.description = scalar(it->second, "a description");
        sc.timeout = time(o.at("timeout"), "the scenario's timeout");
        if (sc.timeout == 0) fail(o.at("timeout"), "the scenario's timeout must be longer than 0");
        if (auto it = o.find("board"); it != o.end()) {
            const auto b = options(it->second, "board", {"knob", "faults", "bounce-interval"});
            if (auto k = b.find("knob"); k != b.end()) sc.knob = knob(k->second, "the knob");
            if (auto f = b.find("faults"); f != b.end()) {
                if (!f->second.IsSequence())
                    fail(f->second, "expected a list of faults (" + std::string(kFaultNames) + ")");
                for (const auto& n : f->second) sc.faults.push_back(fault(n));
            }
            if (auto d = b.find("bounce-interval"); d != b.end()) sc.bounce_interval = time(d->second);
        }
        const YAML::Node& steps = o.at("steps");
        if (!steps.IsSequence()) fail(steps, "expected a list of steps, found " + kind_of(steps));
        for (const auto& item : steps) sc.steps.push_back(step(item));
        check_button_order(sc.steps);
        return sc;
    }

    // The button is one contact: a press holds it until the next release, and a click or press
    // while it is held would press what is pressed already.
    void check_button_order(const std::vector<Step>& steps) const {
        const Step* held = nullptr;
        for (const Step& s : steps) {
            const auto* b = std::get_if<Button>(&s.action);
            if (!b) continue;
            const std::string where = s.action_pos.text() + ": ";
            if (b->action == Button::Action::Release) {
                if (!held) throw ParseError{where + "release without a press before it; add a press step first"};
                held = nullptr;
            } else if (held) {
                throw ParseError{where + s.keyword + " while the button is still held by the press on line " +
                                 std::to_string(held->action_pos.line) + "; release it first"};
            } else if (b->action == Button::Action::Press) {
                held = &s;
            }
        }
    }

    // Shared by the board's fault list and the inject-fault step, so both accept the same names.
    Fault fault(const YAML::Node& n) const {
        const std::string s = scalar(n, "a fault");
        const auto f = parse_fault(s);
        if (!f) fail(n, "unknown fault '" + s + "'; expected " + std::string(kFaultNames));
        return *f;
    }

    // Compares with the JSON name of each kind after changing underscores to hyphens, so a name
    // like a_b is written a-b in a scenario. The names passed over are collected on the way; when
    // nothing matches, the list is complete for the message.
    Diagnostic::Kind diagnostic_kind(const YAML::Node& n) const {
        const std::string s = scalar(n, "a diagnostic kind");
        std::string names;
        for (Diagnostic::Kind k : kDiagnosticKinds) {
            std::string name(json_name(k));
            std::replace(name.begin(), name.end(), '_', '-');
            if (s == name) return k;
            names += (names.empty() ? "" : ", ") + name;
        }
        fail(n, "unknown diagnostic kind '" + s + "'; expected " + names);
    }

    unsigned exception(const YAML::Node& n) const {
        const std::string s = scalar(n, "an exception");
        const auto e = parse_exception(s);
        if (!e) fail(n, "unknown exception '" + s + "'; expected " + std::string(kExceptionNames));
        return *e;
    }

private:
    std::string file_;
};

// Keys of a pass: "led0".."led4", "sample", "ledA + ledB", "ledA - ledB".
std::optional<PassTerm> pass_term(std::string_view key) {
    // Maps an operand to its index: 0-4 for the LEDs, kPassSample (5) for the sample, -1 for
    // anything else. The length test keeps out names such as "led12".
    auto operand = [](std::string_view s) -> int {
        s = trim_blanks(s);
        if (s == "sample") return kPassSample;
        if (s.size() == 4 && s.starts_with("led") && s[3] >= '0' && s[3] <= '4') return s[3] - '0';
        return -1;
    };
    PassTerm t;
    t.text = std::string(key);
    // Splits at the first sign. "led0 + led4" gives a = 0, b = 4, sign = 1, and "led3 - sample"
    // gives a = 3, b = 5, sign = -1. A third operand stays in the right-hand part, which then
    // matches no name, and a leading sign leaves the left-hand part empty; both give nullopt.
    const auto op = key.find_first_of("+-");
    if (op == std::string_view::npos) {
        t.a = operand(key);
        // Must return before the check of b below: with a single operand b keeps its -1, which
        // there would count as a bad operand.
        return t.a < 0 ? std::nullopt : std::optional<PassTerm>(t);
    }
    t.a = operand(key.substr(0, op));
    t.b = operand(key.substr(op + 1));
    t.sign = key[op] == '+' ? 1 : -1;
    if (t.a < 0 || t.b < 0) return std::nullopt;
    return t;
}

const std::map<std::string, Reader::Parser>& Reader::parsers() {
    using N = const YAML::Node&;
    using S = const std::string&;
    static const std::map<std::string, Parser> table = {
        {"delay", [](const Reader& r, N n, S) -> Action { return Delay{r.time(n, "a delay")}; }},
        {"set-control",
         [](const Reader& r, N n, S k) -> Action {
             if (!n.IsMap()) r.fail(n, "expected 'part: knob' and one of position, sample, voltage");
             return SetKnob{r.knob(n, k)};
         }},
        {"press",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"bounce"});
             Button b{Button::Action::Press};
             if (o.count("bounce"))
                 b.bounces = static_cast<unsigned>(r.integer(o.at("bounce"), "a bounce count", 0, 100));
             return b;
         }},
        {"release",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"bounce"});
             Button b{Button::Action::Release};
             if (o.count("bounce"))
                 b.bounces = static_cast<unsigned>(r.integer(o.at("bounce"), "a bounce count", 0, 100));
             return b;
         }},
        {"click",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"bounce", "hold"});
             Button b{Button::Action::Click};
             if (o.count("bounce"))
                 b.bounces = static_cast<unsigned>(r.integer(o.at("bounce"), "a bounce count", 0, 100));
             if (o.count("hold")) b.hold = r.time(o.at("hold"));
             return b;
         }},
        {"wait-pin",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"pin", "value", "timeout"}, {"pin", "value"});
             return WaitPin{r.pin(o.at("pin")), r.level(o.at("value")), r.optional_time(o, "timeout")};
         }},
        {"expect-pin",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"pin", "value"}, {"pin", "value"});
             return ExpectPin{r.pin(o.at("pin")), r.level(o.at("value"))};
         }},
        {"wait-serial",
         [](const Reader& r, N n, S k) -> Action {
             if (n.IsScalar()) return WaitSerial{n.Scalar(), std::nullopt};
             const auto o = r.options(n, k, {"text", "timeout"}, {"text"});
             return WaitSerial{r.scalar(o.at("text"), "a text"), r.optional_time(o, "timeout")};
         }},
        {"write-serial",
         [](const Reader& r, N n, S k) -> Action {
             if (n.IsScalar()) return WriteSerial{n.Scalar()};
             const auto o = r.options(n, k, {"text"}, {"text"});
             return WriteSerial{r.scalar(o.at("text"), "a text")};
         }},
        {"i2c-transfer",
         [](const Reader& r, N n, S k) -> Action {
             constexpr unsigned kMostBytes = 256;
             const auto o = r.options(n, k, {"address", "write", "read", "expect", "timeout"}, {"address"});
             I2cTransfer t;
             t.address = static_cast<std::uint8_t>(r.integer(o.at("address"), "a 7-bit address", 0, 0x7F));
             const auto bytes = [&r](N list, std::string_view what) {
                 if (!list.IsSequence() || list.size() == 0 || list.size() > kMostBytes)
                     r.fail(list, "expected " + std::string(what) + ": a list of 1 to 256 bytes, e.g. [0x10, 2]");
                 std::vector<std::uint8_t> out;
                 for (const auto& b : list) out.push_back(static_cast<std::uint8_t>(r.integer(b, "a byte", 0, 0xFF)));
                 return out;
             };
             if (o.count("write")) t.write = bytes(o.at("write"), "the bytes to write");
             if (o.count("expect")) t.expect = bytes(o.at("expect"), "the bytes expected");
             if (o.count("read"))
                 t.read = static_cast<unsigned>(r.integer(o.at("read"), "a number of bytes", 1, kMostBytes));
             else if (t.expect)
                 t.read = static_cast<unsigned>(t.expect->size());
             if (t.expect && t.expect->size() != t.read)
                 r.fail(o.at("expect"), "expect lists " + std::to_string(t.expect->size()) +
                                            " bytes but read asks for " + std::to_string(t.read) +
                                            "; give as many as are read");
             if (t.write.empty() && t.read == 0)
                 r.fail(n, "an i2c-transfer needs bytes to write, to read, or both (write, read, expect)");
             t.timeout = r.optional_time(o, "timeout");
             return t;
         }},
        {"wait-output",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"channel", "text", "timeout"}, {"channel", "text"});
             return WaitOutput{r.channel(o.at("channel")), r.scalar(o.at("text"), "a text"),
                               r.optional_time(o, "timeout")};
         }},
        {"expect-output",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"channel", "text"}, {"channel", "text"});
             return ExpectOutput{r.channel(o.at("channel")), r.scalar(o.at("text"), "a text")};
         }},
        {"expect-duty",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"pin", "value", "tolerance", "window"}, {"pin", "value"});
             ExpectDuty d;
             d.pin = r.pin(o.at("pin"));
             auto duty = [&](N v) {
                 const auto x = parse_duty(r.scalar(v, "a duty"));
                 if (!x)
                     r.fail(v,
                            "'" + v.Scalar() +
                                "' is not a duty; expected a percentage such as 24.6% or a compare count such as 63");
                 return *x;
             };
             d.value = duty(o.at("value"));
             if (o.count("tolerance")) {
                 d.tolerance = duty(o.at("tolerance"));
                 if (d.tolerance->percent != d.value.percent)
                     r.fail(o.at("tolerance"), "give the tolerance in the value's unit (" +
                                                   std::string(d.value.percent ? "%" : "counts") + ")");
             }
             d.window = r.optional_time(o, "window");
             if (d.window && *d.window == 0) r.fail(o.at("window"), "a window must be longer than 0");
             return d;
         }},
        {"expect-frequency",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"pin", "value", "tolerance", "window"}, {"pin", "value"});
             ExpectFrequency f;
             f.pin = r.pin(o.at("pin"));
             const auto hz = parse_frequency(r.scalar(o.at("value"), "a frequency"));
             if (!hz)
                 r.fail(o.at("value"), "'" + o.at("value").Scalar() + "' is not a frequency; expected e.g. 31.25kHz");
             f.hz = *hz;
             if (o.count("tolerance")) {
                 const auto t = parse_tolerance(r.scalar(o.at("tolerance"), "a tolerance"));
                 if (!t)
                     r.fail(o.at("tolerance"),
                            "'" + o.at("tolerance").Scalar() + "' is not a tolerance; expected e.g. 0.5% or 10Hz");
                 f.tolerance = *t;
             }
             if (auto w = r.optional_time(o, "window")) f.window = *w;
             if (f.window == 0) r.fail(o.at("window"), "a window must be longer than 0");
             return f;
         }},
        {"wait-pass",
         [](const Reader& r, N n, S k) -> Action {
             if (n.IsScalar())
                 return WaitPass{static_cast<unsigned>(r.integer(n, "a number of passes", 1, 1'000'000)), std::nullopt};
             const auto o = r.options(n, k, {"count", "timeout"});
             WaitPass w;
             if (o.count("count"))
                 w.count = static_cast<unsigned>(r.integer(o.at("count"), "a number of passes", 1, 1'000'000));
             w.timeout = r.optional_time(o, "timeout");
             return w;
         }},
        {"expect-pass",
         [](const Reader& r, N n, S k) -> Action {
             if (!n.IsMap() || n.size() == 0)
                 r.fail(n, "expected values of the last pass, e.g. 'led0: 63' or 'led0 + led4: 255'");
             r.check_unique_keys(n);
             ExpectPass p;
             for (auto it = n.begin(); it != n.end(); ++it) {
                 const std::string key = r.scalar(it->first, "a key");
                 auto t = pass_term(key);
                 if (!t)
                     r.fail(it->first,
                            "unknown value '" + key + "' in " + k +
                                "; expected led0..led4, sample, or a sum or difference such as 'led0 + led4'");
                 t->expected = r.comparison(it->second);
                 p.terms.push_back(*t);
             }
             return p;
         }},
        {"expect-register",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"register", "value", "mask"}, {"register", "value"});
             ExpectRegister e;
             e.pos = r.pos(o.at("register"));
             const std::string name = r.scalar(o.at("register"), "a register");
             const auto d1 = name.find('.');
             const auto d2 = d1 == std::string::npos ? d1 : name.find('.', d1 + 1);
             if (d1 == std::string::npos || d1 == 0 || d1 + 1 == name.size() ||
                 (d2 != std::string::npos && d2 + 1 == name.size()))
                 r.fail(o.at("register"),
                        "'" + name +
                            "' is not a register; expected BLOCK.REGISTER or BLOCK.REGISTER.FIELD, e.g. RCC.CFGR.SWS");
             e.block = name.substr(0, d1);
             e.reg = name.substr(d1 + 1, d2 == std::string::npos ? std::string::npos : d2 - d1 - 1);
             if (d2 != std::string::npos) e.field = name.substr(d2 + 1);
             if (o.count("mask"))
                 e.mask = static_cast<std::uint32_t>(r.integer(o.at("mask"), "a mask", 0, 0xFFFF'FFFF));
             e.expected = r.comparison(o.at("value"));
             return e;
         }},
        {"expect-memory",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"address", "size", "value"}, {"address", "value"});
             ExpectMemory m;
             m.address = static_cast<std::uint32_t>(r.integer(o.at("address"), "an address", 0, 0xFFFF'FFFF));
             if (o.count("size")) {
                 m.size = static_cast<unsigned>(r.integer(o.at("size"), "a size in bytes", 1, 4));
                 if (m.size == 3) r.fail(o.at("size"), "a size is 1, 2 or 4 bytes");
                 m.size_given = true;
             }
             m.expected = r.comparison(o.at("value"));
             return m;
         }},
        {"expect-symbol",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"symbol", "size", "offset", "value"}, {"symbol", "value"});
             ExpectMemory m;
             m.symbol = r.scalar(o.at("symbol"), "a symbol");
             if (o.count("size")) {
                 m.size = static_cast<unsigned>(r.integer(o.at("size"), "a size in bytes", 1, 4));
                 if (m.size == 3) r.fail(o.at("size"), "a size is 1, 2 or 4 bytes");
                 m.size_given = true;
             }
             if (o.count("offset"))
                 m.offset = static_cast<std::uint32_t>(r.integer(o.at("offset"), "an offset", 0, 0xFFFF));
             m.expected = r.comparison(o.at("value"));
             return m;
         }},
        {"wait-symbol",
         [](const Reader& r, N n, S k) -> Action {
             if (n.IsScalar()) return WaitSymbol{n.Scalar(), std::nullopt};
             const auto o = r.options(n, k, {"symbol", "timeout"}, {"symbol"});
             return WaitSymbol{r.scalar(o.at("symbol"), "a symbol"), r.optional_time(o, "timeout")};
         }},
        {"expect-no-diagnostics",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"kind", "block"});
             ExpectDiagnostics d;
             if (o.count("kind")) d.kind = r.diagnostic_kind(o.at("kind"));
             if (o.count("block")) d.block = r.scalar(o.at("block"), "a block name");
             return d;
         }},
        {"expect-diagnostic",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"kind", "block", "contains"});
             ExpectDiagnostics d;
             d.none = false;
             if (o.count("kind")) d.kind = r.diagnostic_kind(o.at("kind"));
             if (o.count("block")) d.block = r.scalar(o.at("block"), "a block name");
             if (o.count("contains")) d.contains = r.scalar(o.at("contains"), "a text");
             return d;
         }},
        {"expect-fault",
         [](const Reader& r, N n, S k) -> Action {
             ExpectFault f;
             YAML::Node e = n;
             if (n.IsMap()) {
                 const auto o = r.options(n, k, {"exception"});
                 if (!o.count("exception")) return f;
                 e = o.at("exception");
             }
             if (e.IsNull()) return f;
             f.exception = r.exception(e);
             return f;
         }},
        {"expect-lockup",
         [](const Reader& r, N n, S k) -> Action {
             r.options(n, k, {});
             return ExpectLockup{};
         }},
        {"expect-exception-count",
         [](const Reader& r, N n, S k) -> Action {
             const auto o = r.options(n, k, {"exception", "value"}, {"exception", "value"});
             ExpectExceptionCount c;
             c.exception = r.exception(o.at("exception"));
             c.label = o.at("exception").Scalar();
             c.expected = r.comparison(o.at("value"));
             return c;
         }},
        {"inject-fault", [](const Reader& r, N n, S) -> Action { return InjectFault{r.fault(n)}; }},
        {"snapshot",
         [](const Reader& r, N n, S k) -> Action {
             if (n.IsScalar()) return Snapshot{n.Scalar()};
             const auto o = r.options(n, k, {"file"}, {"file"});
             return Snapshot{r.scalar(o.at("file"), "a file name")};
         }},
    };
    return table;
}

}  // namespace

Expected<Scenario> parse_scenario(std::string_view text, const std::string& file) {
    // The reader throws a ParseError from however deep in the file it found the fault; it ends here.
    try {
        // One document: what follows a second '---' or the end marker '...' would not be read.
        const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
        const Reader reader(file);
        if (docs.size() > 1)
            reader.fail(docs[1],
                        "a second document; a scenario file holds one scenario, so remove what follows "
                        "the '---' or '...' before this line, or put it in a file of its own");
        return reader.scenario(docs.empty() ? YAML::Node() : docs[0]);
    } catch (const ParseError& e) {
        return Error{e.message};
    } catch (const YAML::Exception& e) {
        return Error{file + ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1) +
                     ": not valid YAML: " + e.msg};
    }
}

Expected<Scenario> load_scenario(const std::string& path) {
    const auto text = read_input_file(path, kMaxTextBytes);
    if (!text) return Error{path + ": cannot read the scenario file: " + text.error()};
    return parse_scenario(*text, path);
}

}  // namespace lumidrift::sim::scenario
