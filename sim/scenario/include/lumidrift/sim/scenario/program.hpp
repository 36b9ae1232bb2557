#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/tool.hpp"
#include "lumidrift/sim/options.hpp"
#include "lumidrift/sim/scenario/runner.hpp"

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
void add_scenario_options(OptionTable& table, ScenarioSettings& settings);

// The rest of the command line a scenario program runs under.
struct ScenarioProgram {
    CommandLine command_line;  // the image, and the options that a scenario file decides instead
    bool fast_idle = true;
    bool strict = false;  // --strict
};

// Runs the scenarios of `settings` on the image of `program`. Every file is read and checked
// (registers included) before the first runs. A line per scenario goes to `out` (on a terminal
// also the step it is at), every failed step and bad file to `err`. Returns 0 when every step
// passed, 6 when one failed, 5 when --strict stopped a board, 2 for a bad file or option, 3 for an
// image that does not load. When `hooks.stop_asked` comes true the scenario under way ends
// (marked interrupted in the report), no other one starts, and the code is that of the ones run:
// the caller tells why it stopped.
// `hooks`: the on_loaded / on_finished callbacks every scenario's board gets.
int run_scenario_program(const ScenarioSettings& settings, const ScenarioProgram& program, std::ostream& out,
                         std::ostream& err, bool terminal, const RunOptions& hooks = {});

// --scenario and --junit as lumidrift-sim registers them. A scenario runs on boards of its own,
// so the program hands it the run instead of a board.
class ScenarioTool : public Tool {
public:
    void add_options(OptionTable& table) override { add_scenario_options(table, settings_); }
    bool chosen() const { return settings_.requested(); }
    // --record FILE: the one scenario's replay file.
    void record_to(std::string file) { settings_.record = std::move(file); }
    int run(const ScenarioProgram& program, const ToolContext& ctx, const RunOptions& hooks) const {
        return run_scenario_program(settings_, program, ctx.out, ctx.err, ctx.terminal, hooks);
    }

private:
    ScenarioSettings settings_;
};

}  // namespace lumidrift::sim::scenario
