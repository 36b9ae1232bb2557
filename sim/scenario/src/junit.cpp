#include "lumidrift/sim/scenario/junit.hpp"

#include <cinttypes>
#include <cstdio>

namespace lumidrift::sim::scenario {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the well-formed UTF-8 sequence at the start of `s` that XML 1.0 allows, or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF, and not U+FFFE or U+FFFF.
std::size_t utf8_char(std::string_view s) {
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(i) >= lo && byte(i) <= hi; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2)) return 0;
        const bool nonchar = b0 == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF);
        return nonchar ? 0 : 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Text for an attribute or element of the report. Names and messages come from the user's files
// and command line in any encoding: what is not UTF-8 becomes U+FFFD, so that every XML reader
// takes the report.
std::string escape(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const std::size_t n = utf8_char(s);
        if (n == 0) {
            out += kReplacement;
            s.remove_prefix(1);
            continue;
        }
        const char c = s[0];
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "&#10;";
                break;
            default:
                // Other control characters are not allowed in XML 1.0 at all.
                if (n == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    out += '?';
                else
                    out += s.substr(0, n);
        }
        s.remove_prefix(n);
    }
    return out;
}

std::string seconds(Picoseconds t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, t / kPsPerS, (t % kPsPerS) / kPsPerUs);
    return buf;
}

}  // namespace

std::string junit_xml(const std::vector<ScenarioResult>& results) {
    std::size_t tests = 0, failures = 0, skipped = 0;
    Picoseconds total = 0;
    for (const auto& r : results) {
        tests += r.groups.size();
        total += r.end;
        for (const auto& g : r.groups) {
            failures += g.status == GroupResult::Status::Failed;
            skipped += g.status == GroupResult::Status::Skipped;
        }
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"lumidrift-sim scenarios\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
           seconds(total) + "\">\n";
    for (const auto& r : results) {
        std::size_t f = 0, s = 0;
        for (const auto& g : r.groups) {
            f += g.status == GroupResult::Status::Failed;
            s += g.status == GroupResult::Status::Skipped;
        }
        out += "  <testsuite name=\"" + escape(r.name) + "\" file=\"" + escape(r.file) + "\" tests=\"" +
               std::to_string(r.groups.size()) + "\" failures=\"" + std::to_string(f) + "\" errors=\"0\" skipped=\"" +
               std::to_string(s) + "\" time=\"" + seconds(r.end) + "\">\n";
        for (const auto& g : r.groups) {
            out += "    <testcase name=\"" + escape(g.name) + "\" classname=\"" + escape(r.name) + "\" file=\"" +
                   escape(g.pos.file) + "\" line=\"" + std::to_string(g.pos.line) + "\" time=\"" +
                   seconds(g.end - g.start) + "\"";
            switch (g.status) {
                case GroupResult::Status::Passed:
                    out += "/>\n";
                    break;
                case GroupResult::Status::Failed:
                    out += ">\n      <failure message=\"" + escape(g.message) + "\" type=\"" + escape(g.step) + "\">" +
                           escape(g.message) + "</failure>\n    </testcase>\n";
                    break;
                case GroupResult::Status::Skipped:
                    out += ">\n      <skipped message=\"" + escape(g.message) + "\"/>\n    </testcase>\n";
                    break;
            }
        }
        out += "  </testsuite>\n";
    }
    out += "</testsuites>\n";
    return out;
}

}  // namespace lumidrift::sim::scenario
