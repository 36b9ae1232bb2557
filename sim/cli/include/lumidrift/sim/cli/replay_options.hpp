#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "lumidrift/sim/board/replay.hpp"
#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/options.hpp"

// lumidrift-sim --record FILE ... IMAGE.elf writes the run's replay file;
// lumidrift-sim --replay FILE [outputs] [--gdb PORT] IMAGE.elf runs it again.
namespace lumidrift::sim::cli {

struct ReplayOptions {
    std::string record;  // --record FILE
    std::string replay;  // --replay FILE
};

void add_replay_options(OptionTable& table, ReplayOptions& options);

// Fails with why the options given do not go with --record or --replay.
Expected<> check_replay_options(const ReplayOptions& options, const CommandLine& command_line);

// Reads --replay's file and checks it was recorded with `image` (its bytes). Errors name the file
// and line and say what to do.
Expected<ReplayRecord> read_replay_file(const std::string& path, std::string_view image);

// Hands the entries from `next` on that are due by now (board time across resets) to the board;
// returns the index of the first one left.
std::size_t give_due_inputs(Board& board, const ReplayRecord& record, std::size_t next);

// For a debugger that runs the board as it likes: the inputs still to come as events at their
// times. "" or why they cannot be: a reset among them (its times would restart), but for one
// that ended the session (a debugger's kill), which is left out.
std::string post_inputs(Board& board, const ReplayRecord& record, std::size_t next);

bool has_page_commands(const ReplayRecord& record);

// Writes the record to `path`: "" or the error.
std::string write_replay_file(const std::string& path, const ReplayRecord& record);

}  // namespace lumidrift::sim::cli
