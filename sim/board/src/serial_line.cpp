#include "lumidrift/sim/board/serial_line.hpp"

#include <cstdio>

namespace lumidrift::sim {

namespace {

// Returns -1 for a character that is no hex digit, so callers test for a negative result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Expected<std::string> unescape_serial_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= text.size()) {
            return Error{"a lone '\\' at the end; write \\\\ for a backslash"};
        }
        const char e = text[++i];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 's':
                out += ' ';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    return Error{"\\x needs two hex digits, e.g. \\x0d"};
                }
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return Error{std::string("unknown escape \\") + e + "; use \\n \\r \\t \\s \\\\ or \\xHH"};
        }
    }
    return out;
}

Expected<std::vector<SerialInput>> parse_serial_script(std::string_view text) {
    std::vector<SerialInput> out;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    unsigned number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto fail = [&](const std::string& why) { return Error{"line " + std::to_string(number) + ": " + why}; };
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        line.remove_prefix(first);
        const std::size_t blank = line.find_first_of(" \t");
        if (blank == std::string_view::npos)
            return fail(quoted_text(line) + " has no text after the time; write 'TIME TEXT', e.g. '10ms hello\\r'");
        const auto t = parse_board_time(line.substr(0, blank));
        if (!t) return fail(t.error());
        if (!out.empty() && *t < out.back().time) return fail("the time goes backwards; order the lines by time");
        auto s = unescape_serial_text(line.substr(blank + 1));
        if (!s) return fail(s.error());
        out.push_back({*t, std::move(*s)});
    }
    return out;
}

std::string serial_capture_line(Picoseconds start, std::uint16_t data) {
    char buf[48];
    // The longest line takes 20 + 1 + 5 + 1 characters and the terminator, 28 of the 48.
    std::snprintf(buf, sizeof buf, "%llu,%u\n", static_cast<unsigned long long>(start / kPsPerNs),
                  static_cast<unsigned>(data));
    return buf;
}

}  // namespace lumidrift::sim
