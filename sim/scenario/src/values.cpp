#include "lumidrift/sim/scenario/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim::scenario {

namespace {

// from_chars stops at the first character it cannot use, so the end pointer has to reach the end
// of the text: "1.5x" is refused. It also reads "inf" and "nan", which isfinite turns away; the
// callers' range checks rely on that, since a NaN would get past a test such as *v < 0.
std::optional<double> parse_real(std::string_view s) {
    s = trim_blanks(s);
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Four significant digits: 33.3333 gives "33.33", and from 10000 up an exponent appears, so 12346
// gives "1.235e+04".
std::string real_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// The two-character operators stand before "<" and ">" because parse_comparison takes the first
// entry the text starts with. With "<" first, "<=5" would leave "=5", which is no integer.
constexpr std::pair<std::string_view, Comparison::Op> kOps[] = {
    {"==", Comparison::Op::Eq}, {"!=", Comparison::Op::Ne}, {"<=", Comparison::Op::Le},
    {">=", Comparison::Op::Ge}, {"<", Comparison::Op::Lt},  {">", Comparison::Op::Gt},
};

struct LabelledPin {
    std::string_view label;
    BoardPin pin;
};
constexpr LabelledPin kLabels[] = {
    {kLd2.label, kLd2.pin},           {kButton.label, kButton.pin}, {kSerialTx.label, kSerialTx.pin},
    {kSerialRx.label, kSerialRx.pin}, {kKnob.label, kKnob.pin},
};

constexpr std::pair<std::string_view, unsigned> kExceptions[] = {
    {"NMI", exc::kNmi},
    {"HardFault", exc::kHardFault},
    {"MemManage", exc::kMemManage},
    {"BusFault", exc::kBusFault},
    {"UsageFault", exc::kUsageFault},
    {"SVCall", exc::kSvCall},
    {"DebugMonitor", exc::kDebugMonitor},
    {"PendSV", exc::kPendSv},
    {"SysTick", exc::kSysTick},
};

}  // namespace

// Works in integers, so no picosecond is rounded away. The remainder is padded to nine digits
// before its trailing zeros go: 1,000,250,000 ps leaves 250000, padded to "000250000", cut to
// "00025", giving "1.00025ms". A whole number of milliseconds loses the point as well, and 0 gives
// "0ms".
std::string format_board_time(Picoseconds t) {
    std::string frac = std::to_string(t % kPsPerMs);
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return std::to_string(t / kPsPerMs) + (frac.empty() ? "" : "." + frac) + "ms";
}

// Takes decimal, 0x and 0b numbers with an optional minus in front of the prefix: "-0x10" is -16
// and "0b101" is 5. A plus sign, or a blank after the minus, is refused.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    text = trim_blanks(text);
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    // The size test asks for at least one character after the prefix; a bare "0x" stays decimal
    // and fails at the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) base = 2;
    if (base != 10) text.remove_prefix(2);
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // The magnitude is capped at 2^62, so neither the cast to a signed type nor the negation below
    // can overflow.
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || v > (std::uint64_t{1} << 62))
        return std::nullopt;
    const auto s = static_cast<std::int64_t>(v);
    return negative ? -s : s;
}

bool Comparison::holds(std::int64_t seen) const {
    switch (op) {
        case Op::Eq:
            return seen == value;
        case Op::Ne:
            return seen != value;
        case Op::Lt:
            return seen < value;
        case Op::Le:
            return seen <= value;
        case Op::Gt:
            return seen > value;
        case Op::Ge:
            return seen >= value;
    }
    return false;
}

// parse_comparison can read this form back while the value is within parse_integer's range,
// because the blank after the operator is trimmed there.
std::string Comparison::text() const {
    for (auto [s, o] : kOps)
        if (o == op) return std::string(s) + " " + std::to_string(value);
    return std::to_string(value);
}

// Without an operator the Comparison keeps its default op and the whole text is the number. ">=
// 0x10" loses two characters, and the rest parses as 16.
std::optional<Comparison> parse_comparison(std::string_view text) {
    text = trim_blanks(text);
    Comparison c;
    for (auto [s, o] : kOps) {
        if (text.starts_with(s)) {
            c.op = o;
            text.remove_prefix(s.size());
            break;
        }
    }
    const auto v = parse_integer(text);
    if (!v) return std::nullopt;
    c.value = *v;
    return c;
}

std::string Duty::text() const { return percent ? real_text(value) + "%" : real_text(value) + " counts"; }

