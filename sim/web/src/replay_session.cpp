#include "lumidrift/sim/web/replay_session.hpp"

#include "lumidrift/sim/board/replay.hpp"
#include "lumidrift/sim/web/session.hpp"

namespace lumidrift::sim::web {

std::string check_recorded_command(const std::string& json) {
    const ParsedCommand p = parse_command(json);
    if (!p.command) return "the page command " + json + " does not read: " + p.command.error();
    if (!board_command_text(*p.command))
        return "the page command " + json + " does not change the board; a replay file has only those that do";
    return {};
}

void replay_session(Board& board, const std::vector<TimedCommand>& commands, Picoseconds end, bool stopped) {
    BoardSession session(board, BoardSession::Options{});
    for (const TimedCommand& c : commands) session.replay(c.at, parse_command(c.json));
    session.replay_until(stopped ? end + ReplayRecord::kStopStep : end);
}

}  // namespace lumidrift::sim::web
