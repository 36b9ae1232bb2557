#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/cli/cli.hpp"

// lumidrift-sim --web [PORT] [--web-address ADDR]: the board in a browser until Ctrl-C.
namespace lumidrift::sim::web {

inline constexpr std::uint16_t kDefaultWebPort = 8080;

struct WebConfig {
    std::optional<std::uint16_t> port;  // set by --web
    std::optional<std::string> address;
    bool enabled() const { return port.has_value(); }
};

// Adds --web [PORT] and --web-address ADDR to the table.
void add_web_options(cli::OptionTable& table, WebConfig& config);

// "" or why the settings do not go together: --web-address without --web, --web with another way
// of running the board (`other_mode`: --gdb, --demo or --plot) or with --run-for.
std::string check_web_options(const WebConfig& config, bool other_mode, bool run_for_given);

// Serves the loaded board until SIGINT or SIGTERM; the address goes to `out`. Returns the exit
// code: kExitBadArgument when the port cannot be opened.
int serve_web(Board& board, const WebConfig& config, std::ostream& out, std::ostream& err);

}  // namespace lumidrift::sim::web