// "37.5%" is a percentage and has to lie in 0-100; "37.5" is a number of counts, for which no
// upper limit is checked here.
std::optional<Duty> parse_duty(std::string_view text) {
    text = trim_blanks(text);
    Duty d;
    d.percent = text.ends_with('%');
    if (d.percent) text.remove_suffix(1);
    const auto v = parse_real(text);
    if (!v || *v < 0 || (d.percent && *v > 100)) return std::nullopt;
    d.value = *v;
    return d;
}

std::optional<double> parse_frequency(std::string_view text) {
    text = trim_blanks(text);
    double scale = 1;
    // "Hz" has to come last, since "MHz" and "kHz" end with it too: tried first, it would leave
    // "20k" of "20kHz". A number without a unit is taken as hertz.
    for (auto [unit, s] : {std::pair{"MHz", 1e6}, std::pair{"kHz", 1e3}, std::pair{"Hz", 1.0}}) {
        if (text.ends_with(unit)) {
            scale = s;
            text.remove_suffix(std::string_view(unit).size());
            break;
        }
    }
    const auto v = parse_real(text);
    if (!v || *v <= 0) return std::nullopt;
    return *v * scale;
}

std::string format_frequency(double hz) {
    char buf[32];
    if (hz >= 1e6)
        std::snprintf(buf, sizeof buf, "%.6gMHz", hz / 1e6);
    else if (hz >= 1e3)
        std::snprintf(buf, sizeof buf, "%.6gkHz", hz / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.6gHz", hz);
    return buf;
}

// A percentage is stored as a fraction, "5%" as 0.05; anything else is an absolute tolerance in
// hertz.
std::optional<Tolerance> parse_tolerance(std::string_view text) {
    text = trim_blanks(text);
    Tolerance t;
    if (text.ends_with('%')) {
        text.remove_suffix(1);
        const auto v = parse_real(text);
        if (!v || *v < 0) return std::nullopt;
        t.value = *v / 100;
        return t;
    }
    t.relative = false;
    const auto v = parse_frequency(text);
    // parse_frequency refuses zero, yet an exact match is a valid tolerance, so these two
    // spellings are let through here.
    if (!v) return text == "0" || text == "0Hz" ? std::optional<Tolerance>(Tolerance{false, 0}) : std::nullopt;
    t.value = *v;
    return t;
}

// Accepts an LED name, a board label or a port pin such as "PC13". The second member of the result
// is the LED's index, or -1 for a pin that drives none of kLedPins.
std::optional<NamedPin> parse_pin(std::string_view text) {
    text = trim_blanks(text);
    if (text.size() == 4 && text.starts_with("led") && text[3] >= '0' && text[3] <= '4') {
        const int led = text[3] - '0';
        return NamedPin{kLedPins[static_cast<unsigned>(led)], led};
    }
    for (const auto& l : kLabels)
        if (text == l.label) return NamedPin{l.pin, -1};
    if (text.size() >= 3 && text.size() <= 4 && text[0] == 'P' && text[1] >= 'A' && text[1] <= 'D') {
        const auto n = parse_integer(text.substr(2));
        // parse_integer alone would also take blanks and a sign, so "PA-0" would pass as pin 0;
        // the digit test stops that.
        if (n && *n >= 0 && *n <= 15 && text.substr(2).find_first_not_of("0123456789") == std::string_view::npos) {
            const BoardPin p{text[1], static_cast<unsigned>(*n)};
            // Looks the pin up so that an LED named by its port pin gives the same result as its
            // "ledN" name.
            for (unsigned i = 0; i < kLedPins.size(); ++i)
                if (kLedPins[i] == p) return NamedPin{p, static_cast<int>(i)};
            return NamedPin{p, -1};
        }
    }
    return std::nullopt;
}

std::optional<bool> parse_level(std::string_view text) {
    text = trim_blanks(text);
    if (text == "1" || text == "high" || text == "true") return true;
    if (text == "0" || text == "low" || text == "false") return false;
    return std::nullopt;
}

// "irq5" counts from the first external interrupt and is converted by exc::irq, while a plain "5"
// is already an exception number. Names must match in case.
std::optional<unsigned> parse_exception(std::string_view text) {
    text = trim_blanks(text);
    for (auto [name, n] : kExceptions)
        if (text == name) return n;
    if (text.starts_with("irq")) {
        const auto n = parse_integer(text.substr(3));
        if (n && *n >= 0 && *n < kIrqCount) return exc::irq(static_cast<unsigned>(*n));
        return std::nullopt;
    }
    const auto n = parse_integer(text);
    if (n && *n >= 1 && *n < exc::kIrq0 + kIrqCount) return static_cast<unsigned>(*n);
    return std::nullopt;
}

}  // namespace lumidrift::sim::scenario
