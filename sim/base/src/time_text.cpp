#include "lumidrift/sim/time_text.hpp"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <utility>

namespace lumidrift::sim {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string_view trim_blanks(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::optional<Picoseconds> parse_time(std::string_view text) {
    text = trim_blanks(text);
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    const std::string_view number = text.substr(0, n), unit = text.substr(n);
    Picoseconds scale = 0;
    if (unit == "ps")  // format_time falls back to it, so whatever it prints reads back
        scale = 1;
    else if (unit == "ns")
        scale = kPsPerNs;
    else if (unit == "us")
        scale = kPsPerUs;
    else if (unit == "ms")
        scale = kPsPerMs;
    else if (unit == "s")
        scale = kPsPerS;
    else
        return std::nullopt;
    const auto dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    // Digits are needed on both sides of a point, so "5.ms" and ".5ms" are refused, as is a second
    // point. A blank before the unit has already failed the unit match.
    if (!all_digits(whole) || (dot != std::string_view::npos && !all_digits(frac))) return std::nullopt;

    unsigned __int128 ps = 0;
    for (char c : whole) {
        ps = ps * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the 128-bit product from overflowing, however long the
        // number is.
        if (ps * scale > std::numeric_limits<Picoseconds>::max()) return std::nullopt;
    }
    ps *= scale;
    Picoseconds place = scale;
    for (char c : frac) {
        // For "1.5us" the whole part gives 1000000 ps, place drops to 100000 and the 5 adds
        // 500000. Once place reaches 0, further zeros are harmless but any other digit is refused.
        place /= 10;
        if (place == 0) {
            if (c != '0') return std::nullopt;  // finer than a picosecond
            continue;
        }
        ps += static_cast<unsigned>(c - '0') * place;
    }
    // The fraction can still push a whole part that just fitted over the limit.
    if (ps > std::numeric_limits<Picoseconds>::max()) return std::nullopt;
    return static_cast<Picoseconds>(ps);
}

std::string format_time(Picoseconds t) {
    static constexpr std::pair<Picoseconds, const char*> kUnits[] = {
        {kPsPerS, "s"}, {kPsPerMs, "ms"}, {kPsPerUs, "us"}, {kPsPerNs, "ns"}};
    // Tries the largest unit first: 1500000 ps is not a whole number of microseconds and becomes
    // "1500ns". Zero divides by all of them and gives "0s".
    for (auto [scale, unit] : kUnits)
        if (t % scale == 0) return std::to_string(t / scale) + unit;
    return std::to_string(t) + "ps";
}

std::string readable_time(Picoseconds t) {
    static constexpr std::pair<Picoseconds, const char*> kUnits[] = {
        {kPsPerS, "s"}, {kPsPerMs, "ms"}, {kPsPerUs, "us"}, {kPsPerNs, "ns"}, {1, "ps"}};
    if (t == 0) return "0 s";
    for (auto [scale, unit] : kUnits) {
        if (t < scale) continue;
        // Thousandths of the unit, rounded half up, in whole numbers: exact for any 64-bit time.
        const Picoseconds step = scale / 1000;
        Picoseconds whole = t / scale, milli = 0;
        if (step > 0) {
            milli = (t % scale + step / 2) / step;
            if (milli == 1000) {
                ++whole;
                milli = 0;
            }
        }
        std::string text = std::to_string(whole);
        if (milli != 0) {
            char frac[8];
            std::snprintf(frac, sizeof frac, ".%03u", static_cast<unsigned>(milli));
            std::string f = frac;
            while (f.back() == '0') f.pop_back();
            text += f;
        }
        return text + " " + unit;
    }
    return std::to_string(t) + " ps";
}

std::string ns_text(Picoseconds t) {
    char buf[48];
    if (t % kPsPerNs == 0)
        std::snprintf(buf, sizeof buf, "%" PRIu64, t / kPsPerNs);
    else
        std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03" PRIu64, t / kPsPerNs, t % kPsPerNs);
    return buf;
}

}  // namespace lumidrift::sim
