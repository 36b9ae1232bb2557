#include "lumidrift/sim/web/web_options.hpp"

#include <arpa/inet.h>
#include <pthread.h>

#include <charconv>
#include <csignal>
#include <stdexcept>

#include "lumidrift/sim/vcd.hpp"
#include "lumidrift/sim/web/server.hpp"

namespace lumidrift::sim::web {

namespace {

using Result = std::optional<std::string>;

}  // namespace

void add_web_options(OptionTable& table, WebConfig& c) {
    const std::string group = "board in a browser";
    table.add({"web", "[PORT]",
               "serve the board as a page on http://127.0.0.1:PORT/ (default 8080; 0: any free port, printed) "
               "until Ctrl-C: turn the knob, hold B1, watch the LEDs and pins, pause, step, inject faults",
               [&c](std::string_view v) -> Result {
                   unsigned port = 0;
                   const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
                   if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || port > 65535)
                       return "'" + std::string(v) + "' is not a TCP port; give a number 0-65535, e.g. 8080";
                   c.port = static_cast<std::uint16_t>(port);
                   return std::nullopt;
               },
               group, std::to_string(kDefaultWebPort)});
    table.add({"web-address", "ADDR",
               "IPv4 address the page is served on (default 127.0.0.1: this machine only; 0.0.0.0 opens it to the "
               "network, with no password)",
               [&c](std::string_view v) -> Result {
                   in_addr a{};
                   const std::string s(v);
                   if (::inet_pton(AF_INET, s.c_str(), &a) != 1)
                       return "'" + s + "' is not an IPv4 address; give one such as 127.0.0.1";
                   c.address = s;
                   return std::nullopt;
               },
               group});
    table.add({"web-allow-origin", "ORIGIN",
               "let pages from ORIGIN (e.g. http://mybox.local:8080, as the browser's address bar shows it) drive "
               "the board too; without it only the page served here may (any number of times)",
               [&c](std::string_view v) -> Result {
                   std::string s(v);
                   if (s.ends_with('/')) s.pop_back();  // as the address bar shows it
                   const auto host = s.find("://");
                   if ((!s.starts_with("http://") && !s.starts_with("https://")) || host + 3 >= s.size() ||
                       s.find_first_of(" \t\"'", 0) != std::string::npos || s.find('/', host + 3) != std::string::npos)
                       return "'" + s + "' is not an origin; give scheme, host and port, e.g. http://mybox.local:8080";
                   c.allowed_origins.push_back(s);
                   return std::nullopt;
               },
               group});
    table.add({"web-pins", "PINS",
               "the pins the page's strip and its VCD download carry, one by one or as ranges within a port, e.g. "
               "PA6-PA10,PB4 (default led0..led4, ld2 and b1 on the strip, PA1-PA15 and PC13 in the download; "
               "--vcd-pins is for the --vcd file)",
               [&c](std::string_view v) -> Result {
                   const auto pins = parse_vcd_pins(v);
                   if (!pins) return pins.error();
                   c.pins.emplace();
                   for (const VcdPin& p : *pins) c.pins->push_back({p.port, p.pin});
                   return std::nullopt;
               },
               group});
}

Expected<> check_web_options(const WebConfig& c, bool other_mode, bool run_for_given) {
    if (c.address && !c.enabled()) return Error{"--web-address needs --web [PORT]"};
    if (!c.allowed_origins.empty() && !c.enabled()) return Error{"--web-allow-origin needs --web [PORT]"};
    if (c.pins && !c.enabled()) return Error{"--web-pins needs --web [PORT]"};
    if (!c.enabled()) return {};
    if (other_mode)
        return Error{"--web, --gdb, --demo, --plot and --scenario each decide how the board runs; give one of them"};
    if (run_for_given) return Error{"--run-for does not go with --web: the page runs the board until you stop it"};
    return {};
}

Expected<> WebTool::check(const ToolContext& ctx) const {
    const CommandLine& c = ctx.command_line;
    const bool other_mode = c.has("--gdb") || c.has("--demo") || c.has("--plot") || c.has("--scenario");
    return check_web_options(config_, other_mode, c.has("--run-for"));
}

void announce_page(std::ostream& out, std::ostream& err, const std::vector<std::string>& urls, std::uint16_t port,
                   bool loopback_only) {
    out << "lumidrift-sim: the board is at " << urls.front() << " (port " << port << ")";
    for (std::size_t i = 1; i < urls.size(); ++i) out << (i + 1 == urls.size() ? " and " : ", ") << urls[i];
    out << "; Ctrl-C stops" << std::endl;
    if (!loopback_only)
        err << "lumidrift-sim: warning: the page has no password; anyone who can reach these addresses can drive "
               "the board"
            << std::endl;
}

int serve_web(Board& board, const WebConfig& c, std::ostream& out, std::ostream& err,
              std::function<void(Picoseconds, const ParsedCommand&)> on_command) {
    // The threads started below inherit the mask, so only this one takes Ctrl-C and SIGTERM.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

    int code = kExitOk;
    {
        BoardSession::Options session_options;
        session_options.pins = c.pins;
        session_options.on_command = std::move(on_command);
        BoardSession session(board, session_options);
        ServerOptions options;
        options.port = c.port.value_or(kDefaultWebPort);
        if (c.address) options.address = *c.address;
        options.allowed_origins = c.allowed_origins;
        std::unique_ptr<WebServer> server;
        try {
            server = std::make_unique<WebServer>(session, options);
        } catch (const std::runtime_error& e) {
            err << "lumidrift-sim: " << e.what() << "\n";
            code = kExitBadArgument;
        }
        if (server) {
            session.start();
            announce_page(out, err, server->urls(), server->port(), server->loopback_only());
            int sig = 0;
            sigwait(&stop_signals, &sig);
            server.reset();  // pages first: they hold subscriptions of the session
            session.stop();
            err << "lumidrift-sim: stopped at " << readable_time(board.machine().now()) << " of board time\n";
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return code;
}

}  // namespace lumidrift::sim::web
