#include "lumidrift/sim/scenario/junit.hpp"

#include <cinttypes>
#include <cstdio>

namespace lumidrift::sim::scenario {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The UTF-8 sequence at the start of `s`: its length, and whether it is well formed (no overlong
// forms, surrogates or values above U+10FFFF) and a character XML 1.0 allows (not U+FFFE or
// U+FFFF). An ill-formed byte counts alone.
struct Utf8Char {
    std::size_t length = 1;
    bool ok = false;
};
Utf8Char utf8_char(std::string_view s) {
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(i) >= lo && byte(i) <= hi; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return {1, true};
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {2, true};
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2)) return {};
        const bool nonchar = b0 == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF);
        return {3, !nonchar};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) return {4, true};
    }
    return {};
}

// Text for an attribute or element of the report. Names and messages come from the user's files
// and command line in any encoding: what is not UTF-8 becomes U+FFFD, so that every XML reader
// takes the report.
std::string escape(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const Utf8Char u = utf8_char(s);
        const char c = s[0];
        if (!u.ok) {
            out += kReplacement;
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '\n') {
            out += "&#10;";
        } else if (u.length == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            out += '?';  // other control characters are not allowed in XML 1.0 at all
        } else {
            out += s.substr(0, u.length);
        }
        s.remove_prefix(u.length);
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
