#pragma once
#include <string>
#include <vector>

#include "lumidrift/sim/scenario/runner.hpp"

namespace lumidrift::sim::scenario {

// The results as a JUnit XML report, as CI servers read it: one <testsuite> per scenario file, one
// <testcase> per group of steps, a <failure> with the message for the group whose step failed and
// <skipped> for the groups after it. Times are board time in seconds, so that the same run gives
// the same file.
std::string junit_xml(const std::vector<ScenarioResult>& results);

// The line a failure carries for the replay file written for its run.
std::string replay_note(const std::string& replay_file);

}  // namespace lumidrift::sim::scenario
