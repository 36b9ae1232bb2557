#include "lumidrift/sim/web/server.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "frame.hpp"
#include "lumidrift/sim/web/ws_frames.hpp"

namespace lumidrift::sim::web {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Threads civetweb keeps for plain HTTP beyond the pages' (each page holds one while open).
constexpr std::size_t kHttpThreads = 32;
// How often a waiting page thread looks whether the server stops.
constexpr auto kLook = 100ms;
constexpr std::size_t kReadChunk = 4096;

// What civetweb said when it could not start, for the error message.
struct StartLog {
    std::mutex mutex;
    std::string text;
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (s.ends_with('/')) s.pop_back();
    return s;
}

std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::vector<std::string> page_addresses(const std::string& address, const std::vector<std::string>& interfaces) {
    if (address != "0.0.0.0") return {address};
    std::vector<std::string> out{"127.0.0.1"};
    for (const auto& a : interfaces)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
}

namespace {

// The IPv4 addresses of this machine's interfaces.
std::vector<std::string> interface_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN]{};
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) &&
            std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

std::string ipv4_text(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN]{};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// The socket of a connection civetweb has just upgraded: the one whose own port is the server's
// and whose peer is the client (a TCP connection is one such pair). -1 when there is none.
int connection_socket(const mg_request_info& r) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        sockaddr_in local{}, peer{};
        socklen_t ln = sizeof local, pn = sizeof peer;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ln) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != r.server_port)
            continue;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pn) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != r.remote_port || ipv4_text(peer) != r.remote_addr)
            continue;
        found = static_cast<int>(fd);
        break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

struct WebServer::Impl {
    struct Page {
        int fd = -1;
        std::uint64_t subscription = 0;
        std::mutex mutex;  // guards the queue, the counts and `closing`
        std::condition_variable wake;
        struct Queued {
            Message message;
            FramePtr frame;  // null for answers and the hello
        };
        std::deque<Queued> queue;
        std::size_t frames = 0;   // frames in the queue
        std::size_t answers = 0;  // answers (and the hello) in the queue
        unsigned commands = 0;    // commands at the board, not answered yet
        unsigned window = 0;      // frames on their way before a "seen"; 0: no limit
        unsigned in_flight = 0;
        std::size_t dropped = 0;
        ConsoleText skipped;  // console text of the frames dropped since the last one written
        bool closing = false;
        std::mutex write_mutex;  // one frame at a time on the socket
        std::thread writer;
    };

    BoardSession& session;
    ServerOptions options;
    mg_context* ctx = nullptr;
    std::uint16_t port = 0;
    StartLog log;
    std::vector<std::string> addresses;  // where the page is reachable
    std::vector<std::string> origins;    // whose pages may open the WebSocket
    std::atomic<bool> stopping{false};

    mutable std::mutex pages_mutex;
    std::list<std::shared_ptr<Page>> pages;

    Impl(BoardSession& s, ServerOptions o) : session(s), options(std::move(o)) {}

    // Sends `head` and `body` in one go (one segment where they fit: a header sent alone would wait
    // for the peer's delayed acknowledgement) unless the page takes no byte for the idle time-out
    // or the server stops.
    bool send_all(Page& p, std::string_view head, std::string_view body = {}) {
        std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                                   iovec{const_cast<char*>(body.data()), body.size()}};
        std::size_t first = parts[0].iov_len > 0 ? 0 : 1;
        auto progress = Clock::now();
        while (first < parts.size() && parts[first].iov_len > 0) {
            msghdr m{};
            m.msg_iov = parts.data() + first;
            m.msg_iovlen = parts.size() - first;
            const ssize_t n = ::sendmsg(p.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                auto left = static_cast<std::size_t>(n);
                for (; first < parts.size() && left >= parts[first].iov_len; ++first) left -= parts[first].iov_len;
                if (first < parts.size()) {
                    parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                    parts[first].iov_len -= left;
                }
                progress = Clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            if (stopping.load(std::memory_order_relaxed) || Clock::now() - progress > options.idle_timeout)
                return false;
            pollfd w{p.fd, POLLOUT, 0};
            ::poll(&w, 1, static_cast<int>(std::chrono::milliseconds(kLook).count()));
        }
        return true;
    }

