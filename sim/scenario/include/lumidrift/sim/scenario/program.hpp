#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/scenario/runner.hpp"

namespace lumidrift::sim::cli {
struct BoardProgramConfig;
}

// lumidrift-sim --scenario FILE.yaml [--scenario ...] [--junit FILE.xml] IMAGE.elf
namespace lumidrift::sim::scenario {

struct ScenarioSettings {
    std::vector<std::string> files;  // each runs on a fresh board, in this order
    std::string junit;               // report file, "" for none
    // The replay file of the one scenario's run, written whatever its outcome ("" for none). With
    // a report, each failed scenario's goes beside it (replay_files()).
    std::string record;
    bool requested() const { return !files.empty() || !junit.empty(); }
};

// The replay file each scenario's run writes when it fails: beside the report, named after it and
// the scenario file ("report.button.replay"); none without a report.
std::vector<std::string> replay_files(const ScenarioSettings& settings);

// Adds --scenario and --junit, filling `settings`.
void add_scenario_options(cli::OptionTable& table, ScenarioSettings& settings);

// Runs the scenarios of `config.scenario` on `config.core.image`. Every file is read and checked
// (registers included) before the first runs. A line per scenario goes to `out` (on a terminal
// also the step it is at), every failed step and bad file to `err`. Returns 0 when every step
// passed, 6 when one failed, 5 when --strict stopped a board, 2 for a bad file or option, 3 for an
// image that does not load.
// `hooks`: the on_loaded / on_finished callbacks every scenario's board gets.
int run_scenario_program(const cli::BoardProgramConfig& config, std::ostream& out, std::ostream& err, bool terminal,
                         const RunOptions& hooks = {});

}  // namespace lumidrift::sim::scenario
