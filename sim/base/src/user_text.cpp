#include "lumidrift/sim/user_text.hpp"

#include <charconv>
#include <cmath>

namespace lumidrift::sim {

namespace {

// True for empty text as well, which lets parse_decimal() take ".5" and "5."; callers must rule
// out input with no digits at all.
bool digits(std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

std::string quoted_text(std::string_view s) {
    constexpr std::size_t kLongest = 40;
    if (s.size() <= kLongest) return "'" + std::string(s) + "'";
    return "'" + std::string(s.substr(0, kLongest)) + "...' (" + std::to_string(s.size()) + " characters)";
}

std::optional<double> parse_decimal(std::string_view text) {
    text = trim_blanks(text);
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // from_chars would also accept a minus sign, "inf" or "nan", so this check has to come first.
    if (whole.size() + frac.size() == 0 || !digits(whole) || !digits(frac)) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec != std::errc{} || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<unsigned long long> parse_whole(std::string_view text, unsigned long long max) {
    text = trim_blanks(text);
    unsigned long long v = 0;
    if (text.empty() || !digits(text)) return std::nullopt;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A number too large for the type arrives as an error in ec, and one that merely exceeds max
    // is refused here too; max itself is allowed.
    if (ec != std::errc{} || p != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

Expected<Picoseconds> parse_board_time(std::string_view text) {
    const auto t = parse_time(text);
    if (!t) return Error{"bad time " + quoted_text(text) + ": write a number with ns, us, ms or s, such as 10ms"};
    if (*t > kMaxBoardTime)
        return Error{"time " + quoted_text(text) + " is beyond " + std::string(kMaxBoardTimeText) +
                     ", the latest board time the simulator runs to"};
    return *t;
}

}  // namespace lumidrift::sim