    bool write_text(Page& p, std::string_view text) {
        std::lock_guard w(p.write_mutex);
        return send_all(p, ws_frame_header(WsOpcode::Text, text.size()), text);
    }
    void write_control(Page& p, const std::string& frame) {
        std::lock_guard w(p.write_mutex);
        send_all(p, frame);
    }

    // Frames beyond the page's share are dropped oldest first, so a slow page sees the board as it
    // is now rather than seconds ago, their console text kept for the next frame written; answers
    // and the hello are never dropped (their number is bounded by what the page may have at the
    // board and by the reader, which waits).
    void enqueue(Page& p, const Message& m, const FramePtr& frame) {
        {
            std::lock_guard lock(p.mutex);
            if (p.closing) return;
            if (frame && ++p.frames > options.queue_frames) {
                const auto oldest = std::find_if(p.queue.begin(), p.queue.end(),
                                                 [](const Page::Queued& q) { return q.frame != nullptr; });
                p.skipped.append(oldest->frame->console, options.console_carry);
                p.queue.erase(oldest);
                --p.frames;
                ++p.dropped;
            }
            if (!frame) ++p.answers;
            p.queue.push_back({m, frame});
        }
        p.wake.notify_one();
    }

    // The first message that may go now: any answer; a frame while the page's window has room.
    static std::deque<Page::Queued>::iterator next_to_send(Page& p) {
        // Call with p.mutex held. With room in the window the head of the queue goes, and for an
        // empty queue begin() equals end(). With a window of 2 and two frames unanswered, the
        // search skips waiting frames, so an answer can overtake them.
        if (p.window == 0 || p.in_flight < p.window) return p.queue.begin();
        return std::find_if(p.queue.begin(), p.queue.end(), [](const Page::Queued& q) { return !q.frame; });
    }

    void write_loop(Page& p) {
        for (;;) {
            Message m;
            FramePtr frame;
            ConsoleText skipped;
            {
                std::unique_lock lock(p.mutex);
                p.wake.wait(lock, [&] { return p.closing || next_to_send(p) != p.queue.end(); });
                if (p.closing) return;
                const auto it = next_to_send(p);
                m = std::move(it->message);
                if (it->frame) {
                    --p.frames;
                    ++p.in_flight;
                    frame = std::move(it->frame);
                    skipped = std::exchange(p.skipped, {});
                } else {
                    --p.answers;
                }
                p.queue.erase(it);
            }
            if (!skipped.empty()) m = frame->with_earlier(skipped);
            if (!write_text(p, *m)) {
                std::lock_guard lock(p.mutex);
                p.closing = true;  // gone, or it took nothing for too long: the reader ends the page
                p.queue.clear();
                return;
            }
        }
    }

    // "flow" and "seen" are the page's own business: answered here, the board is not involved.
    bool flow_command(Page& p, const ParsedCommand& c) {
        if (!c.command) return false;
        if (std::holds_alternative<Seen>(*c.command)) {
            {
                std::lock_guard lock(p.mutex);
                if (p.in_flight > 0) --p.in_flight;
            }
            p.wake.notify_one();
            return true;
        }
        if (const auto* f = std::get_if<Flow>(&*c.command)) {
            {
                std::lock_guard lock(p.mutex);
                p.window = f->window;
                p.in_flight = 0;
            }
            std::string ack = R"({"ev":"ack","cmd":"flow")";
            if (c.id) ack += ",\"id\":" + *c.id;
            enqueue(p, std::make_shared<const std::string>(ack + "}"), nullptr);
            return true;
        }
        return false;
    }

    void command(const std::shared_ptr<Page>& page, std::string_view text) {
        ParsedCommand parsed = parse_command(text);
        if (flow_command(*page, parsed)) return;
        bool counted = false;
        if (parsed.command) {
            std::lock_guard lock(page->mutex);
            if (page->commands >= kMaxPageCommands) {
                parsed.command = Error{"this page has " + std::to_string(kMaxPageCommands) +
                                       " commands waiting for the board; send more after their answers"};
            } else {
                ++page->commands;
                counted = true;
            }
        }
        std::weak_ptr<Page> weak = page;
        session.post(std::move(parsed), [this, weak, counted](const Message& m, const FramePtr&) {
            auto p = weak.lock();
            if (!p) return;
            if (counted) {
                std::lock_guard lock(p->mutex);
                --p->commands;
            }
            enqueue(*p, m, nullptr);
        });
    }

