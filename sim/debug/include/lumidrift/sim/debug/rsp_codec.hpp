#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Byte-level framing of the GDB remote serial protocol: `$payload#cs`, the `}` escape, `*`
// run-length encoding, acknowledgements. Pure functions and a byte-at-a-time decoder with no I/O,
// so the server and the fuzzer share exactly the same parsing.
namespace lumidrift::sim::debug {

// Sum of the bytes modulo 256, as the two hex digits after `#` carry it.
std::uint8_t rsp_checksum(std::string_view raw);

// Escapes the bytes the protocol reserves (`#`, `$`, `}`, `*`) as `}` followed by byte ^ 0x20.
std::string rsp_escape(std::string_view binary);

// Frames a payload for the wire: `$` + escaped payload + `#` + checksum.
std::string rsp_frame(std::string_view payload);

// Undoes escapes and run-length encoding of a received packet body. Nullopt when the body ends
// inside an escape, a repeat has nothing to repeat or a bad count, or the result would exceed `limit`.
std::optional<std::string> rsp_decode_body(std::string_view raw, std::size_t limit);

// Hex helpers for register and memory payloads.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::string> from_hex(std::string_view hex);
std::optional<std::uint64_t> parse_hex_number(std::string_view hex);  // up to 16 digits, none empty
// A 32-bit value as 8 hex digits in target (little-endian) byte order, and back.
std::string le32_hex(std::uint32_t v);
std::optional<std::uint32_t> parse_le32_hex(std::string_view hex);

// What the decoder made of the bytes seen so far.
struct RspEvent {
    enum class Kind {
        Packet,     // a complete packet with a good checksum; `payload` holds the decoded body
        BadPacket,  // framing was right but the checksum or the body's encoding was wrong
        Oversized,  // the body exceeded the maximum packet size; it was dropped
        Interrupt,  // a 0x03 outside a packet (Ctrl-C)
        Ack,        // `+`
        Nack,       // `-`: the peer wants the last packet again
    };
    Kind kind;
    std::string payload;
};

// Assembles packets from a byte stream. Bytes outside packets other than `+`, `-` and 0x03 are
// ignored (line noise); a `$` inside a packet starts over, so a half-sent packet never wedges it.
class RspDecoder {
public:
    explicit RspDecoder(std::size_t max_packet = 4096) : max_packet_(max_packet) {}

    std::optional<RspEvent> feed(std::uint8_t byte);
    void reset();
    bool in_packet() const { return state_ != State::Idle; }
    std::size_t max_packet() const { return max_packet_; }

private:
    enum class State { Idle, Body, Check1, Check2 };
    std::size_t max_packet_;
    State state_ = State::Idle;
    bool oversized_ = false;
    std::string raw_;
    char check_hi_ = 0;
};

}  // namespace lumidrift::sim::debug
