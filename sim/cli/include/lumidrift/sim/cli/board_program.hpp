#pragma once
#include <ostream>

// lumidrift-sim on the whole board: the core options and every tool (debugger, waveforms, plot,
// demo, scenarios, page, coverage and profiles, serial line, consoles) in one option table, run
// by one driver.
namespace lumidrift::sim::cli {

// The whole program. `terminal`: standard output is a terminal (the demo redraws in place and
// follows the wall clock). Returns the exit code.
int board_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace lumidrift::sim::cli
