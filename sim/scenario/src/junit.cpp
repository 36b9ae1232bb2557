#include "lumidrift/sim/scenario/junit.hpp"

#include <cinttypes>
#include <cstdio>

#include "lumidrift/sim/xml_text.hpp"

namespace lumidrift::sim::scenario {

namespace {

// The failure's message, what the core was doing then and the replay file that runs it again.
std::string failure_text(const ScenarioResult& r, const GroupResult& g) {
    std::string t = g.message;
    if (!g.details.empty()) t += "\n" + g.details;
    if (!r.replay_file.empty()) t += "\n" + replay_note(r.replay_file);
    return t;
}

// Integer arithmetic, cut to whole microseconds, not rounded: 12.5 ms gives "0.012500" and 1.5 us
// gives "0.000001".
std::string seconds(Picoseconds t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, t / kPsPerS, (t % kPsPerS) / kPsPerUs);
    return buf;
}

}  // namespace

std::string replay_note(const std::string& replay_file) {
    return "replay file: " + replay_file + " (the same run again: lumidrift-sim --replay " + replay_file +
           " IMAGE.elf; add --gdb PORT to debug it)";
}

std::string junit_xml(const std::vector<ScenarioResult>& results) {
    std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
    Picoseconds total = 0;
    for (const auto& r : results) {
        tests += r.groups.size();
        total += r.end;
        for (const auto& g : r.groups) {
            failures += g.status == GroupResult::Status::Failed;
            errors += g.status == GroupResult::Status::Interrupted;
            skipped += g.status == GroupResult::Status::Skipped;
        }
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"lumidrift-sim scenarios\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + seconds(total) + "\">\n";
    for (const auto& r : results) {
        std::size_t f = 0, e = 0, s = 0;
        for (const auto& g : r.groups) {
            f += g.status == GroupResult::Status::Failed;
            e += g.status == GroupResult::Status::Interrupted;
            s += g.status == GroupResult::Status::Skipped;
        }
        out += "  <testsuite name=\"" + xml_text(r.name) + "\" file=\"" + xml_text(r.file) + "\" tests=\"" +
               std::to_string(r.groups.size()) + "\" failures=\"" + std::to_string(f) + "\" errors=\"" +
               std::to_string(e) + "\" skipped=\"" + std::to_string(s) + "\" time=\"" + seconds(r.end) + "\">\n";
        for (const auto& g : r.groups) {
            out += "    <testcase name=\"" + xml_text(g.name) + "\" classname=\"" + xml_text(r.name) + "\" file=\"" +
                   xml_text(g.pos.file) + "\" line=\"" + std::to_string(g.pos.line) + "\" time=\"" +
                   seconds(g.end - g.start) + "\"";
            switch (g.status) {
                case GroupResult::Status::Passed:
                    out += "/>\n";
                    break;
                case GroupResult::Status::Failed:
                    out += ">\n      <failure message=\"" + xml_text(g.message) + "\" type=\"" + xml_text(g.step) +
                           "\">" + xml_text(failure_text(r, g)) + "</failure>\n    </testcase>\n";
                    break;
                case GroupResult::Status::Interrupted:
                    out += ">\n      <error message=\"" + xml_text(g.message) + "\" type=\"interrupted\">" +
                           xml_text(g.message) + "</error>\n    </testcase>\n";
                    break;
                case GroupResult::Status::Skipped:
                    out += ">\n      <skipped message=\"" + xml_text(g.message) + "\"/>\n    </testcase>\n";
                    break;
            }
        }
        out += "  </testsuite>\n";
    }
    out += "</testsuites>\n";
    return out;
}

}  // namespace lumidrift::sim::scenario
