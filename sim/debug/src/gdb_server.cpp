#include "lumidrift/sim/debug/gdb_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "lumidrift/sim/debug/rsp_codec.hpp"

namespace lumidrift::sim::debug {

std::string_view to_string(SessionEnd e) {
    switch (e) {
        case SessionEnd::Detached:
            return "detached";
        case SessionEnd::Killed:
            return "killed";
        case SessionEnd::Disconnected:
            return "disconnected";
        case SessionEnd::Stopped:
            return "stopped";
    }
    return "?";
}

namespace {

// One client connection: socket reads through the decoder, acks, retransmission.
class Connection {
public:
    Connection(DebugTarget& target, int fd, const GdbStubOptions& options, int wake_fd, int stop_fd)
        : stub_(target, options), fd_(fd), wake_fd_(wake_fd), stop_fd_(stop_fd), decoder_(options.max_packet) {}

    // Works through the queued events before reading again, since one read can hold several
    // packets. A lost connection ends the session here, once the queue is empty, or in on_event()
    // while a packet is handled.
    SessionEnd run() {
        for (;;) {
            while (!events_.empty()) {
                RspEvent ev = std::move(events_.front());
                events_.pop_front();
                if (auto end = on_event(ev)) return *end;
            }
            if (closed_) return stopped_ ? SessionEnd::Stopped : SessionEnd::Disconnected;
            receive(-1);
        }
    }

private:
    // Reads what is there (waiting up to `timeout_ms`, -1 for ever) into the event queue. While the
    // target runs only an interrupt counts: everything else the client sends then is dropped, one
    // buffer a poll, so a client that floods the socket holds no memory here.
    void receive(int timeout_ms, bool running = false) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 3, timeout_ms);  // a negative descriptor is left out
        if (n < 0) {
            if (errno != EINTR) closed_ = true;
            return;
        }
        if ((fds[1].revents | fds[2].revents) & POLLIN) {
            closed_ = stopped_ = true;
            return;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
        std::uint8_t buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) return;
            closed_ = true;
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            auto ev = decoder_.feed(buf[i]);
            if (!ev) continue;
            if (!running)
                events_.push_back(std::move(*ev));
            else if (ev->kind == RspEvent::Kind::Interrupt)
                interrupted_ = true;
        }
    }

    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE, which would end the process by default.
    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void send_packet(std::string_view payload) {
        // Kept in framed form so that a nack can have it sent again; each new packet replaces it.
        // A failed send shows up in closed_.
        last_sent_ = rsp_frame(payload);
        send_raw(last_sent_);
    }

    // True once the client has asked to stop the run (Ctrl-C) or gone away.
    bool poll_interrupt() {
        receive(0, true);
        if (interrupted_) {
            // Cleared on use, or the next run would stop at once.
            interrupted_ = false;
            return true;
        }
        // A lost client also stops the run; on_event() then sees closed_ and drops the reply.
        return closed_;
    }

    std::optional<SessionEnd> on_event(const RspEvent& ev) {
        switch (ev.kind) {
            case RspEvent::Kind::Ack:
            case RspEvent::Kind::Interrupt:  // nothing is running: nothing to stop
                return std::nullopt;
            case RspEvent::Kind::Nack:
                if (!no_ack_ && !last_sent_.empty()) send_raw(last_sent_);
                return std::nullopt;
            case RspEvent::Kind::BadPacket:
                if (!no_ack_) send_raw("-");
                return std::nullopt;
            // Acked although it is refused: a nack would ask the client for the same oversized
            // packet again.
            case RspEvent::Kind::Oversized:
                if (!no_ack_) send_raw("+");
                send_packet("E01");
                return std::nullopt;
            case RspEvent::Kind::Packet:
                break;
        }
        // The ack goes out before the packet is handled, because a continue may run for long and
        // the client could take silence for a lost packet.
        if (!no_ack_ && !send_raw("+")) return SessionEnd::Disconnected;
        const auto reply = stub_.handle(
            ev.payload, [this] { return poll_interrupt(); }, [this](std::string_view p) { send_packet(p); });
        if (closed_) return stopped_ ? SessionEnd::Stopped : SessionEnd::Disconnected;
        for (const auto& p : reply.packets) send_packet(p);
        // Switched only after the OK has been sent, so the request itself is still acked in the
        // old mode.
        if (reply.start_no_ack) no_ack_ = true;
        if (reply.action == GdbStub::Action::Kill) return SessionEnd::Killed;
        if (reply.action == GdbStub::Action::Detach) return SessionEnd::Detached;
        return std::nullopt;
    }

    GdbStub stub_;
    int fd_;
    int wake_fd_;
    int stop_fd_;
    RspDecoder decoder_;
    std::deque<RspEvent> events_;
    std::string last_sent_;
    bool no_ack_ = false;
    bool interrupted_ = false;  // an interrupt arrived while the target ran
    bool closed_ = false;
    bool stopped_ = false;
};

}  // namespace

SessionEnd serve_connection(DebugTarget& target, int fd, const GdbStubOptions& options, int wake_fd, int stop_fd) {
    // The client's session is the debugger attached: from its first packet to its end, however it ends.
    struct Attached {
        DebugTarget& target;
        explicit Attached(DebugTarget& t) : target(t) { target.set_debugger_attached(true); }
        ~Attached() { target.set_debugger_attached(false); }
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;
    } attached(target);
    return Connection(target, fd, options, wake_fd, stop_fd).run();
}

GdbServer::GdbServer(DebugTarget& target, GdbServerOptions options) : target_(target), options_(std::move(options)) {
    // Non-blocking, so that stop() cannot hang on a full pipe; a full pipe is readable anyway,
    // which is all the waits look for.
    if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("gdb server: cannot create a pipe: ") + std::strerror(errno));
}

GdbServer::~GdbServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_fds_)
        if (fd >= 0) ::close(fd);
}

void GdbServer::listen() {
    const std::string where = options_.address + ":" + std::to_string(options_.port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("gdb server: '" + options_.address +
                                 "' is not an IPv4 address; give one such as 127.0.0.1");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("gdb server: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
        // Saved first, since close() may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        // Back to -1 so that the destructor does not close it again and the next serve_one()
        // retries.
        listen_fd_ = -1;
        throw std::runtime_error("gdb server: cannot listen on " + where + ": " + why +
                                 "; choose another port or stop the program using it");
    }
    // With port 0 the kernel picks a free port, so the real one is read back for port_ and the
    // log.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (options_.log) *options_.log << "gdb server: listening on " << options_.address << ":" << port_ << "\n";
}

SessionEnd GdbServer::serve_one() {
    if (listen_fd_ < 0) listen();
    int client = -1;
    while (client < 0) {
        pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}, {options_.stop_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("gdb server: poll: ") + std::strerror(errno));
        }
        if ((fds[1].revents | fds[2].revents) & POLLIN) return SessionEnd::Stopped;
        if (fds[0].revents & POLLIN) client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.log) *options_.log << "gdb server: client connected\n";
    const SessionEnd end = serve_connection(target_, client, options_.stub, wake_fds_[0], options_.stop_fd);
    ::close(client);
    if (options_.log) *options_.log << "gdb server: client " << to_string(end) << "\n";
    return end;
}

SessionEnd GdbServer::serve() {
    for (;;) {
        const SessionEnd end = serve_one();
        // Only a dropped connection leads to another wait; detach, kill and stop end serving.
        if (end != SessionEnd::Disconnected) return end;
    }
}

void GdbServer::stop() {
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(wake_fds_[1], &b, 1);
}

}  // namespace lumidrift::sim::debug
