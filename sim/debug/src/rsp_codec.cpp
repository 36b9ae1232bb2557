/*
 * Encodes and decodes packets of the GDB Remote Serial Protocol, along with the hex forms carried
 * inside them. Outgoing payloads go through rsp_frame, which escapes, checksums and wraps them.
 * Incoming bytes go one at a time into RspDecoder::feed, which finds the packet boundaries, checks
 * the sum over the raw bytes and then has rsp_decode_body undo escapes and runs. The decoder holds
 * its position in the packet between calls, while the other functions keep no state and report
 * malformed input as an empty optional.
 */
#include "lumidrift/sim/debug/rsp_codec.hpp"

namespace lumidrift::sim::debug {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// These characters have a meaning in the framing: packet start and end, escape, and run length.
// Sent bare, they would be misread by a decoder such as rsp_decode_body.
bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

std::uint8_t rsp_checksum(std::string_view raw) {
    std::uint8_t sum = 0;
    // Adds modulo 256. The bytes are those on the wire, still escaped, without the `$` and `#`.
    for (char c : raw) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return sum;
}

std::string rsp_escape(std::string_view binary) {
    std::string out;
    out.reserve(binary.size());
    for (char c : binary) {
        if (needs_escape(c)) {
            out.push_back('}');
            // Flipping bit 5 gives a byte outside the reserved set, `#` (0x23) becoming 0x03;
            // decoding applies the same flip again.
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string rsp_frame(std::string_view payload) {
    const std::string body = rsp_escape(payload);
    // The sum covers the escaped body, matching what feed checks on arrival. Payload "OK" adds
    // 0x4F and 0x4B to 0x9A and is framed as "$OK#9a".
    const std::uint8_t sum = rsp_checksum(body);
    std::string out;
    out.reserve(body.size() + 4);
    out.push_back('$');
    out += body;
    out.push_back('#');
    out.push_back(kHexDigits[sum >> 4]);
    out.push_back(kHexDigits[sum & 0xF]);
    return out;
}

// `limit` bounds the decoded size, since a short raw body can expand a great deal through runs.
std::optional<std::string> rsp_decode_body(std::string_view raw, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '}') {
            if (++i == raw.size()) return std::nullopt;
            out.push_back(static_cast<char>(raw[i] ^ 0x20));
        } else if (c == '*') {
            // `*n` repeats the previous byte n - 29 more times; counts that would give `#` or `$`
            // are not allowed on the wire.
            if (out.empty() || ++i == raw.size()) return std::nullopt;
            const unsigned char n = static_cast<unsigned char>(raw[i]);
            if (n < ' ' || n > '~' || n == '#' || n == '$') return std::nullopt;
            // The accepted characters give 3 to 97 repeats: in "0* " the space is 32, so three
            // more zeros follow and the result is "0000".
            const int count = n - 29;
            // Tested before appending, so a run cannot grow the string past the limit even
            // briefly.
            if (out.size() + static_cast<std::size_t>(count) > limit) return std::nullopt;
            out.append(static_cast<std::size_t>(count), out.back());
        } else {
            out.push_back(c);
        }
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0xF]);
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> from_hex(std::string_view hex) {
    // An odd number of digits fails, while empty input succeeds with an empty string.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint64_t> parse_hex_number(std::string_view hex) {
    // Sixteen digits fill 64 bits exactly, so the shifts below cannot lose any. The first digit is
    // the most significant: "1f" gives 31.
    if (hex.empty() || hex.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : hex) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

// Writes the lowest byte first, so 0x08000100 becomes "00010008"; parse_le32_hex reverses this.
std::string le32_hex(std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return to_hex(bytes);
}

std::optional<std::uint32_t> parse_le32_hex(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    const auto bytes = from_hex(hex);
    if (!bytes) return std::nullopt;
    std::uint32_t v = 0;
    // Starts at the last byte, the most significant one. The cast to unsigned stops bytes from
    // 0x80 up being sign-extended into the higher bits.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>((*bytes)[static_cast<std::size_t>(i)]);
    return v;
}

void RspDecoder::reset() {
    state_ = State::Idle;
    oversized_ = false;
    raw_.clear();
}

std::optional<RspEvent> RspDecoder::feed(std::uint8_t byte) {
    const char c = static_cast<char>(byte);
    switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Body;
                raw_.clear();
                oversized_ = false;
                return std::nullopt;
            }
            if (c == '+') return RspEvent{RspEvent::Kind::Ack, {}};
            if (c == '-') return RspEvent{RspEvent::Kind::Nack, {}};
            // Counts as an interrupt between packets; inside a body the same byte is ordinary
            // data.
            if (byte == 0x03) return RspEvent{RspEvent::Kind::Interrupt, {}};
            return std::nullopt;
        case State::Body:
            if (c == '#') {
                state_ = State::Check1;
            } else if (c == '$') {
                // A bare `$` cannot occur in an escaped body, so it marks a new packet and the
                // unfinished one is dropped without an event.
                raw_.clear();
                oversized_ = false;
            } else if (!oversized_) {
                raw_.push_back(c);
                if (raw_.size() > max_packet_) {
                    // Frees the buffer and ignores the rest of the body, but keeps following the
                    // framing, so the Oversized event comes after the checksum digits and the next
                    // packet is read normally.
                    oversized_ = true;
                    raw_.clear();
                    raw_.shrink_to_fit();
                }
            }
            return std::nullopt;
        case State::Check1:
            check_hi_ = c;
            state_ = State::Check2;
            return std::nullopt;
        case State::Check2: {
            state_ = State::Idle;
            if (oversized_) {
                oversized_ = false;
                return RspEvent{RspEvent::Kind::Oversized, {}};
            }
            const int hi = hex_value(check_hi_);
            const int lo = hex_value(c);
            std::string raw = std::move(raw_);
            // A moved-from string has an unspecified value, so it is cleared explicitly.
            raw_.clear();
            if (hi < 0 || lo < 0 || rsp_checksum(raw) != (hi << 4 | lo)) return RspEvent{RspEvent::Kind::BadPacket, {}};
            auto body = rsp_decode_body(raw, max_packet_);
            if (!body) return RspEvent{RspEvent::Kind::BadPacket, {}};
            return RspEvent{RspEvent::Kind::Packet, std::move(*body)};
        }
    }
    return std::nullopt;
}

}  // namespace lumidrift::sim::debug
