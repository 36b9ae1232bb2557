#include "lumidrift/sim/board/stimulus.hpp"

#include <charconv>
#include <cmath>

namespace lumidrift::sim {

std::uint16_t volts_to_sample(double volts) {
    // The negated test also catches NaN, which `volts <= 0` would let through to the rounding.
    if (!(volts > 0)) return 0;
    if (volts >= kKnobVolts) return kKnobMax;
    // Rounds to the nearest step: 1.65 V of 3.3 V is 0.5 * 4095 = 2047.5, which becomes 2048.
    return static_cast<std::uint16_t>(std::lround(volts / kKnobVolts * kKnobMax));
}

double sample_to_volts(std::uint16_t sample) { return kKnobVolts * sample / kKnobMax; }

Expected<std::uint16_t> parse_knob_value(std::string_view text) {
    text = trim_blanks(text);
    if (!text.empty() && (text.back() == 'V' || text.back() == 'v')) {
        const auto volts = parse_decimal(text.substr(0, text.size() - 1));
        if (!volts) return Error{"bad voltage " + quoted_text(text) + ": write a number of volts such as 1.65V"};
        const double v = *volts;
        if (v > kKnobVolts)
            return Error{"voltage " + quoted_text(text) + " is outside 0-3.3 V, the range of the potentiometer"};
        return volts_to_sample(v);
    }
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size())
        return Error{"bad sample " + quoted_text(text) + ": write a whole number 0-4095 or a voltage such as 1.65V"};
    if (ec == std::errc::result_out_of_range || value > kKnobMax)
        return Error{"sample " + quoted_text(text) + " is outside 0-4095, the range of the 12-bit converter"};
    return static_cast<std::uint16_t>(value);
}

Expected<std::vector<KnobPoint>> parse_knob_schedule(std::string_view text) {
    std::vector<KnobPoint> out;
    unsigned line_no = 0;
    std::size_t pos = 0;
    std::size_t last_line = 0;
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) pos = kByteOrderMark.size();
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++line_no;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim_blanks(line);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(line_no) + ": ";
        const auto sp = line.find_first_of(" \t");
        if (sp == std::string_view::npos)
            return Error{where + "expected 'TIME SAMPLE' such as '10ms 2048', got " + quoted_text(line)};
        const std::string_view time_text = line.substr(0, sp), value_text = trim_blanks(line.substr(sp));
        if (value_text.find_first_of(" \t") != std::string_view::npos)
            return Error{where + "expected 'TIME SAMPLE' such as '10ms 2048', got " + quoted_text(line)};
        const auto t = parse_board_time(time_text);
        if (!t) return Error{where + t.error()};
        const auto v = parse_knob_value(value_text);
        if (!v) return Error{where + v.error()};
        if (!out.empty() && *t < out.back().time)
            return Error{where + "time " + quoted_text(time_text) + " goes back before " +
                         format_time(out.back().time) + " of line " + std::to_string(last_line) +
                         "; list the samples in time order"};
        out.push_back({*t, *v});
        last_line = line_no;
    }
    return out;
}

Expected<std::vector<ButtonPress>> parse_button_times(std::string_view text) {
    std::vector<ButtonPress> out;
    unsigned item_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = text.find_first_not_of(", \t\r\n", pos);
        if (b == std::string_view::npos) break;
        auto e = text.find_first_of(", \t\r\n", b);
        if (e == std::string_view::npos) e = text.size();
        const std::string_view item = text.substr(b, e - b);
        pos = e;
        ++item_no;
        const std::string where = "item " + std::to_string(item_no) + " (" + quoted_text(item) + "): ";
        std::string_view times = item;
        unsigned bounces = 0;
        if (const auto slash = item.find('/'); slash != std::string_view::npos) {
            const std::string_view n = item.substr(slash + 1);
            const auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), bounces);
            if (n.empty() || ec != std::errc{} || p != n.data() + n.size() || bounces > kMaxBounces)
                return Error{where + "bad bounce count after '/': write a whole number 0-" +
                             std::to_string(kMaxBounces)};
            times = item.substr(0, slash);
        }
        ButtonPress press{};
        press.bounces = bounces;
        const auto dash = times.find('-');
        const auto t0 = parse_time(times.substr(0, dash));
        if (!t0) return Error{where + "bad press time: write a number with ns, us, ms or s, such as 10ms"};
        if (const auto late = parse_board_time(times.substr(0, dash)); !late) return Error{where + late.error()};
        press.press = *t0;
        if (dash == std::string_view::npos) {
            press.release = saturating_add(*t0, kDefaultHold);
        } else {
            const auto t1 = parse_time(times.substr(dash + 1));
            if (!t1) return Error{where + "bad release time: write PRESS-RELEASE such as 10ms-30ms"};
            if (const auto late = parse_board_time(times.substr(dash + 1)); !late) return Error{where + late.error()};
            if (*t1 <= *t0) return Error{where + "the release must come after the press"};
            press.release = *t1;
        }
        if (!out.empty() && press.press <= out.back().release)
            return Error{where + "the press must come after the release of the previous item (" +
                         format_time(out.back().release) + ")"};
        out.push_back(press);
    }
    return out;
}

}  // namespace lumidrift::sim
