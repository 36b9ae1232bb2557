/*
 * Turns finished scenario results into one JUnit XML string, building it front to back by
 * appending. A first pass over the results sums the counts and times, because the root element
 * carries the totals ahead of its children. A second pass writes a suite for each scenario and a
 * test case for each group. Text from the results goes through the escaping helper, and board
 * times through the seconds helper.
 */
#include "lumidrift/sim/scenario/junit.hpp"

#include <cinttypes>
#include <cstdio>

namespace lumidrift::sim::scenario {

namespace {

// Works for attribute values and element text alike. The apostrophe is left alone, so attributes
// must stay in double quotes. The unsigned cast matters where char is signed: UTF-8 bytes from
// 0x80 up would otherwise be negative and turn into '?'.
std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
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
                // A literal newline in an attribute is normalised to a space by XML parsers; the
                // character reference keeps it.
                out += "&#10;";
                break;
            default:
                // Other control characters are not allowed in XML 1.0 at all.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    out += '?';
                else
                    out += c;
        }
    }
    return out;
}

// Integer arithmetic, cut to whole microseconds, not rounded: 12.5 ms gives "0.012500" and 1.5 us
// gives "0.000001".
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
            // The times are unsigned, so a group's end must not lie before its start or the
            // difference wraps to a huge value.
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
