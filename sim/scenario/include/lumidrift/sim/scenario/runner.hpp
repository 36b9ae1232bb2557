#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/scenario/scenario.hpp"

// Runs a scenario on a fresh board: each step acts on the board or checks it. The first step that
// fails ends its group; the next group goes on with the board as it is, unless the board cannot go
// on (the scenario's timeout ran out, --strict or the simulator stopped it): then the groups after
// it are skipped. Checks read the models' state; waits run the machine with a cheap stop
// condition, never an instruction at a time from here.
namespace lumidrift::sim::scenario {

// A run of consecutive steps, from one step with `name:` up to the next (the steps before the
// first name form the group "start"). CI tools show each group as one test case.
struct GroupResult {
    // Interrupted: the program was asked to stop (Ctrl-C) while a step of the group ran.
    enum class Status { Passed, Failed, Skipped, Interrupted };
    std::string name;
    SourcePos pos;
    std::size_t steps = 0;
    Status status = Status::Passed;
    std::string step;                // keyword of the step that failed
    std::string message;             // "12.5ms: file.yaml:14: expect-duty: expected ..., measured ..."
                                     // or why it was skipped
    std::string details;             // of a failure: what the core was doing then (the autopsy's short form)
    Picoseconds start = 0, end = 0;  // board time
};

inline constexpr std::string_view kStrictStop = "--strict stopped the board";
inline constexpr std::string_view kInterruptedStop = "the program was asked to stop";

struct ScenarioResult {
    std::string name;
    std::string file;
    std::vector<GroupResult> groups;
    std::size_t steps_run = 0;  // including the ones that failed
    std::size_t steps_total = 0;
    Picoseconds end = 0;                // board time when it ended
    std::string failure;                // message of the first failed step, empty when all passed
    std::vector<std::string> failures;  // of every failed step, in order
    std::string stopped;                // why the groups after a failure were skipped, or empty
    std::optional<FirmwareExit> exit;   // the firmware exited through semihosting, ending the scenario
    std::string replay_file;            // the run's replay file when one was written for it
    bool interrupted = false;           // a group was interrupted; the groups after it were not run
    bool passed() const { return failure.empty() && !interrupted; }
    bool stopped_by_strict() const;
};

struct RunOptions {
    bool fast_idle = true;
    Timing timing = Timing::Chip;
    // The board stops at the first access not modelled, firmware error or fault; the step that
    // runs then fails and the scenario ends.
    bool strict = false;
    // Called after each step with its index and the board time.
    std::function<void(std::size_t step, Picoseconds now)> progress;
    // Called with the board once the image is loaded and once its steps are done (coverage, profiles).
    std::function<void(Board&)> on_loaded;
    std::function<void(Board&)> on_finished;
    // Called at each failed step with the board as it is then and the failure's message; what it
    // returns goes with the failure (its text and the JUnit report's).
    std::function<std::string(Board&, const std::string& message)> on_failure;
    // Asked every kStopCheckSlice of board time a step runs the board: true ends the step under
    // way there, its group marked interrupted and the rest of the scenario not run.
    std::function<bool()> stop_asked;
};

// How much board time a step runs between two looks at RunOptions::stop_asked: short enough to
// answer Ctrl-C at once, long enough to cost nothing next to the run.
inline constexpr Picoseconds kStopCheckSlice = 10 * kPsPerMs;

struct RunOutcome {
    std::string image_error;  // the image could not be loaded; nothing ran
    ScenarioResult result;
};

// A fresh board with the scenario's knob and faults, the image loaded, then the steps.
RunOutcome run_scenario(const Scenario& scenario, const std::string& image, const RunOptions& options = {});

// The steps on a board that is already loaded (the board's knob, faults and strict mode are the
// caller's). What the steps gave the board (button presses, serial input) stays with it.
ScenarioResult run_steps(Board& board, const Scenario& scenario, const RunOptions& options = {});

// The first register or field of an expect-register step that `machine`'s chip does not have, as
// "file:line:column: what is wrong; the names there are"; none: ok.
Expected<> check_registers(const Scenario& scenario, Machine& machine);

}  // namespace lumidrift::sim::scenario
