#include "lumidrift/sim/web/ws_frames.hpp"

#include <gtest/gtest.h>

#include "ws_client.hpp"

namespace lumidrift::sim::web {
namespace {

using Kind = WsReader::Event::Kind;
using test::WsClient;

constexpr std::size_t kLimit = 4096;

// Every event the reader gives for `bytes`, fed in pieces of `chunk` bytes.
std::vector<WsReader::Event> read_all(const std::string& bytes, std::size_t chunk = 1) {
    WsReader r(kLimit);
    std::vector<WsReader::Event> out;
    std::string in;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        in += bytes.substr(at, chunk);
        for (auto e = r.next(in); e.kind != Kind::None; e = r.next(in)) out.push_back(e);
    }
    return out;
}

TEST(WsReader, TakesMessagesWholeOrInFragmentsWithControlFramesBetween) {
    const std::string bytes =
        WsClient::frame(WsClient::kText, R"({"cmd":)", false) + WsClient::frame(WsClient::kPing, "are you there") +
        WsClient::frame(WsClient::kContinuation, R"("pause"})") + WsClient::frame(WsClient::kText, "") +
        WsClient::frame(WsClient::kBinary, "\x01\x02") + WsClient::frame(WsClient::kPong, "") +
        WsClient::frame(WsClient::kText, std::string(300, 'x')) +
        WsClient::frame(WsClient::kClose, std::string("\x03\xE8", 2));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
        const auto e = read_all(bytes, chunk);
        ASSERT_EQ(e.size(), 7u) << "in pieces of " << chunk;
        EXPECT_EQ(e[0].kind, Kind::Ping);
        EXPECT_EQ(e[0].payload, "are you there");
        EXPECT_EQ(e[1].kind, Kind::Text);
        EXPECT_EQ(e[1].payload, R"({"cmd":"pause"})");
        EXPECT_EQ(e[2].kind, Kind::Text);
        EXPECT_EQ(e[2].payload, "");
        EXPECT_EQ(e[3].kind, Kind::Binary);
        EXPECT_EQ(e[4].kind, Kind::Pong);
        EXPECT_EQ(e[5].payload, std::string(300, 'x'));
        EXPECT_EQ(e[6].kind, Kind::Close);
        EXPECT_EQ(e[6].code, 1000);
    }
}

// Each of these ends the connection with the code RFC 6455 gives, decided by the first bytes.
TEST(WsReader, FramesThatEndTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
        WsClose code;
    };
    const Case cases[] = {
        {"unmasked", WsClient::frame(WsClient::kText, "{}", true, {}, 0, false), WsClose::ProtocolError},
        {"RSV1", WsClient::frame(WsClient::kText, "{}", true, {}, 0x40), WsClose::ProtocolError},
        {"RSV3", WsClient::frame(WsClient::kText, "{}", true, {}, 0x10), WsClose::ProtocolError},
        {"opcode 3", WsClient::frame(3, "{}"), WsClose::ProtocolError},
        {"opcode 11", WsClient::frame(11, ""), WsClose::ProtocolError},
        {"fragmented ping", WsClient::frame(WsClient::kPing, "x", false), WsClose::ProtocolError},
        {"long ping", WsClient::frame(WsClient::kPing, std::string(126, 'p')), WsClose::ProtocolError},
        {"lone continuation", WsClient::frame(WsClient::kContinuation, "x"), WsClose::ProtocolError},
        {"text inside a message", WsClient::frame(WsClient::kText, "{", false) + WsClient::frame(WsClient::kText, "}"),
         WsClose::ProtocolError},
        {"one-byte close", WsClient::frame(WsClient::kClose, "\x03"), WsClose::ProtocolError},
        {"not UTF-8", WsClient::frame(WsClient::kText, "\"\xC0\xAF\""), WsClose::InvalidData},
        {"a surrogate", WsClient::frame(WsClient::kText, "\xED\xA0\x80"), WsClose::InvalidData},
        {"cut short", WsClient::frame(WsClient::kText, "\xE2\x82"), WsClose::InvalidData},
        {"4097 bytes", WsClient::frame(WsClient::kText, std::string(kLimit + 1, ' ')), WsClose::TooBig},
        {"fragments past the limit",
         WsClient::frame(WsClient::kText, std::string(4000, ' '), false) +
             WsClient::frame(WsClient::kContinuation, std::string(100, ' ')),
         WsClose::TooBig},
    };
    for (const auto& c : cases) {
        const auto e = read_all(c.bytes, 3);
        ASSERT_EQ(e.size(), 1u) << c.what;
        EXPECT_EQ(e[0].kind, Kind::Fail) << c.what;
        EXPECT_EQ(e[0].code, static_cast<std::uint16_t>(c.code)) << c.what << ": " << e[0].reason;
        EXPECT_FALSE(e[0].reason.empty()) << c.what;
    }
}

// A frame that announces 2 GiB fails on its header alone; none of its payload is waited for.
TEST(WsReader, AnAnnouncedSizeIsCheckedFromTheHeader) {
    WsReader r(kLimit);
    std::string in = WsClient::frame(WsClient::kText, "", true, std::uint64_t{1} << 31);
    ASSERT_EQ(in.size(), 14u);
    const auto e = r.next(in);
    EXPECT_EQ(e.kind, Kind::Fail);
    EXPECT_EQ(e.code, static_cast<std::uint16_t>(WsClose::TooBig));
    std::string more(1000, 'x');
    EXPECT_EQ(r.next(more).kind, Kind::None) << "nothing after the end";
}

TEST(WsFrames, ServerFramesAndValidUtf8) {
    EXPECT_EQ(ws_frame(WsOpcode::Text, "hi"), std::string("\x81\x02hi", 4));
    EXPECT_EQ(ws_frame_header(WsOpcode::Text, 300), std::string("\x81\x7E\x01\x2C", 4));
    EXPECT_EQ(ws_frame_header(WsOpcode::Binary, 70000), std::string("\x82\x7F\0\0\0\0\0\x01\x11\x70", 10));
    const std::string close = ws_close_frame(WsClose::TooBig, std::string(200, 'r'));
    EXPECT_EQ(close.size(), 2u + 125u) << "a control frame carries at most 125 bytes";
    EXPECT_EQ(close.substr(0, 4), std::string("\x88\x7D\x03\xF1", 4));
    for (const char* good : {"", "plain", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(valid_utf8(good)) << good;
    for (const char* bad : {"\x80", "\xC3", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "\xFF", "\xED\xBF\xBF"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace lumidrift::sim::web