    // Reads the page's frames until it closes, breaks the protocol, falls silent or the server
    // stops. Only the frame headers' checks decide what is received: nothing beyond a command's
    // size is kept.
    void serve(const std::shared_ptr<Page>& page) {
        Page& p = *page;
        WsReader reader(kMaxCommandBytes);
        std::string in;
        std::array<char, kReadChunk> buf{};
        auto heard = Clock::now();
        bool pinged = false;
        const auto end_with = [&](WsClose code, const std::string& reason) {
            write_control(p, ws_close_frame(code, reason));
        };
        for (;;) {
            if (stopping.load(std::memory_order_relaxed)) {
                end_with(WsClose::GoingAway, "the page server stops");
                return;
            }
            bool full = false;
            bool busy = false;
            {
                std::lock_guard lock(p.mutex);
                if (p.closing) return;  // the writer gave up on it
                // A page that reads none of its answers is not read from either, until it does.
                full = p.answers >= kMaxPageAnswers;
                // A page whose commands the board is still working on is not silent.
                busy = p.commands > 0;
            }
            pollfd r{p.fd, static_cast<short>(full ? 0 : POLLIN), 0};
            const int ready = ::poll(&r, 1, static_cast<int>(std::chrono::milliseconds(kLook).count()));
            const auto now = Clock::now();
            if (ready > 0 && (r.revents & (POLLERR | POLLNVAL))) return;
            if (ready <= 0 || !(r.revents & (POLLIN | POLLHUP))) {
                if (full || busy) {
                    heard = now;  // the writer decides whether a page that does not read stays
                    continue;
                }
                if (now - heard > options.idle_timeout) {
                    end_with(WsClose::GoingAway, "the page said nothing for " + seconds_text(options.idle_timeout));
                    return;
                }
                if (!pinged && now - heard > options.idle_timeout / 2) {
                    write_control(p, ws_frame(WsOpcode::Ping, {}));
                    pinged = true;
                }
                continue;
            }
            const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0) return;  // the page went away
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return;
            }
            heard = now;
            pinged = false;
            in.append(buf.data(), static_cast<std::size_t>(n));
            for (;;) {
                WsReader::Event e = reader.next(in);
                using Kind = WsReader::Event::Kind;
                switch (e.kind) {
                    case Kind::None:
                        break;
                    case Kind::Text:
                        command(page, e.payload);
                        continue;
                    case Kind::Binary:
                        enqueue(p,
                                std::make_shared<const std::string>(
                                    R"({"ev":"error","message":"binary message; the protocol sends JSON text"})"),
                                nullptr);
                        continue;
                    case Kind::Ping:
                        write_control(p, ws_frame(WsOpcode::Pong, e.payload));
                        continue;
                    case Kind::Pong:
                        continue;
                    case Kind::Close:
                        end_with(WsClose::Normal, "");
                        return;
                    case Kind::Fail:
                        if (e.code == static_cast<std::uint16_t>(WsClose::TooBig))
                            write_text(p,
                                       R"({"ev":"error","message":")" + e.reason + R"(, so the connection closes"})");
                        end_with(static_cast<WsClose>(e.code), e.reason);
                        return;
                }
                break;
            }
        }
    }

    bool origin_allowed(std::string_view origin) const {
        const std::string o = lower(std::string(origin));
        return std::find(origins.begin(), origins.end(), o) != origins.end();
    }

    // --- civetweb callbacks --------------------------------------------------------------------
    static int on_http(mg_connection* conn, void* cbdata) {
        auto& self = *static_cast<Impl*>(cbdata);
        const mg_request_info* req = mg_get_request_info(conn);
        std::string_view path = req->local_uri ? req->local_uri : "/";
        const std::string_view method = req->request_method;
        if (method != "GET" && method != "HEAD") {
            mg_send_http_error(conn, 405, "%s", "the page's server only answers GET and HEAD");
            return 405;
        }
        const bool head = method == "HEAD";
        if (path == "/board.vcd") {
            constexpr const char* kVcdHeaders =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Disposition: attachment; filename=\"board.vcd\"\r\nCache-Control: no-store\r\n";
            if (head) {
                // The file is written for a GET only; its length is not known before.
                mg_printf(conn, "%sConnection: close\r\n\r\n", kVcdHeaders);
                return 200;
            }
            std::string vcd;
            try {
                vcd = self.session.vcd();
            } catch (const std::exception& e) {
                mg_send_http_error(conn, 500, "the waveform could not be written: %s", e.what());
                return 500;
            }
            mg_printf(conn, "%sContent-Length: %zu\r\nConnection: close\r\n\r\n", kVcdHeaders, vcd.size());
            mg_write(conn, vcd.data(), vcd.size());
            return 200;
        }
        if (path == "/") path = "/index.html";
        const Asset* a = find_asset(path);
        if (!a) {
            mg_send_http_error(conn, 404, "%s", "no such file; the page is at /");
            return 404;
        }
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-cache\r\n"
                  "Content-Security-Policy: default-src 'self'; connect-src 'self' ws: wss:\r\n"
                  "Connection: close\r\n\r\n",
                  a->type, a->size);
        if (!head) mg_write(conn, a->data, a->size);
        return 200;
    }

    // A refusal of a handshake, written whole: civetweb's error page leaves out the status line here.
    static void refuse(mg_connection* conn, int status, const char* reason, const std::string& text) {
        const std::string body = text + "\n";
        mg_printf(conn,
                  "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                  "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                  status, reason, body.size());
        mg_write(conn, body.data(), body.size());
    }

    // Before the handshake: a page from another site, or one page too many, is refused.
    static int on_ws_connect(const mg_connection* c, void* cbdata) {
        auto& self = *static_cast<Impl*>(cbdata);
        auto* conn = const_cast<mg_connection*>(c);  // civetweb hands the connection over const
        if (const char* origin = mg_get_header(conn, "Origin"); origin && !self.origin_allowed(origin)) {
            refuse(conn, 403, "Forbidden",
                   std::string("a page from ") + origin +
                       " may not drive the board; only the page served here may (start lumidrift-sim with "
                       "--web-allow-origin " +
                       origin + " to let that one in)");
            return 1;
        }
        if (self.pages_open() >= self.options.max_pages) {
            refuse(conn, 503, "Service Unavailable",
                   std::to_string(self.options.max_pages) +
                       " pages are open, the most the server takes; close one and reload this one");
            return 1;
        }
        return 0;
    }

    std::size_t pages_open() const {
        std::lock_guard lock(pages_mutex);
        return pages.size();
    }

    // After the handshake civetweb's thread serves the page here until it ends; the frames are
    // read from the socket itself, so each header is checked before its payload comes in.
    static void on_ws_ready(mg_connection* conn, void* cbdata) {
        auto& self = *static_cast<Impl*>(cbdata);
        auto page = std::make_shared<Page>();
        page->fd = connection_socket(*mg_get_request_info(conn));
        if (page->fd < 0) return;  // on_ws_data closes it
        const int on = 1;          // frames go out as they are written, not held back to fill a segment
        ::setsockopt(page->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            std::lock_guard lock(self.pages_mutex);
            if (self.pages.size() >= self.options.max_pages) {
                // Another handshake took the last place after this one was let in.
                self.write_control(*page, ws_close_frame(WsClose::TryAgainLater, "too many pages open; reload later"));
                ::shutdown(page->fd, SHUT_RDWR);
                return;
            }
            self.pages.push_back(page);
        }
        mg_set_user_connection_data(conn, page.get());
        page->writer = std::thread([&self, p = page.get()] { self.write_loop(*p); });
        std::weak_ptr<Page> weak = page;
        page->subscription = self.session.subscribe([&self, weak](const Message& m, const FramePtr& frame) {
            if (auto p = weak.lock()) self.enqueue(*p, m, frame);
        });
        self.serve(page);
        self.session.unsubscribe(page->subscription);
        {
            std::lock_guard lock(page->mutex);
            page->closing = true;
            page->queue.clear();
        }
        page->wake.notify_one();
        page->writer.join();
        {
            std::lock_guard lock(self.pages_mutex);
            self.pages.remove(page);
        }
        // civetweb's own reading ends at once, and it closes the socket.
        ::shutdown(page->fd, SHUT_RDWR);
    }

    // Only reached when the socket was not found: the connection closes.
    static int on_ws_data(mg_connection*, int, char*, size_t, void*) { return 0; }
    static void on_ws_close(const mg_connection*, void*) {}

    static int on_log(const mg_connection* conn, const char* message) {
        // The context's user data is the Impl pointer given to mg_start, so messages logged during
        // a failed start can be collected for the constructor's exception.
        if (const mg_context* c = mg_get_context(conn))
            if (auto* self = static_cast<Impl*>(mg_get_user_data(c))) {
                std::lock_guard lock(self->log.mutex);
                if (!self->log.text.empty()) self->log.text += "; ";
                self->log.text += message;
            }
        return 1;  // civetweb prints nothing itself
    }
};

