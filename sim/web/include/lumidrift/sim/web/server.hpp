#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumidrift/sim/web/session.hpp"

// The page's server: HTTP for the page itself (compiled into the program) and the waveform
// download, a WebSocket at /ws for the protocol. Each page has its own writer thread and bounded
// queues, so a page that stops reading skips frames (their console text goes with the next one it
// takes) and holds up nobody else.
namespace lumidrift::sim::web {

// Per page: commands at the board not yet answered, and answers not yet written. A command
// beyond the first is refused with an error; past the second the server stops reading the page
// until it takes its answers.
inline constexpr unsigned kMaxPageCommands = 32;
inline constexpr std::size_t kMaxPageAnswers = 64;

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080;     // 0: any free port
    std::size_t queue_frames = 6;  // frames waiting for one page; beyond them the oldest are dropped
    // Console text of dropped frames kept for one page, per channel, until its next frame carries
    // it; beyond it the oldest goes and that frame's "console_dropped" counts it.
    std::size_t console_carry = 64 * 1024;
    // Pages open at once; one more is refused with 503 (HTTP has threads of its own beyond them).
    std::size_t max_pages = 16;
    // A request's head must be in within this.
    std::chrono::milliseconds header_timeout{3000};
    // A page that sends nothing for half of this gets a ping; silent for all of it (or taking
    // none of the bytes sent to it for that long) it is closed.
    std::chrono::milliseconds idle_timeout{20000};
    // Origins besides the page's own (http://ADDRESS:PORT as served, and the 127.0.0.1 and
    // localhost forms) whose pages may open the WebSocket, e.g. "http://mybox.local:8080". A
    // handshake without an Origin (not from a browser) is taken too.
    std::vector<std::string> allowed_origins;
};

class WebServer {
public:
    // Listens at once. Throws std::runtime_error with a message for the user when it cannot (the
    // port is in use, the address is not this machine's).
    WebServer(BoardSession& session, ServerOptions options);
    ~WebServer();  // closes every page
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    std::uint16_t port() const;
    std::string url() const;                // the first of urls()
    std::vector<std::string> urls() const;  // every address it is reachable on
    bool loopback_only() const;             // only this machine can reach it
    std::size_t pages() const;              // WebSocket connections open now

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Where a server listening on `address` is reached: that address, or for 0.0.0.0 127.0.0.1 and
// each of `interfaces` (this machine's IPv4 addresses).
std::vector<std::string> page_addresses(const std::string& address, const std::vector<std::string>& interfaces);

// The page's files, as the program serves them.
struct Asset {
    const char* path;  // "/app.js"
    const char* type;  // "text/javascript; charset=utf-8"
    const unsigned char* data;
    std::size_t size;
};
const Asset* find_asset(std::string_view path);

}  // namespace lumidrift::sim::web
