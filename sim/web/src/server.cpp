#include "lumidrift/sim/web/server.hpp"

#include <civetweb.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumidrift::sim::web {

namespace {

constexpr int kOpcodeMask = 0x0F;
constexpr int kFinBit = 0x80;

// What civetweb said when it could not start, for the error message.
struct StartLog {
    std::mutex mutex;
    std::string text;
};

}  // namespace

struct WebServer::Impl {
    struct Page {
        mg_connection* conn = nullptr;
        std::uint64_t subscription = 0;
        std::mutex mutex;  // guards the queue and `closing`
        std::condition_variable wake;
        struct Queued {
            Message message;
            bool frame;
        };
        std::deque<Queued> queue;
        std::size_t frames = 0;  // frames in the queue
        unsigned window = 0;     // frames on their way before a "seen"; 0: no limit
        unsigned in_flight = 0;
        std::size_t dropped = 0;
        bool closing = false;
        std::mutex write_mutex;  // one frame at a time on the socket
        std::string partial;     // a fragmented message so far
        bool too_long = false;
        std::thread writer;
    };

    BoardSession& session;
    ServerOptions options;
    mg_context* ctx = nullptr;
    std::uint16_t port = 0;
    StartLog log;

    mutable std::mutex pages_mutex;
    std::list<std::shared_ptr<Page>> pages;

    Impl(BoardSession& s, ServerOptions o) : session(s), options(std::move(o)) {}

    // Frames beyond the page's share are dropped oldest first, so a slow page sees the board as it
    // is now rather than seconds ago; answers and the hello are never dropped.
    void enqueue(Page& p, const Message& m, bool frame) {
        {
            std::lock_guard lock(p.mutex);
            if (p.closing) return;
            if (frame && ++p.frames > options.queue_frames) {
                const auto oldest =
                    std::find_if(p.queue.begin(), p.queue.end(), [](const Page::Queued& q) { return q.frame; });
                p.queue.erase(oldest);
                --p.frames;
                ++p.dropped;
            }
            p.queue.push_back({m, frame});
        }
        p.wake.notify_one();
    }

    // The first message that may go now: any answer; a frame while the page's window has room.
    static std::deque<Page::Queued>::iterator next_to_send(Page& p) {
        if (p.window == 0 || p.in_flight < p.window) return p.queue.begin();
        return std::find_if(p.queue.begin(), p.queue.end(), [](const Page::Queued& q) { return !q.frame; });
    }

