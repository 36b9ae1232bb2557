#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// WebSocket frames (RFC 6455) as the page server reads them from a client and writes them back.
// The reader takes the bytes as they come and checks every frame header before it keeps any of
// the payload, so nothing a client announces is received beyond the limits.
namespace lumidrift::sim::web {

enum class WsOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close codes the server sends.
enum class WsClose : std::uint16_t {
    Normal = 1000,
    GoingAway = 1001,        // the server stops, or the page stayed silent too long
    ProtocolError = 1002,    // a frame RFC 6455 forbids
    InvalidData = 1007,      // a text message that is not UTF-8
    PolicyViolation = 1008,  // the page read nothing for too long
    TooBig = 1009,           // a message beyond the command limit
    TryAgainLater = 1013,    // too many pages
};

// One server frame: FIN set, unmasked. The header alone, for a payload sent on its own:
std::string ws_frame(WsOpcode op, std::string_view payload);
std::string ws_frame_header(WsOpcode op, std::uint64_t payload_size);
// A close frame with its code and a reason for the user (cut to what a control frame holds).
std::string ws_close_frame(WsClose code, std::string_view reason);

class WsReader {
public:
    struct Event {
        enum class Kind {
            None,    // more bytes needed
            Text,    // a whole text message: `payload`
            Binary,  // a whole binary message (its size only: the payload is not kept)
            Ping,    // `payload` to echo in a pong
            Pong,
            Close,  // the peer closes: `code`, 1005 when it gave none
            Fail,   // the connection must end: `code` and `reason`
        };
        Kind kind = Kind::None;
        std::string payload;
        std::uint16_t code = 0;
        std::string reason;
    };

    // `max_message`: the longest text message taken; a frame that would make one longer fails
    // the connection (TooBig) as soon as its header is in.
    explicit WsReader(std::size_t max_message) : max_message_(max_message) {}

    // Takes bytes from `in` (removing what it used) and returns the next event; Kind::None when
    // `in` holds no whole one yet. After a Fail or a Close it takes nothing more.
    Event next(std::string& in);

private:
    Event fail(WsClose code, std::string reason);

    std::size_t max_message_;
    bool ended_ = false;
    // The frame whose payload is coming in.
    bool in_frame_ = false;
    WsOpcode op_ = WsOpcode::Text;
    bool fin_ = false;
    std::uint64_t left_ = 0;  // payload bytes still to come
    std::uint8_t mask_[4]{};
    std::uint64_t masked_ = 0;  // payload bytes unmasked so far, for the key's phase
    std::string control_;       // a control frame's payload
    // The message being assembled from data frames.
    std::optional<WsOpcode> message_;
    std::string text_;
    std::size_t message_size_ = 0;
};

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace lumidrift::sim::web
