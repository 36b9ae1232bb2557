#pragma once
#include <string>
#include <utility>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/web/protocol.hpp"

// A recorded --web session run again without a server: the page commands at their session
// times, as the session applied them.
namespace lumidrift::sim::web {

struct TimedCommand {
    Picoseconds at;  // session time
    std::string json;
};

// Reads a recorded command; "" or what is wrong with it.
std::string check_recorded_command(const std::string& json);

// Runs `board` (loaded, its other inputs given) through `commands`, then on to `end` or until it
// stops by itself (`stopped`: as the recorded board had at `end`).
void replay_session(Board& board, const std::vector<TimedCommand>& commands, Picoseconds end, bool stopped);

}  // namespace lumidrift::sim::web