    static void write_loop(Page& p) {
        for (;;) {
            Message m;
            {
                std::unique_lock lock(p.mutex);
                p.wake.wait(lock, [&] { return p.closing || next_to_send(p) != p.queue.end(); });
                if (p.closing) return;
                const auto it = next_to_send(p);
                m = std::move(it->message);
                if (it->frame) {
                    --p.frames;
                    ++p.in_flight;
                }
                p.queue.erase(it);
            }
            std::lock_guard w(p.write_mutex);
            if (mg_websocket_write(p.conn, MG_WEBSOCKET_OPCODE_TEXT, m->data(), m->size()) <= 0) {
                std::lock_guard lock(p.mutex);
                p.closing = true;  // the socket is gone; the close handler cleans up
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
            enqueue(p, std::make_shared<const std::string>(ack + "}"), false);
            return true;
        }
        return false;
    }

    static void write_now(Page& p, const std::string& text) {
        std::lock_guard w(p.write_mutex);
        mg_websocket_write(p.conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
    }

    // --- civetweb callbacks --------------------------------------------------------------------
    static int on_http(mg_connection* conn, void* cbdata) {
        auto& self = *static_cast<Impl*>(cbdata);
        const mg_request_info* req = mg_get_request_info(conn);
        std::string_view path = req->local_uri ? req->local_uri : "/";
        if (std::string_view(req->request_method) != "GET" && std::string_view(req->request_method) != "HEAD") {
            mg_send_http_error(conn, 405, "%s", "the page's server only answers GET");
            return 405;
        }
        if (path == "/board.vcd") {
            const std::string vcd = self.session.vcd();
            mg_printf(conn,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Disposition: attachment; filename=\"board.vcd\"\r\nCache-Control: no-store\r\n"
                      "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                      vcd.size());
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
        mg_write(conn, a->data, a->size);
        return 200;
    }

    static int on_ws_connect(const mg_connection*, void*) { return 0; }

    static void on_ws_ready(mg_connection* conn, void* cbdata) {
        auto& self = *static_cast<Impl*>(cbdata);
        auto page = std::make_shared<Page>();
        page->conn = conn;
        {
            std::lock_guard lock(self.pages_mutex);
            self.pages.push_back(page);
        }
        mg_set_user_connection_data(conn, page.get());
        page->writer = std::thread([p = page.get()] { write_loop(*p); });
        std::weak_ptr<Page> weak = page;
        page->subscription = self.session.subscribe([&self, weak](const Message& m, bool frame) {
            if (auto p = weak.lock()) self.enqueue(*p, m, frame);
        });
    }

    static int on_ws_data(mg_connection* conn, int bits, char* data, size_t len, void* cbdata) {
        auto& self = *static_cast<Impl*>(cbdata);
        auto* page = static_cast<Page*>(mg_get_user_connection_data(conn));
        if (!page) return 0;
        const int opcode = bits & kOpcodeMask;
        switch (opcode) {
            case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
                return 0;
            case MG_WEBSOCKET_OPCODE_PING:
            case MG_WEBSOCKET_OPCODE_PONG:
                return 1;  // civetweb answers pings itself
            case MG_WEBSOCKET_OPCODE_BINARY:
                write_now(*page, R"({"ev":"error","message":"binary message; the protocol sends JSON text"})");
                return 1;
            case MG_WEBSOCKET_OPCODE_TEXT:
                page->partial.clear();
                page->too_long = false;
                break;
            case MG_WEBSOCKET_OPCODE_CONTINUATION:
                break;
            default:
                return 0;
        }
        if (page->partial.size() + len > kMaxCommandBytes) {
            page->too_long = true;
            page->partial.clear();
        } else if (!page->too_long) {
            page->partial.append(data, len);
        }
        if (!(bits & kFinBit)) return 1;
        if (page->too_long) {
            write_now(*page, R"({"ev":"error","message":"message too long; a command is at most )" +
                                 std::to_string(kMaxCommandBytes) + R"( bytes, so the connection closes"})");
            return 0;
        }
        std::weak_ptr<Page> weak;
        {
            std::lock_guard lock(self.pages_mutex);
            for (auto& p : self.pages)
                if (p.get() == page) weak = p;
        }
        ParsedCommand parsed = parse_command(page->partial);
        page->partial.clear();
        if (self.flow_command(*page, parsed)) return 1;
        self.session.post(std::move(parsed), [&self, weak](const Message& m, bool) {
            if (auto p = weak.lock()) self.enqueue(*p, m, false);
        });
        return 1;
    }

    static void on_ws_close(const mg_connection* conn, void* cbdata) {
        auto& self = *static_cast<Impl*>(cbdata);
        auto* raw = static_cast<Page*>(mg_get_user_connection_data(conn));
        if (!raw) return;
        std::shared_ptr<Page> page;
        {
            std::lock_guard lock(self.pages_mutex);
            for (auto it = self.pages.begin(); it != self.pages.end(); ++it)
                if (it->get() == raw) {
                    page = *it;
                    self.pages.erase(it);
                    break;
                }
        }
        if (!page) return;
        self.session.unsubscribe(page->subscription);
        {
            std::lock_guard lock(page->mutex);
            page->closing = true;
            page->queue.clear();
        }
        page->wake.notify_one();
        if (page->writer.joinable()) page->writer.join();
    }

    static int on_log(const mg_connection* conn, const char* message) {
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
    const char* config[] = {"listening_ports",
                            listen.c_str(),
                            "num_threads",
                            "24",
                            "request_timeout_ms",
                            "10000",
                            "websocket_timeout_ms",
                            "3600000",
                            "enable_keep_alive",
                            "no",
                            nullptr};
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
    mg_set_request_handler(i.ctx, "/", &Impl::on_http, &i);
    mg_set_websocket_handler(i.ctx, "/ws", &Impl::on_ws_connect, &Impl::on_ws_ready, &Impl::on_ws_data,
                             &Impl::on_ws_close, &i);
    mg_server_port ports[4]{};
    const int n = mg_get_server_ports(i.ctx, 4, ports);
    i.port = n > 0 ? static_cast<std::uint16_t>(ports[0].port) : i.options.port;
}

WebServer::~WebServer() {
    mg_stop(impl_->ctx);
    mg_exit_library();
}

std::uint16_t WebServer::port() const { return impl_->port; }

std::string WebServer::url() const {
    const std::string host = impl_->options.address == "0.0.0.0" ? "127.0.0.1" : impl_->options.address;
    return "http://" + host + ":" + std::to_string(impl_->port) + "/";
}

std::size_t WebServer::pages() const {
    std::lock_guard lock(impl_->pages_mutex);
    return impl_->pages.size();
}

}  // namespace lumidrift::sim::web
