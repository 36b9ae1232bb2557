#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/tool.hpp"
#include "lumidrift/sim/options.hpp"
#include "lumidrift/sim/web/protocol.hpp"

// lumidrift-sim --web [PORT] [--web-address ADDR] [--web-allow-origin ORIGIN]... [--web-pins PINS]:
// the board in a browser until Ctrl-C.
namespace lumidrift::sim::web {

inline constexpr std::uint16_t kDefaultWebPort = 8080;

struct WebConfig {
    std::optional<std::uint16_t> port;  // set by --web
    std::optional<std::string> address;
    std::vector<std::string> allowed_origins;   // --web-allow-origin, any number of times
    std::optional<std::vector<BoardPin>> pins;  // --web-pins; unset: the strip's default pins
    bool enabled() const { return port.has_value(); }
};

// Adds --web [PORT], --web-address ADDR, --web-allow-origin ORIGIN and --web-pins PINS to the table.
void add_web_options(OptionTable& table, WebConfig& config);

// Fails with why the settings do not go together: --web-address, --web-allow-origin or --web-pins without --web, --web
// with another way of running the board (`other_mode`: --gdb, --demo or --plot) or with --run-for.
Expected<> check_web_options(const WebConfig& config, bool other_mode, bool run_for_given);

// The lines a started server prints: every address it is reached on, and a warning when more
// than this machine can reach it.
void announce_page(std::ostream& out, std::ostream& err, const std::vector<std::string>& urls, std::uint16_t port,
                   bool loopback_only);

// Serves the loaded board until SIGINT or SIGTERM; the address goes to `out`. Returns the exit
// code: kExitBadArgument when the port cannot be opened.
// `on_command`, when given, is told every command a page sent as it is applied, with the
// session's time then.
int serve_web(Board& board, const WebConfig& config, std::ostream& out, std::ostream& err,
              std::function<void(Picoseconds, const ParsedCommand&)> on_command = {});

// --web and its settings as lumidrift-sim registers them: the page runs the board until Ctrl-C.
class WebTool : public BoardRunner {
public:
    void add_options(OptionTable& table) override { add_web_options(table, config_); }
    Expected<> check(const ToolContext& ctx) const override;
    bool chosen() const override { return config_.enabled(); }
    bool takes_stop_signals(const ToolContext&) const override { return chosen(); }
    Expected<int> run(Board& board, const ToolContext& ctx, int) override {
        return serve_web(board, config_, ctx.out, ctx.err, on_command_);
    }
    // Told each page command as it is applied, with the session's time: a record of the session.
    void on_command(std::function<void(Picoseconds, const ParsedCommand&)> f) { on_command_ = std::move(f); }

private:
    WebConfig config_;
    std::function<void(Picoseconds, const ParsedCommand&)> on_command_;
};

}  // namespace lumidrift::sim::web
