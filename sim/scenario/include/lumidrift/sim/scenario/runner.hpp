#pragma once
#include <functional>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/scenario/scenario.hpp"

// Runs a scenario on a fresh board: each step acts on the board or checks it, and the first step
// that fails ends the scenario. Checks read the models' state; waits run the machine with a cheap
// stop condition, never an instruction at a time from here.
namespace lumidrift::sim::scenario {

// A run of consecutive steps, from one step with `name:` up to the next (the steps before the
// first name form the group "start"). CI tools show each group as one test case.
struct GroupResult {
    enum class Status { Passed, Failed, Skipped };
    std::string name;
    SourcePos pos;
    std::size_t steps = 0;
    Status status = Status::Passed;
    std::string step;                // keyword of the step that failed
    std::string message;             // "12.5ms: file.yaml:14: expect-duty led0: expected ..., measured ..."
    Picoseconds start = 0, end = 0;  // board time
};

struct ScenarioResult {
    std::string name;
    std::string file;
    std::vector<GroupResult> groups;
    std::size_t steps_run = 0;  // including the one that failed
    std::size_t steps_total = 0;
    Picoseconds end = 0;  // board time when it ended
    std::string failure;  // message of the failed step, empty when all passed
    bool passed() const { return failure.empty(); }
};

struct RunOptions {
    bool fast_idle = true;
    // Called after each step with its index and the board time.
    std::function<void(std::size_t step, Picoseconds now)> progress;
    // Called with the board once the image is loaded and once its steps are done (coverage, profiles).
    std::function<void(Board&)> on_loaded;
    std::function<void(Board&)> on_finished;
};

struct RunOutcome {
    std::string image_error;  // the image could not be loaded; nothing ran
    ScenarioResult result;
};

// A fresh board with the scenario's knob and faults, the image loaded, then the steps.
RunOutcome run_scenario(const Scenario& scenario, const std::string& image, const RunOptions& options = {});

// The steps on a board that is already loaded (the board's knob and faults are the caller's).
ScenarioResult run_steps(Board& board, const Scenario& scenario, const RunOptions& options = {});

}  // namespace lumidrift::sim::scenario
