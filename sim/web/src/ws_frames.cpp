#include "lumidrift/sim/web/ws_frames.hpp"

#include <algorithm>

namespace lumidrift::sim::web {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsvBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;  // a 16-bit length follows
constexpr std::uint8_t kLength64 = 127;  // a 64-bit length follows
constexpr std::size_t kMaskBytes = 4;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::uint16_t kNoCodeGiven = 1005;

bool is_control(WsOpcode op) { return static_cast<std::uint8_t>(op) & 0x08; }

bool defined(std::uint8_t op) {
    switch (static_cast<WsOpcode>(op)) {
        case WsOpcode::Continuation:
        case WsOpcode::Text:
        case WsOpcode::Binary:
        case WsOpcode::Close:
        case WsOpcode::Ping:
        case WsOpcode::Pong:
            return true;
    }
    return false;
}

std::uint8_t byte(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

std::string ws_frame_header(WsOpcode op, std::uint64_t n) {
    std::string f;
    f += static_cast<char>(kFin | static_cast<std::uint8_t>(op));
    if (n < kLength16) {
        f += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(kLength16);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(kLength64);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    return f;
}

std::string ws_frame(WsOpcode op, std::string_view payload) {
    return ws_frame_header(op, payload.size()).append(payload);
}

std::string ws_close_frame(WsClose code, std::string_view reason) {
    const auto c = static_cast<std::uint16_t>(code);
    std::size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
    // Cut at a character's start, so the reason stays UTF-8.
    while (keep < reason.size() && keep > 0 && (static_cast<std::uint8_t>(reason[keep]) & 0xC0) == 0x80) --keep;
    std::string payload{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    payload.append(reason.substr(0, keep));
    return ws_frame(WsOpcode::Close, payload);
}

WsReader::Event WsReader::fail(WsClose code, std::string reason) {
    ended_ = true;
    Event e;
    e.kind = Event::Kind::Fail;
    e.code = static_cast<std::uint16_t>(code);
    e.reason = std::move(reason);
    return e;
}

WsReader::Event WsReader::next(std::string& in) {
    using Kind = Event::Kind;
    for (;;) {
        if (ended_) {
            in.clear();
            return {};
        }
        if (!in_frame_) {
            if (in.size() < 2) return {};
            const std::uint8_t b0 = byte(in, 0);
            const std::uint8_t b1 = byte(in, 1);
            if (b0 & kRsvBits) return fail(WsClose::ProtocolError, "RSV bits set; no extension was agreed");
            const std::uint8_t op = b0 & kOpcodeBits;
            if (!defined(op)) return fail(WsClose::ProtocolError, "opcode " + std::to_string(op) + " is not defined");
            if (!(b1 & kMaskBit)) return fail(WsClose::ProtocolError, "a client's frames must be masked");
            const std::uint8_t len7 = b1 & kLengthBits;
            const std::size_t length_bytes = len7 == kLength16 ? 2 : len7 == kLength64 ? 8 : 0;
            const std::size_t header = 2 + length_bytes + kMaskBytes;
            if (in.size() < header) return {};
            std::uint64_t len = len7;
            if (length_bytes > 0) {
                len = 0;
                for (std::size_t i = 0; i < length_bytes; ++i) len = (len << 8) | byte(in, 2 + i);
            }
            const auto opcode = static_cast<WsOpcode>(op);
            const bool fin = b0 & kFin;
            if (is_control(opcode)) {
                if (!fin) return fail(WsClose::ProtocolError, "a control frame must not be fragmented");
                if (len > kMaxControlPayload)
                    return fail(WsClose::ProtocolError, "a control frame carries at most 125 bytes");
            } else {
                if (opcode == WsOpcode::Continuation && !message_)
                    return fail(WsClose::ProtocolError, "a continuation frame with no message to continue");
                if (opcode != WsOpcode::Continuation && message_)
                    return fail(WsClose::ProtocolError, "a new message began before the last one ended");
                const std::size_t so_far = opcode == WsOpcode::Continuation ? message_size_ : 0;
                if (len > max_message_ - so_far)
                    return fail(WsClose::TooBig,
                                "message too long; a command is at most " + std::to_string(max_message_) + " bytes");
                if (opcode != WsOpcode::Continuation) {
                    message_ = opcode;
                    message_size_ = 0;
                    text_.clear();
                }
            }
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(2 + length_bytes), kMaskBytes, mask_);
            in.erase(0, header);
            in_frame_ = true;
            op_ = opcode;
            fin_ = fin;
            left_ = len;
            masked_ = 0;
            control_.clear();
        }
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
        std::string* sink = is_control(op_) ? &control_ : (message_ == WsOpcode::Text ? &text_ : nullptr);
        if (sink)
            for (std::size_t i = 0; i < take; ++i)
                sink->push_back(static_cast<char>(byte(in, i) ^ mask_[(masked_ + i) % kMaskBytes]));
        if (!is_control(op_)) message_size_ += take;
        in.erase(0, take);
        left_ -= take;
        masked_ += take;
        if (left_ > 0) return {};
        in_frame_ = false;

        Event e;
        switch (op_) {
            case WsOpcode::Ping:
                e.kind = Kind::Ping;
                e.payload = std::move(control_);
                return e;
            case WsOpcode::Pong:
                e.kind = Kind::Pong;
                return e;
            case WsOpcode::Close:
                if (control_.size() == 1) return fail(WsClose::ProtocolError, "a close frame's code has two bytes");
                ended_ = true;
                e.kind = Kind::Close;
                e.code = control_.empty() ? kNoCodeGiven
                                          : static_cast<std::uint16_t>((byte(control_, 0) << 8) | byte(control_, 1));
                return e;
            default:
                break;
        }
        if (!fin_) continue;
        if (message_ == WsOpcode::Text) {
            if (!valid_utf8(text_)) return fail(WsClose::InvalidData, "a text message must be UTF-8");
            e.kind = Kind::Text;
            e.payload = std::move(text_);
            text_.clear();
        } else {
            e.kind = Kind::Binary;
        }
        message_.reset();
        return e;
    }
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        std::uint32_t least = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (i + n >= text.size()) return false;  // cut short
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<std::uint8_t>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace lumidrift::sim::web
