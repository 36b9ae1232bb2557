#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// A WebSocket client on a plain socket, for tests that need to send what a browser never would:
// bad frames, a message cut short, or nothing read at all.
namespace lumidrift::sim::web::test {

class WsClient {
public:
    enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

    // Connects and upgrades; `receive_buffer` > 0 shrinks the socket's buffer (a client that never
    // reads); `headers` go into the handshake ("Origin: http://...\r\n").
    explicit WsClient(std::uint16_t port, int receive_buffer = 0, const std::string& headers = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        send_raw(
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            headers + "\r\n");
        while (buffer_.find("\r\n\r\n") == std::string::npos)
            if (!fill(std::chrono::seconds(5))) return;
        const auto end = buffer_.find("\r\n\r\n") + 4;
        upgraded_ = buffer_.starts_with("HTTP/1.1 101");
        if (!upgraded_) {
            while (fill(std::chrono::seconds(2))) {
            }
            response_ = buffer_;  // a refusal: the whole answer
            buffer_.clear();
            return;
        }
        response_ = buffer_.substr(0, end);
        buffer_.erase(0, end);
    }
    ~WsClient() { close(); }
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool upgraded() const { return upgraded_; }
    // The handshake's answer: the head of a 101, or all of a refusal.
    const std::string& response() const { return response_; }
    int fd() const { return fd_; }
    bool closed() const { return closed_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // One frame as clients send them (masked); `declared` overrides the payload length in the
    // header, `first_byte_bits` are or-ed into its first byte (RSV bits), `masked` false sends it bare.
    static std::string frame(std::uint8_t op, std::string_view payload, bool fin = true,
                             std::optional<std::uint64_t> declared = {}, std::uint8_t first_byte_bits = 0,
                             bool masked = true) {
        std::string f;
        f += static_cast<char>((fin ? 0x80 : 0) | first_byte_bits | op);
        const std::uint64_t len = declared.value_or(payload.size());
        const std::uint8_t mask_bit = masked ? 0x80 : 0;
        if (len < 126) {
            f += static_cast<char>(mask_bit | len);
        } else if (len < 65536) {
            f += static_cast<char>(mask_bit | 126);
            f += static_cast<char>(len >> 8);
            f += static_cast<char>(len & 0xFF);
        } else {
            f += static_cast<char>(mask_bit | 127);
            for (int i = 7; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 0xFF);
        }
        constexpr char kMask[4] = {0x12, 0x34, 0x56, 0x78};
        if (!masked) return f.append(payload);
        f.append(kMask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ kMask[i % 4]);
        return f;
    }
    void send_frame(Opcode op, std::string_view payload, bool fin = true, std::optional<std::uint64_t> declared = {}) {
        send_raw(frame(op, payload, fin, declared));
    }
    void send_text(std::string_view text) { send_frame(kText, text); }

    // The next frame of any kind (opcode, payload), or nullopt when the connection ended or nothing
    // came in time. A close frame's payload is its code (two bytes) and reason.
    std::optional<std::pair<std::uint8_t, std::string>> receive_frame(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto m = parse()) {
                if (m->first == kClose) closed_ = true;
                return m;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) return std::nullopt;
        }
    }
    // The close frame's code once the server closes (skipping what comes before), 0 if it did not.
    int close_code(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto f = receive_frame(
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
            if (f->first == kClose)
                return f->second.size() >= 2
                           ? (static_cast<std::uint8_t>(f->second[0]) << 8) | static_cast<std::uint8_t>(f->second[1])
                           : 1005;
        return 0;
    }

    // The next text message, or nullopt when the server closed or nothing came in time. Pings on
    // the way are answered.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto m = parse()) {
                if (m->first == kClose) {
                    closed_ = true;
                    return std::nullopt;
                }
                if (m->first == kText) return m->second;
                if (m->first == kPing) send_raw(frame(kPong, m->second));  // as every client must
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) return std::nullopt;
        }
    }
    // The first event for which `match` holds, skipping others.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto m = receive(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!m) return std::nullopt;
            auto j = nlohmann::json::parse(*m, nullptr, false);
            if (!j.is_discarded() && match(j)) return j;
        }
        return std::nullopt;
    }
    std::optional<nlohmann::json> wait_for_event(std::string_view ev,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for([ev](const nlohmann::json& j) { return j.value("ev", "") == ev; }, timeout);
    }

private:
    // Waits for data and reads once. False means either a timeout or an ended connection, and only
    // the second sets closed_.
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // One whole frame from the buffer: (opcode, payload).
    std::optional<std::pair<std::uint8_t, std::string>> parse() {
        // Every early return leaves the buffer as it was, so the next call starts again at the
        // same frame once more bytes are in.
        if (buffer_.size() < 2) return std::nullopt;
        // The cast to unsigned keeps bytes from 0x80 up from turning negative when they are
        // widened.
        const auto b = [this](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
        std::uint64_t len = b(1) & 0x7F;
        std::size_t at = 2;
        if (len == 126) {
            if (buffer_.size() < 4) return std::nullopt;
            // The bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
            len = (std::uint64_t{b(2)} << 8) | b(3);
            at = 4;
        } else if (len == 127) {
            if (buffer_.size() < 10) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
            at = 10;
        }
        if (buffer_.size() < at + len) return std::nullopt;
        std::pair<std::uint8_t, std::string> out{static_cast<std::uint8_t>(b(0) & 0x0F), buffer_.substr(at, len)};
        // Removes exactly one frame; the start of the next one may already follow it.
        buffer_.erase(0, at + len);
        return out;
    }

    int fd_ = -1;
    bool upgraded_ = false;
    std::string response_;
    bool closed_ = false;
    // Bytes received but not yet handed out; after the upgrade it begins at a frame boundary.
    std::string buffer_;
};

}  // namespace lumidrift::sim::web::test