WebServer::WebServer(BoardSession& session, ServerOptions options)
    : impl_(std::make_unique<Impl>(session, std::move(options))) {
    mg_init_library(0);
    Impl& i = *impl_;
    const std::string listen = i.options.address + ":" + std::to_string(i.options.port);
    const std::string threads = std::to_string(i.options.max_pages + kHttpThreads);
    const std::string header_ms = std::to_string(i.options.header_timeout.count());
    const char* config[] = {
        "listening_ports", listen.c_str(),      "num_threads", threads.c_str(), "request_timeout_ms",
        header_ms.c_str(), "enable_keep_alive", "no",          nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = &Impl::on_log;
    i.ctx = mg_start(&callbacks, &i, config);
    if (!i.ctx) {
        std::string why;
        {
            std::lock_guard lock(i.log.mutex);
            why = i.log.text;
        }
        mg_exit_library();
        throw std::runtime_error("cannot serve the page on " + listen + (why.empty() ? "" : " (" + why + ")") +
                                 "; the port may be in use: choose another with --web PORT, or --web 0 for any "
                                 "free one");
    }
    mg_server_port ports[4]{};
    const int n = mg_get_server_ports(i.ctx, 4, ports);
    i.port = n > 0 ? static_cast<std::uint16_t>(ports[0].port) : i.options.port;

    i.addresses = page_addresses(i.options.address,
                                 i.options.address == "0.0.0.0" ? interface_addresses() : std::vector<std::string>{});
    const std::string p = ":" + std::to_string(i.port);
    for (const auto& a : i.addresses) i.origins.push_back("http://" + a + p);
    if (i.options.address == "127.0.0.1" || i.options.address == "0.0.0.0") {
        i.origins.push_back("http://127.0.0.1" + p);
        i.origins.push_back("http://localhost" + p);
    }
    for (const auto& o : i.options.allowed_origins) i.origins.push_back(lower(o));
    // The handlers come last: they read what is set above. Until then civetweb answers 404.
    mg_set_request_handler(i.ctx, "/", &Impl::on_http, &i);
    mg_set_websocket_handler(i.ctx, "/ws", &Impl::on_ws_connect, &Impl::on_ws_ready, &Impl::on_ws_data,
                             &Impl::on_ws_close, &i);
}

WebServer::~WebServer() {
    Impl& i = *impl_;
    i.stopping.store(true);
    // civetweb's accepting thread looks at its stop flag only between connections or every two
    // seconds; connections of our own wake it, so a stop takes a moment rather than seconds.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        mg_stop(i.ctx);
        stopped.store(true);
    });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(i.port);
    ::inet_pton(AF_INET, i.options.address == "0.0.0.0" ? "127.0.0.1" : i.options.address.c_str(), &a.sin_addr);
    for (int tries = 0; tries < 40 && !stopped.load(); ++tries) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0) {
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            ::close(fd);
        }
        std::this_thread::sleep_for(50ms);
    }
    stopper.join();
    mg_exit_library();
}

std::uint16_t WebServer::port() const { return impl_->port; }

std::vector<std::string> WebServer::urls() const {
    std::vector<std::string> out;
    for (const auto& a : impl_->addresses) out.push_back("http://" + a + ":" + std::to_string(impl_->port) + "/");
    return out;
}

std::string WebServer::url() const { return urls().front(); }

bool WebServer::loopback_only() const {
    return std::all_of(impl_->addresses.begin(), impl_->addresses.end(),
                       [](const std::string& a) { return a.starts_with("127."); });
}

std::size_t WebServer::pages() const { return impl_->pages_open(); }

}  // namespace lumidrift::sim::web
