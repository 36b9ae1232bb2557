#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "lumidrift/sim/web/session.hpp"

// The page's server: HTTP for the page itself (compiled into the program) and the waveform
// download, a WebSocket at /ws for the protocol. Each page has its own writer thread and a bounded
// queue, so a page that stops reading loses frames and holds up nobody else.
namespace lumidrift::sim::web {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080;     // 0: any free port
    std::size_t queue_frames = 6;  // frames waiting for one page; beyond them the oldest are dropped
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
    std::string url() const;
    std::size_t pages() const;  // WebSocket connections open now

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The page's files, as the program serves them.
struct Asset {
    const char* path;  // "/app.js"
    const char* type;  // "text/javascript; charset=utf-8"
    const unsigned char* data;
    std::size_t size;
};
const Asset* find_asset(std::string_view path);

}  // namespace lumidrift::sim::web
