#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/options.hpp"
#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/cli/diagnostics_options.hpp"
#include "lumidrift/sim/scenario/program.hpp"
#include "lumidrift/sim/vcd.hpp"
#include "lumidrift/sim/web/web_options.hpp"

// lumidrift-sim on the whole board: the core options, the board's stimuli and faults, the debugger
// and waveform outputs and the demo, in one option table.
namespace lumidrift::sim::cli {

struct BoardProgramConfig {
    Config core;
    BoardSettings board;
    DiagnosticsConfig diagnostics;  // --diagnostics FILE, --strict

    // --gdb PORT [--gdb-address ADDR]: wait for a debugger before the first instruction.
    std::optional<std::uint16_t> gdb_port;
    std::optional<std::string> gdb_address;
    std::string vcd;                              // --vcd FILE
    std::optional<std::vector<VcdPin>> vcd_pins;  // --vcd-pins LIST; unset: the default pins
    std::string plot;                             // --plot FILE.svg

    // --demo and its settings.
    bool demo = false;
    std::optional<std::uint16_t> knob_fixed;
    std::optional<Picoseconds> sweep;
    std::optional<bool> paced;  // --paced / --fast; unset: paced on a terminal
    std::optional<double> speed;

    scenario::ScenarioSettings scenario;  // --scenario FILE.yaml ..., --junit FILE.xml
    web::WebConfig web;                   // --web [PORT], --web-address
};

// Adds every option of the program (core ones included) to `table`, filling `config`.
void add_board_program_options(OptionTable& table, BoardProgramConfig& config);

// The combinations that make no sense ("--plot with --knob", "--speed without --demo", ...): a
// message for the user, or "" when the settings go together.
std::string check_combination(const BoardProgramConfig& config);

// The whole program. `terminal`: standard output is a terminal (the demo redraws in place and
// follows the wall clock). Returns the exit code.
int board_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace lumidrift::sim::cli
