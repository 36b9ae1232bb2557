#pragma once
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "lumidrift/sim/debug/gdb_stub.hpp"
#include "lumidrift/sim/debug_target.hpp"

// GDB remote protocol over TCP: one client at a time; a client that misbehaves or goes away is
// dropped and the server waits for the next one.
namespace lumidrift::sim::debug {

struct GdbServerOptions {
    std::string address = "127.0.0.1";  // loopback unless another interface is asked for
    std::uint16_t port = 0;             // 0: any free port (see GdbServer::port)
    GdbStubOptions stub{};
    std::ostream* log = nullptr;  // connection notices, one line each
    // When not -1: a descriptor that becomes readable when the server should end as by stop()
    // (the self-pipe of a signal handler).
    int stop_fd = -1;
};

enum class SessionEnd {
    Detached,      // the client sent `D`; the target is left as it is
    Killed,        // the client sent `k`; the target was reset
    Disconnected,  // the client went away (or the stream broke)
    Stopped,       // GdbServer::stop was called
};

std::string_view to_string(SessionEnd e);

class GdbServer {
public:
    GdbServer(DebugTarget& target, GdbServerOptions options = {});
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Binds and listens. Throws std::runtime_error saying which address and why.
    void listen();
    std::uint16_t port() const { return port_; }

    // Waits for a client and serves it until the session ends.
    SessionEnd serve_one();
    // Serves clients one after another until one detaches or kills the target, or `stop` is
    // called; clients that disconnect are replaced by the next one.
    SessionEnd serve();

    // Ends `serve`/`serve_one` from another thread, also while the target is running.
    void stop();

private:
    DebugTarget& target_;
    GdbServerOptions options_;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

// Serves one already connected stream (socket or socket pair) until the session ends. `wake_fd`
// and `stop_fd`, when not -1, end the session as Stopped once either becomes readable.
SessionEnd serve_connection(DebugTarget& target, int fd, const GdbStubOptions& options, int wake_fd = -1,
                            int stop_fd = -1);

}  // namespace lumidrift::sim::debug
