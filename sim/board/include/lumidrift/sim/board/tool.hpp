#pragma once
#include <ostream>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/core/exit_code.hpp"
#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/options.hpp"

// A part of lumidrift-sim that works on the board: the program registers each one, and one driver
// takes them all through the same steps in the order they were registered.
namespace lumidrift::sim {

// What every step of a tool is told.
struct ToolContext {
    const CommandLine& command_line;  // the image and the options given
    std::ostream& out;
    std::ostream& err;
    bool terminal = false;  // standard output is a terminal
};

class Tool {
public:
    virtual ~Tool() = default;

    // Adds the tool's options to the command line; parsing them fills the tool's settings.
    virtual void add_options(OptionTable& table) = 0;
    // After parsing: fails with why the tool's options do not go with the rest of the command line.
    virtual Expected<> check(const ToolContext&) const { return {}; }
    // The files the tool reads and writes, for the one check that no output destroys another file.
    virtual void add_files(std::vector<FileUse>& /*inputs*/, std::vector<FileUse>& /*outputs*/) const {}
    // On the loaded board, first: puts what the user gave on it (stimuli, input scripts, consoles).
    // A failure ends the program with kExitBadArgument before any output is opened.
    virtual Expected<> prepare(Board&, const ToolContext&) { return {}; }
    // Then, before the board runs: opens the tool's outputs and starts listening. Every output is
    // opened before the run, so one that cannot be written stops it at once. A failure ends the
    // program with start_failure_code().
    virtual Expected<> start(Board&, const ToolContext&) { return {}; }
    virtual int start_failure_code() const { return kExitBadArgument; }
    // The run is over: the tool stops recording. `code` is the exit code so far.
    virtual void end_run(Board&, const ToolContext&, int& /*code*/) {}
    // Tells the user on stderr what the run found.
    virtual void summarize(Board&, const ToolContext&, int& /*code*/) {}
    // Writes the rest of its outputs and closes them: fails with what could not be written.
    virtual Expected<> finish(Board&) { return {}; }
};

// A tool that decides how the board runs when its option is given (--gdb, --plot, --demo, --web):
// at most one of them a run; without one, the board runs for --run-for.
class BoardRunner : public Tool {
public:
    virtual bool chosen() const = 0;
    // Takes Ctrl-C its own way: the program then leaves the stop signals alone.
    virtual bool takes_stop_signals(const ToolContext&) const { return false; }
    // Runs the loaded board. `stop_fd` turns readable at a stop signal (-1 when the runner takes
    // them itself). Returns the exit code, or fails when the run could not begin (the program
    // then ends at once with kExitBadArgument, its outputs unfinished).
    virtual Expected<int> run(Board& board, const ToolContext& ctx, int stop_fd) = 0;
};

}  // namespace lumidrift::sim
