#include "lumidrift/sim/debug/rsp_codec.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../case_name.hpp"

namespace lumidrift::sim::debug {
namespace {

std::vector<RspEvent> feed_all(RspDecoder& d, std::string_view bytes) {
    std::vector<RspEvent> out;
    for (char c : bytes)
        if (auto ev = d.feed(static_cast<std::uint8_t>(c))) out.push_back(std::move(*ev));
    return out;
}

TEST(RspCodec, FramesWithChecksumAndEscapes) {
    EXPECT_EQ(rsp_frame("OK"), "$OK#9a");
    EXPECT_EQ(rsp_frame(""), "$#00");
    // Reserved bytes go out as `}` + byte ^ 0x20, and the checksum covers the escaped form.
    EXPECT_EQ(rsp_frame("a#b$c}d*"),
              "$a}\x03"
              "b}\x04"
              "c}]d}\x0a#" +
                  std::string("ec"));
}

TEST(RspCodec, EveryByteSurvivesEscapingAndDecoding) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    RspDecoder d(1024);
    const auto events = feed_all(d, rsp_frame(all));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, RspEvent::Kind::Packet);
    EXPECT_EQ(events[0].payload, all);
}

struct BodyCase {
    std::string raw;
    std::optional<std::string> decoded;
};

class RspBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RspBody, Decodes) { EXPECT_EQ(rsp_decode_body(GetParam().raw, 128), GetParam().decoded); }

INSTANTIATE_TEST_SUITE_P(Cases, RspBody,
                         ::testing::Values(BodyCase{"m0,4", "m0,4"},  //
                                           BodyCase{"0* ", "0000"},   // run of 3 more
                                           BodyCase{"x*~y", std::string(98, 'x') + "y"},
                                           BodyCase{"}]", "}"},               // escaped brace
                                           BodyCase{"ab}", std::nullopt},     // ends inside an escape
                                           BodyCase{"*#", std::nullopt},      // nothing to repeat
                                           BodyCase{"a*", std::nullopt},      // count missing
                                           BodyCase{"a*\x1f", std::nullopt},  // count below 3
                                           BodyCase{std::string(40, 'a') + "*~", std::nullopt}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name(
                                 "body " + std::to_string(i.index) + " " + i.param.raw, i.index);
                         });  // over limit

TEST(RspDecoder, ReportsAcksInterruptsAndIgnoresNoise) {
    RspDecoder d;
    const auto events = feed_all(d, "+x-\x03\n");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, RspEvent::Kind::Ack);
    EXPECT_EQ(events[1].kind, RspEvent::Kind::Nack);
    EXPECT_EQ(events[2].kind, RspEvent::Kind::Interrupt);
}

struct BadCase {
    const char* name;
    std::string bytes;
    RspEvent::Kind kind;
};

class RspDecoderBad : public ::testing::TestWithParam<BadCase> {};

// After each broken packet the decoder is back in step: the good packet behind it comes through.
TEST_P(RspDecoderBad, RejectsThenRecovers) {
    RspDecoder d(16);
    auto events = feed_all(d, GetParam().bytes + rsp_frame("g"));
    ASSERT_EQ(events.size(), 2u) << GetParam().name;
    EXPECT_EQ(events[0].kind, GetParam().kind) << GetParam().name;
    EXPECT_EQ(events[1].kind, RspEvent::Kind::Packet);
    EXPECT_EQ(events[1].payload, "g");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RspDecoderBad,
    ::testing::Values(BadCase{"wrong checksum", "$g#00", RspEvent::Kind::BadPacket},
                      BadCase{"checksum not hex", "$g#zz", RspEvent::Kind::BadPacket},
                      BadCase{"broken escape", "$a}#" + std::string("de"), RspEvent::Kind::BadPacket},
                      BadCase{"oversized", "$" + std::string(40, 'm') + "#00", RspEvent::Kind::Oversized}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == ' ') c = '_';
        return n;
    });

TEST(RspDecoder, DollarInsidePacketStartsOver) {
    RspDecoder d;
    const auto events = feed_all(d, "$m0,4" + rsp_frame("?"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, "?");
}

TEST(RspHex, NumbersAndWords) {
    EXPECT_EQ(parse_hex_number("40021004"), 0x40021004u);
    EXPECT_EQ(parse_hex_number(""), std::nullopt);
    EXPECT_EQ(parse_hex_number("12345678123456789"), std::nullopt);
    EXPECT_EQ(parse_hex_number("1g"), std::nullopt);
    EXPECT_EQ(le32_hex(0x08000131), "31010008");
    EXPECT_EQ(parse_le32_hex("31010008"), 0x08000131u);
    EXPECT_EQ(parse_le32_hex("310100"), std::nullopt);
    EXPECT_EQ(from_hex("4f4B"), "OK");
    EXPECT_EQ(from_hex("4f4"), std::nullopt);
    EXPECT_EQ(to_hex(std::string_view("knob")), "6b6e6f62");
}

}  // namespace
}  // namespace lumidrift::sim::debug
