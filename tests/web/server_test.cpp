#include "lumidrift/sim/web/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../debug/sigrok.hpp"
#include "../temp_dir.hpp"
#include "lumidrift/sim/web/session.hpp"
#include "lumidrift/sim/web/web_options.hpp"
#include "ws_client.hpp"

namespace lumidrift::sim::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::WsClient;

// What curl gets: the status, the header lines and the body.
struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request by curl, as a user would make it; `options` go to curl (e.g. "-I" for HEAD).
HttpReply http(std::uint16_t port, const std::string& path, const std::string& options = "") {
    const std::string cmd =
        "curl -s -i --max-time 20 " + options + " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::array<char, 65536> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
    HttpReply r;
    const auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = out.substr(0, end + 2);
    r.body = out.substr(end + 4);
    if (r.head.starts_with("HTTP/1.1 ")) r.status = std::atoi(r.head.c_str() + 9);
    return r;
}

// The first time stamp of a VCD's dump ("#123" after the definitions) and its last one, in ns.
std::pair<std::int64_t, std::int64_t> vcd_span(const std::string& vcd) {
    const auto defs = vcd.find("$enddefinitions");
    const auto first = vcd.find("\n#", defs);
    const auto last = vcd.rfind("\n#");
    if (defs == std::string::npos || first == std::string::npos) return {-1, -1};
    return {std::atoll(vcd.c_str() + first + 2), std::atoll(vcd.c_str() + last + 2)};
}

// The firmware on a board behind a server on a free port.
class ServerTest : public ::testing::Test {
protected:
    virtual BoardSession::Options session_options() const { return {}; }
    virtual ServerOptions server_options() const { return {}; }
    virtual std::string image() const { return LUMIDRIFT_FIRMWARE_ELF; }
    void SetUp() override {
        ASSERT_TRUE(board_.load(image())) << "build the firmware and the test images first: make";
        session_ = std::make_unique<BoardSession>(board_, session_options());
        ServerOptions o = server_options();
        o.port = 0;
        server_ = std::make_unique<WebServer>(*session_, o);
        session_->start();
    }
    void TearDown() override {
        server_.reset();
        session_.reset();
    }
    std::uint16_t port() const { return server_->port(); }
    // Waits until the server counts `n` pages.
    bool pages_become(std::size_t n) {
        for (int i = 0; i < 200 && server_->pages() != n; ++i) std::this_thread::sleep_for(10ms);
        return server_->pages() == n;
    }

    Board board_;
    std::unique_ptr<BoardSession> session_;
    std::unique_ptr<WebServer> server_;
};

// The id is captured by value because the returned predicate outlives this call. An error that
// repeats the id matches as well as an ack does, so a test that needs success also checks "ev".
auto answer_to(std::int64_t id) {
    return [id](const json& j) { return j.contains("id") && j["id"] == id; };
}

TEST_F(ServerTest, BadMessagesGetAnErrorThatSaysWhatToSendAndTheConnectionStays) {
    WsClient c(port());
    ASSERT_TRUE(c.upgraded());
    ASSERT_TRUE(c.wait_for_event("hello"));
    // `says` is a part of the error message that tells the sender what is wrong or which values
    // would do, such as the allowed range or a valid name.
    struct Case {
        std::string text;
        std::string says;
    };
    const Case cases[] = {
        {"not json", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"id":1})", "no \"cmd\""},
        {R"({"cmd":"fly","id":2})", "unknown command \"fly\""},
        {R"({"cmd":"set-control","control":"knob","value":5000,"id":3})", "0-4095"},
        {R"({"cmd":"set-control","control":"slider","value":1,"id":4})", "\"knob\""},
        {R"({"cmd":"set-control","value":"7 volts","id":5})", "\"value\""},
        {R"({"cmd":"speed","value":0,"id":6})", "0.01-1000"},
        {R"({"cmd":"step","unit":"year","id":7})", "\"unit\""},
        {R"({"cmd":"step","count":0,"id":8})", "\"count\""},
        {R"({"cmd":"fault","name":"smoke","id":9})", "pll-never-locks"},
        {R"({"cmd":"registers","block":"NOPE","id":10})", "no block \"NOPE\""},
        {R"({"cmd":"press","control":"b2","id":11})", "\"b1\""},
    };
    for (const auto& k : cases) {
        c.send_text(k.text);
        const auto e = c.wait_for_event("error");
        ASSERT_TRUE(e) << k.text;
        EXPECT_NE((*e)["message"].get<std::string>().find(k.says), std::string::npos) << k.text << " -> " << *e;
        // Parses without exceptions, since the first case is not JSON at all. Only an object that
        // carried an id can expect it back, which leaves out the first two cases.
        const auto sent = json::parse(k.text, nullptr, false);
        if (sent.is_object() && sent.contains("id")) {
            EXPECT_EQ((*e)["id"], sent["id"]) << k.text;
        }
    }
    c.send_frame(WsClient::kBinary, "\x01\x02");
    const auto binary = c.wait_for_event("error");
    ASSERT_TRUE(binary);
    EXPECT_NE((*binary)["message"].get<std::string>().find("binary"), std::string::npos);

    // The same connection still takes a command after all those errors, which shows that none of
    // them closed it.
    c.send_text(R"({"cmd":"pause","id":99})");
    const auto ack = c.wait_for(answer_to(99));
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ev"], "ack");
}

TEST_F(ServerTest, AnIdComesBackAsSentAndOneThatIsNoWholeNumberIsRefused) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    for (const char* id : {"18446744073709551615", "-9223372036854775808", "0", "42"}) {
        c.send_text(std::string(R"({"cmd":"pause","id":)") + id + "}");
        auto m = c.receive();
        while (m && m->find(R"("cmd":"pause")") == std::string::npos) m = c.receive();  // frames in between
        ASSERT_TRUE(m) << id;
        EXPECT_NE(m->find(std::string("\"id\":") + id + ","), std::string::npos) << *m;
        EXPECT_NE(m->find(R"("ev":"ack")"), std::string::npos) << *m;
    }
    for (const char* id : {R"("7")", "1.5", "1e3", "true", "null", "18446744073709551616", "[1]"}) {
        c.send_text(std::string(R"({"cmd":"pause","id":)") + id + "}");
        const auto e = c.wait_for([](const json& j) { return j["ev"] == "ack" || j["ev"] == "error"; });
        ASSERT_TRUE(e) << id;
        EXPECT_EQ((*e)["ev"], "error") << id;
        EXPECT_NE((*e).value("message", "").find("\"id\" must be a whole number"), std::string::npos) << *e;
        EXPECT_EQ((*e)["cmd"], "pause");
    }
}

TEST_F(ServerTest, AMessageInFragmentsIsOneCommand) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    // The three pieces join to {"cmd":"set-control","value":1234,"id":7}. No piece is valid JSON
    // alone, so an ack with id 7 needs all of them in order. The command names no control, and the
    // value is expected at the knob.
    c.send_frame(WsClient::kText, R"({"cmd":"set-control",)", false);
    c.send_frame(WsClient::kContinuation, R"("value":1234,)", false);
    c.send_frame(WsClient::kContinuation, R"("id":7})", true);
    const auto ack = c.wait_for(answer_to(7));
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ev"], "ack");
    EXPECT_TRUE(c.wait_for([](const json& j) { return j["ev"] == "frame" && j["state"]["knob"] == 1234; }));
}

TEST_F(ServerTest, AnOversizedMessageIsRefusedAndItsConnectionClosed) {
    WsClient big(port());
    ASSERT_TRUE(big.wait_for_event("hello"));
    WsClient other(port());
    ASSERT_TRUE(other.wait_for_event("hello"));
    // The padding alone is 65,536 bytes; with the 24 bytes around it the message has 65,560, so
    // the frame carries the 8-byte form of the length.
    big.send_text(R"({"cmd":"pause","pad":")" + std::string(64 * 1024, 'x') + "\"}");
    const auto e = big.wait_for_event("error");
    ASSERT_TRUE(e);
    EXPECT_NE((*e)["message"].get<std::string>().find("too long"), std::string::npos) << *e;
    // Frames may still be queued behind the error, and closed() turns true only once the client
    // has read as far as the close. A silence of 2 s also ends the loop, and the next check then
    // fails.
    while (big.receive(2s)) {
    }
    EXPECT_TRUE(big.closed());
    EXPECT_TRUE(pages_become(1));
    other.send_text(R"({"cmd":"run","id":1})");
    EXPECT_TRUE(other.wait_for(answer_to(1)));  // the other page did not notice
}

// The inner scope's end closes the socket while the server is still owed 989 bytes of the payload.
// The page count has to fall to zero, and a new client has to be served as usual.
TEST_F(ServerTest, AClientThatLeavesMidMessageLeavesNothingBehind) {
    {
        WsClient c(port());
        ASSERT_TRUE(c.wait_for_event("hello"));
        c.send_frame(WsClient::kText, R"({"cmd":"pau)", true, 1000);  // 1000 bytes promised, 11 sent
    }
    EXPECT_TRUE(pages_become(0));
    WsClient next(port());
    ASSERT_TRUE(next.wait_for_event("hello"));
    next.send_text(R"({"cmd":"pause","id":5})");
    EXPECT_TRUE(next.wait_for(answer_to(5)));
}

TEST_F(ServerTest, AClientThatNeverReadsHoldsUpNobody) {
    WsClient idle(port(), 4096);  // connects, then reads nothing
    ASSERT_TRUE(idle.upgraded());
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    c.send_text(R"({"cmd":"speed","value":"max","id":1})");
    ASSERT_TRUE(c.wait_for(answer_to(1)));
    // As fast as it goes, the frames are large: the idle page's socket and queue fill up soon.
    const Picoseconds start = session_->board_time();
    const auto wall = std::chrono::steady_clock::now();
    std::size_t frames = 0;
    Picoseconds last = 0;
    // Runs for 2 s of wall time, long enough for the idle page to fall behind, and requires a
    // frame on every turn.
    while (std::chrono::steady_clock::now() - wall < 2s) {
        const auto f = c.wait_for_event("frame");
        ASSERT_TRUE(f) << "the reading page stopped getting frames";
        ++frames;
        // The frame gives its end time in nanoseconds, while board_time() is in picoseconds.
        last = (*f)["to"].get<Picoseconds>() * kPsPerNs;
    }
    EXPECT_GT(frames, 10u);
    EXPECT_GT(last, start + 100 * kPsPerMs) << "the board kept running";
    // The idle page is still counted: falling behind does not get it disconnected. Only its own
    // close takes it off the count.
    EXPECT_EQ(server_->pages(), 2u);
    idle.close();
    EXPECT_TRUE(pages_become(1));
}

TEST_F(ServerTest, WithAFlowWindowFramesWaitForSeenAndAnswersDoNot) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    c.send_text(R"({"cmd":"flow","window":1,"id":1})");
    ASSERT_TRUE(c.wait_for(answer_to(1)));
    ASSERT_TRUE(c.wait_for_event("frame"));  // the one frame the window lets through
    c.send_text(R"({"cmd":"pause","id":2})");
    // Accepts a frame or the answer, whichever comes first, so the check after it sees the true
    // order. Waiting for the answer alone would skip a frame that broke the window.
    const auto held = c.wait_for([](const json& j) { return j["ev"] == "frame" || j.value("id", 0) == 2; }, 1s);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["ev"], "ack") << "a frame came before the page said it had seen the last";
    c.send_text(R"({"cmd":"run"})");
    // The board runs again, but the window of one is still used up, so half a second has to pass
    // without a frame.
    EXPECT_FALSE(c.wait_for_event("frame", 500ms));
    c.send_text(R"({"cmd":"seen"})");
    const auto next = c.wait_for_event("frame");
    ASSERT_TRUE(next);
    // A frame built during the pause would say false here, so true shows that it was replaced
    // while it waited.
    EXPECT_EQ((*next)["state"]["running"], true) << "the frame that waited gave way to the newest";
}

// A paused board's time stands still, so a frame built before a command and sent after its answer
// carries the answer's time; the command count tells the two apart.
TEST_F(ServerTest, AStateShowsACommandExactlyWhenItCountsAsManyCommandsAsItsAnswer) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    c.send_text(R"({"cmd":"flow","window":1,"id":1})");
    ASSERT_TRUE(c.wait_for(answer_to(1)));
    ASSERT_TRUE(c.wait_for_event("frame"));
    c.send_text(R"({"cmd":"pause","id":2})");
    const auto paused = c.wait_for(answer_to(2));
    ASSERT_TRUE(paused);
    // Take frames up to the one built after the pause: from then on the paused board builds none
    // until something changes, so the count of frames built stands still.
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 8) << "no frame showed the pause";
        c.send_text(R"({"cmd":"seen"})");
        const auto f = c.wait_for_event("frame", 2s);
        ASSERT_TRUE(f);
        if ((*f)["state"]["running"] == false && (*f)["state"]["commands"] >= (*paused)["commands"]) break;
    }
    const std::uint64_t built = session_->frames_sent();
    // A command the board answers makes it build one frame, which waits for "seen": the window is full.
    c.send_text(R"({"cmd":"pause","id":4})");
    ASSERT_TRUE(c.wait_for(answer_to(4)));
    for (int i = 0; i < 500 && session_->frames_sent() == built; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(session_->frames_sent(), built) << "the paused board built no frame for its answered command";
    c.send_text(R"({"cmd":"set-control","control":"knob","value":1234,"id":3})");
    const auto ack = c.wait_for(answer_to(3));
    ASSERT_TRUE(ack);
    ASSERT_TRUE(ack->contains("commands"));
    const auto after = (*ack)["commands"].get<std::uint64_t>();
    bool old_seen = false, new_seen = false;
    for (int i = 0; i < 8 && !new_seen; ++i) {
        c.send_text(R"({"cmd":"seen"})");
        const auto f = c.wait_for_event("frame", 2s);
        ASSERT_TRUE(f);
        const json& s = (*f)["state"];
        const bool has_it = s["commands"].get<std::uint64_t>() >= after;
        EXPECT_EQ(s["knob"] == 1234, has_it) << s.dump();
        if (!has_it) {
            old_seen = true;
            EXPECT_LE(s["t"].get<std::int64_t>(), (*ack)["t"].get<std::int64_t>()) << "built before the command";
        }
        new_seen = has_it;
    }
    EXPECT_TRUE(old_seen) << "the frame built before the command came after its answer";
    EXPECT_TRUE(new_seen);
}

// A small image on USART2 at 115200 baud: it says "hi\n", then echoes what it receives, upper-cased.
class SerialEchoTest : public ServerTest {
protected:
    std::string image() const override { return LUMIDRIFT_SERIAL_ECHO_ELF; }
};

// What the frames' console members carry on `channel` until a frame matches `until`.
std::optional<std::string> console_until(WsClient& c, const std::string& channel,
                                         const std::function<bool(const json&, const std::string&)>& until) {
    std::string text;
    const auto f = c.wait_for([&](const json& j) {
        if (j["ev"] != "frame") return false;
        EXPECT_EQ(j["console_dropped"], json::object()) << "nothing printed may be lost at this pace";
        if (const auto it = j["console"].find(channel); it != j["console"].end()) text += it->get<std::string>();
        return until(j, text);
    });
    if (!f) return std::nullopt;
    return text;
}

TEST_F(SerialEchoTest, TextSentGoesToUsart2RxAtTheBaudRateAndWhatTheFirmwarePrintsComesInFrames) {
    WsClient c(port());
    const auto hello = c.wait_for_event("hello");
    ASSERT_TRUE(hello);
    // Printed before the page came, it is in the hello; after, in the frames.
    const std::string before = (*hello)["console"].value("serial", "");
    const auto greeting =
        console_until(c, "serial", [&](const json&, const std::string& t) { return before.size() + t.size() >= 3; });
    ASSERT_TRUE(greeting);
    EXPECT_EQ(before + *greeting, "hi\n");

    c.send_text(R"({"cmd":"pause","id":1})");
    ASSERT_TRUE(c.wait_for(answer_to(1)));
    // In two commands, whose characters follow each other on the line rather than overlap.
    const std::string sent = "the quick brown fox jumps over the lazy dog";
    c.send_text(json{{"cmd", "serial"}, {"text", sent.substr(0, 20)}, {"id", 20}}.dump());
    c.send_text(json{{"cmd", "serial"}, {"text", sent.substr(20)}, {"id", 2}}.dump());
    for (const int id : {20, 2}) {
        const auto ack = c.wait_for(answer_to(id));
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)["ev"], "ack");
    }
    // At 115200 baud a character takes 86.8 us on the line, so 1 ms of board time carries eleven of
    // them in and a little fewer back out; all at once, the receiver would have overrun.
    c.send_text(R"({"cmd":"step","unit":"ms","id":3})");
    const auto step = c.wait_for(answer_to(3));
    ASSERT_TRUE(step);
    const auto counted = [](std::uint64_t n) {
        return [n](const json& j, const std::string&) { return j["state"]["commands"].get<std::uint64_t>() >= n; };
    };
    const auto first = console_until(c, "serial", counted((*step)["commands"]));
    ASSERT_TRUE(first);
    EXPECT_GE(first->size(), 9u) << *first;
    EXPECT_LE(first->size(), 12u) << *first;
    c.send_text(R"({"cmd":"step","unit":"ms","count":5,"id":4})");
    const auto rest_step = c.wait_for(answer_to(4));
    ASSERT_TRUE(rest_step);
    const auto rest = console_until(c, "serial", counted((*rest_step)["commands"]));
    ASSERT_TRUE(rest);
    std::string upper = sent;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return ch >= 'a' ? ch - 0x20 : ch; });
    EXPECT_EQ(*first + *rest, upper);
    WsClient later(port());
    const auto later_hello = later.wait_for_event("hello");
    ASSERT_TRUE(later_hello);
    EXPECT_EQ((*later_hello)["console"]["serial"], "hi\n" + upper) << "a page opened later gets what was printed";

    c.send_text(R"({"cmd":"serial","text":"","id":5})");
    const auto empty = c.wait_for(answer_to(5));
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["ev"], "error");
    EXPECT_NE((*empty)["message"].get<std::string>().find("\"text\""), std::string::npos) << *empty;
}

TEST_F(SerialEchoTest, AResetDropsTextStillOnItsWayAndTooMuchWaitingIsRefused) {
    WsClient c(port());
    const auto hello = c.wait_for_event("hello");
    ASSERT_TRUE(hello);
    std::string text = (*hello)["console"].value("serial", "");
    const auto take = [&text](const json& j) {
        if (j["ev"] == "frame") text += j["console"].value("serial", "");
    };
    c.send_text(R"({"cmd":"pause","id":1})");
    ASSERT_TRUE(c.wait_for([&](const json& j) { return take(j), j.value("id", 0) == 1; }));
    const std::string block(4000, 'a');  // four of them fit in what may wait, the fifth does not
    for (int id = 10; id < 15; ++id) c.send_text(json{{"cmd", "serial"}, {"text", block}, {"id", id}}.dump());
    for (int id = 10; id < 15; ++id) {
        const auto a = c.wait_for([&](const json& j) { return take(j), j.value("id", 0) == id; });
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["ev"], id < 14 ? "ack" : "error") << *a;
        if (id == 14) {
            EXPECT_NE((*a)["message"].get<std::string>().find("still to go"), std::string::npos) << *a;
        }
    }
    // 1 ms takes eleven of them in; a reset drops the rest, and after it the image greets again
    // and echoes nothing: nothing sent before comes again.
    for (const auto* cmd : {R"({"cmd":"step","unit":"ms","id":2})", R"({"cmd":"reset","id":3})",
                            R"({"cmd":"step","unit":"ms","count":20,"id":4})"})
        c.send_text(cmd);
    const auto step = c.wait_for([&](const json& j) { return take(j), j.value("id", 0) == 4; });
    ASSERT_TRUE(step);
    ASSERT_TRUE(c.wait_for(
        [&](const json& j) { return take(j), j["ev"] == "frame" && j["state"]["commands"] >= (*step)["commands"]; }));
    ASSERT_TRUE(text.starts_with("hi\n") && text.ends_with("Ahi\n")) << text;
    const std::string echoed = text.substr(3, text.size() - 6);
    EXPECT_EQ(echoed, std::string(echoed.size(), 'A')) << text;
    // Of the 16,000 characters waiting, the eleven or so that 1 ms takes in come back, and none
    // after the reset.
    EXPECT_GE(echoed.size(), 1u);
    EXPECT_LE(echoed.size(), 12u);
}

// "0000,0001,...": text in which any stretch left out shows.
std::string counting_text(int numbers) {
    std::string s;
    char n[16];
    for (int i = 0; i < numbers; ++i) {
        std::snprintf(n, sizeof n, "%04d,", i);
        s += n;
    }
    return s;
}

// What a client that fell behind gets of the console.
struct Followed {
    std::string text;         // of the hello and every frame, in order
    std::size_t dropped = 0;  // bytes the frames said were lost
    std::size_t most = 0;     // the most serial text one frame carried
    bool skipped = false;     // some frame opened later than the one before it closed
    bool in_order = true;     // text and drops together are `expected` from its start
};

// The image greets; then, paused, it gets `sent`, runs at 1x while the client takes no frame
// (its window is full) until the whole echo is printed, and pauses again. The client then takes
// what waited, saying "seen" for each frame. On a loaded host the pause may come while the image
// still greets (or has not yet enabled its receiver) and reads nothing, so typed text would
// overrun: the board steps past the greeting before the text is sent.
Followed fall_behind_and_catch_up(WsClient& c, BoardSession& session, const std::string& sent) {
    Followed out;
    const std::string expected = "hi\n" + sent;
    std::size_t at = 0;
    const auto take = [&](const std::string& text, std::size_t dropped) {
        at += dropped;
        out.dropped += dropped;
        if (expected.compare(at, text.size(), text) != 0) out.in_order = false;
        at += text.size();
        out.text += text;
    };
    const auto hello = c.wait_for_event("hello");
    if (!hello) return out;
    take((*hello)["console"].value("serial", ""), 0);
    std::optional<std::int64_t> last_to;
    const auto frame = [&](const json& j) {
        if (j["ev"] != "frame") return;
        if (last_to && j["from"].get<std::int64_t>() > *last_to) out.skipped = true;
        last_to = j["to"].get<std::int64_t>();
        const std::string text = j["console"].value("serial", "");
        out.most = std::max(out.most, text.size());
        take(text, j["console_dropped"].value("serial", std::size_t{0}));
    };
    const auto answer = [&](std::int64_t id) {
        return c.wait_for([&](const json& j) { return frame(j), j.value("id", std::int64_t{0}) == id; });
    };
    c.send_text(R"({"cmd":"pause","id":1})");
    if (!answer(1)) return out;
    c.send_text(R"({"cmd":"step","unit":"ms","count":2,"id":7})");  // "hi\n" takes 0.26 ms
    if (!answer(7)) return out;
    c.send_text(R"({"cmd":"flow","window":1,"id":2})");
    c.send_text(json{{"cmd", "serial"}, {"text", sent}, {"id", 3}}.dump());
    c.send_text(R"({"cmd":"speed","value":1,"id":4})");
    c.send_text(R"({"cmd":"run","id":5})");
    const auto ran = answer(5);
    if (!ran) return out;
    // 10 bits a character at 115200 baud, and as long again for the echo to go out behind it.
    const Picoseconds until = (*ran)["t"].get<Picoseconds>() * kPsPerNs +
                              static_cast<Picoseconds>(sent.size() + 20) * 87 * kPsPerUs + 20 * kPsPerMs;
    // A loaded host runs the board slower than 1x: allow it far longer than the 0.3 s of board time.
    for (int i = 0; i < 6000 && session.board_time() < until; ++i) std::this_thread::sleep_for(10ms);
    c.send_text(R"({"cmd":"pause","id":6})");
    const auto paused = answer(6);
    if (!paused) return out;
    const auto commands = (*paused)["commands"].get<std::uint64_t>();
    for (int i = 0; i < 100; ++i) {
        c.send_text(R"({"cmd":"seen"})");
        const auto f = c.wait_for_event("frame", 2s);
        if (!f) break;
        frame(*f);
        if ((*f)["state"]["commands"].get<std::uint64_t>() >= commands) break;
    }
    return out;
}

TEST_F(SerialEchoTest, AClientThatFallsBehindGetsTheTextOfTheFramesItSkippedInTheNextOne) {
    WsClient c(port());
    const std::string sent = counting_text(600);  // 3000 characters, about 260 ms on the line
    const Followed f = fall_behind_and_catch_up(c, *session_, sent);
    EXPECT_TRUE(f.skipped) << "frames gave way to newer ones while the client took none";
    EXPECT_TRUE(f.in_order) << f.text;
    EXPECT_EQ(f.dropped, 0u);
    EXPECT_EQ(f.text, "hi\n" + sent);
}

// A client's share of text waiting for it is small here.
class SmallCarryTest : public SerialEchoTest {
protected:
    ServerOptions server_options() const override {
        ServerOptions o;
        o.console_carry = 100;
        return o;
    }
};

TEST_F(SmallCarryTest, AClientSoFarBehindThatTheBoundIsHitIsToldHowManyBytesWereDropped) {
    WsClient c(port());
    const std::string sent = counting_text(600);
    const Followed f = fall_behind_and_catch_up(c, *session_, sent);
    EXPECT_TRUE(f.skipped);
    EXPECT_TRUE(f.in_order) << "what came is the echo with the bytes said to be dropped left out\n" << f.text;
    EXPECT_GT(f.dropped, 0u);
    EXPECT_EQ(f.text.size() + f.dropped, 3 + sent.size()) << "every byte came or was counted";
    EXPECT_LE(f.most, 4096u + 100u) << "a frame carries its own text and at most the bound of earlier text";
    EXPECT_TRUE(f.text.ends_with(sent.substr(sent.size() - 100))) << "the latest text is kept";
}

TEST_F(ServerTest, TwoPagesSeeOneBoardAndCommandsFromEitherApply) {
    WsClient a(port()), b(port());
    ASSERT_TRUE(a.wait_for_event("hello"));
    ASSERT_TRUE(b.wait_for_event("hello"));
    a.send_text(R"({"cmd":"set-control","control":"knob","value":3210})");
    EXPECT_TRUE(b.wait_for([](const json& j) { return j["ev"] == "frame" && j["state"]["knob"] == 3210; }));
    // The state above shows only that the control moved. A pass holding 3210 shows that the value
    // also went through the firmware.
    EXPECT_TRUE(b.wait_for([](const json& j) {
        if (j["ev"] != "frame") return false;
        for (const auto& p : j["passes"])
            if (p[1] == 3210) return true;
        return false;
    })) << "the firmware converted the knob page a turned";
    b.send_text(R"({"cmd":"pause"})");
    // This frame's time is the base for the step below. It is usable because the board is paused
    // and moves only when told to.
    const auto paused = a.wait_for([](const json& j) { return j["ev"] == "frame" && j["state"]["running"] == false; });
    ASSERT_TRUE(paused);
    // Paused: the board time both pages see stands still.
    a.send_text(R"({"cmd":"step","unit":"ms","id":3})");
    const auto step = a.wait_for(answer_to(3));
    ASSERT_TRUE(step);
    // Times in the messages are in nanoseconds, so one step of a millisecond is 1,000,000. The
    // difference is exact because nothing else advances the board.
    EXPECT_EQ((*step)["t"].get<std::int64_t>() - (*paused)["state"]["t"].get<std::int64_t>(), 1'000'000);
    EXPECT_TRUE(b.wait_for([&](const json& j) { return j["ev"] == "frame" && j["state"]["t"] == (*step)["t"]; }));
}

TEST_F(ServerTest, ThePageAndTheWaveformComeOverHttp) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    ASSERT_TRUE(c.wait_for_event("frame"));
    // A plain HTTP client: curl, as a user would fetch them.
    const auto fetch = [&](const std::string& path) {
        const HttpReply r = http(port(), path);
        return r.body + "\n" + std::to_string(r.status);
    };
    const std::string page = fetch("/");
    EXPECT_TRUE(page.ends_with("\n200")) << page.substr(0, 200);
    EXPECT_NE(page.find("<script src=\"/app.js\""), std::string::npos);
    EXPECT_TRUE(fetch("/app.js").ends_with("\n200"));
    EXPECT_TRUE(fetch("/nothing-here").ends_with("\n404"));
    const std::string vcd = fetch("/board.vcd");
    EXPECT_TRUE(vcd.ends_with("\n200"));
    EXPECT_NE(vcd.find("$var wire 1 "), std::string::npos);
    EXPECT_NE(vcd.find(" led0 $end"), std::string::npos);
    EXPECT_NE(vcd.find("$enddefinitions"), std::string::npos);
}

// The board's time goes on across resets, and the waveform with it.
TEST_F(ServerTest, ResetsKeepTheBoardTimeGoingAndTheDownloadWhole) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    c.send_text(R"({"cmd":"set-control","value":2048,"id":1})");
    ASSERT_TRUE(c.wait_for(answer_to(1)));
    std::int64_t before = 0;
    for (int id = 2; id < 4; ++id) {
        ASSERT_TRUE(c.wait_for([&](const json& j) { return j["ev"] == "frame" && j["to"] > before + 3'000'000; }));
        c.send_text(R"({"cmd":"reset","id":)" + std::to_string(id) + "}");
        const auto ack = c.wait_for(answer_to(id));
        ASSERT_TRUE(ack);
        EXPECT_GT((*ack)["t"].get<std::int64_t>(), before + 3'000'000) << "reset " << id - 1;
        const auto after = c.wait_for(
            [&](const json& j) { return j["ev"] == "frame" && j["state"]["commands"] >= (*ack)["commands"]; });
        ASSERT_TRUE(after);
        EXPECT_GE((*after)["state"]["t"], (*ack)["t"]) << "board time went back at reset " << id - 1;
        EXPECT_LT((*after)["state"]["since_reset"], (*after)["state"]["t"]);
        before = (*ack)["t"].get<std::int64_t>();
    }
    ASSERT_TRUE(c.wait_for([&](const json& j) { return j["ev"] == "frame" && j["to"] > before + 3'000'000; }));
    const HttpReply r = http(port(), "/board.vcd");
    ASSERT_EQ(r.status, 200) << r.head;
    const auto [first, last] = vcd_span(r.body);
    EXPECT_EQ(first, 0);
    EXPECT_GT(last, before + 3'000'000);
    if (std::string(LUMIDRIFT_SIGROK_CLI).empty()) GTEST_SKIP() << "sigrok-cli not found; run tools/install-deps.sh";
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("web_reset.vcd");
    std::ofstream(path) << r.body;
    const auto d = testing::sigrok_pwm(LUMIDRIFT_SIGROK_CLI, path, "led0");
    ASSERT_TRUE(d.ran) << d.output.substr(0, 500);
    EXPECT_GE(d.period_s.size(), 100u) << d.output.substr(0, 500);
    std::remove(path.c_str());
}

// The strip carries the pins it is given: TIM3 CH1 moved to PB4, where the default strip has no row.
class RemappedPinTest : public ServerTest {
protected:
    std::string image() const override { return LUMIDRIFT_WEB_IMAGES "/tim3_pb4.elf"; }
    BoardSession::Options session_options() const override {
        BoardSession::Options o;
        o.pins = std::vector<BoardPin>{{'B', 4}, {'A', 6}};
        return o;
    }
    static constexpr std::int64_t kPeriodNs = 100'000, kHighNs = 25'000;  // the image's PWM
};

TEST_F(RemappedPinTest, TheStripAndTheDownloadCarryThePinsAskedFor) {
    WsClient c(port());
    const auto hello = c.wait_for_event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["pins"], json({"pb4", "led0"}));
    EXPECT_EQ((*hello)["pin_labels"], json({"PB4", "PA6"}));
    EXPECT_EQ((*hello)["led_pins"], json({"PA6", "PA7", "PA9", "PA8", "PA10"}));
    // PB4's edges, frame by frame: it rises every period and stays high for the compare value. The
    // first frame may hold the set-up, whose first period is longer: left out.
    ASSERT_TRUE(c.wait_for_event("frame"));
    std::size_t periods = 0;
    for (int i = 0; i < 300 && periods < 50; ++i) {
        const auto f = c.wait_for_event("frame");
        ASSERT_TRUE(f);
        ASSERT_EQ((*f)["levels"].size(), 2u) << *f;
        ASSERT_EQ((*f)["edges"].size(), 2u) << *f;
        EXPECT_TRUE((*f)["edges"][1].empty()) << "PA6 is not driven: " << (*f)["edges"][1];
        ASSERT_TRUE((*f)["cut"].is_null());
        bool level = (*f)["levels"][0] == 1;
        std::optional<std::int64_t> rise;
        for (const auto& e : (*f)["edges"][0]) {
            const std::int64_t t = e.get<std::int64_t>();
            level = !level;
            if (level) {
                if (rise) {
                    EXPECT_NEAR(t - *rise, kPeriodNs, 1);
                    ++periods;
                }
                rise = t;
            } else if (rise) {
                EXPECT_NEAR(t - *rise, kHighNs, 1);
            }
        }
    }
    EXPECT_GE(periods, 50u);
    // The download holds the same pins, by their names, and the knob.
    const HttpReply r = http(port(), "/board.vcd");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.body.find(" pb4 $end"), std::string::npos);
    EXPECT_NE(r.body.find(" led0 $end"), std::string::npos);
    EXPECT_EQ(r.body.find(" led1 $end"), std::string::npos) << "only the pins asked for";
    if (std::string(LUMIDRIFT_SIGROK_CLI).empty()) GTEST_SKIP() << "sigrok-cli not found; run tools/install-deps.sh";
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("web_pb4.vcd");
    std::ofstream(path) << r.body;
    const auto d = testing::sigrok_pwm(LUMIDRIFT_SIGROK_CLI, path, "pb4");
    std::remove(path.c_str());
    ASSERT_TRUE(d.ran) << d.output.substr(0, 500);
    ASSERT_GE(d.duty.size(), 50u) << d.output.substr(0, 500);
    for (std::size_t i = 1; i < d.duty.size(); ++i) EXPECT_NEAR(d.duty[i], 0.25, 0.001) << "period " << i;
}

// A page that comes while nobody watches gets a first frame whose edges follow from its levels: none
// of the stretch before it came is left out.
TEST_F(RemappedPinTest, APageThatComesWhileNobodyWatchesGetsAWholeFirstFrame) {
    std::this_thread::sleep_for(30ms);  // the board runs frames for nobody
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    const auto f = c.wait_for_event("frame");
    ASSERT_TRUE(f);
    const std::int64_t from = (*f)["from"], to = (*f)["to"];
    ASSERT_GT(to - from, 4 * kPeriodNs) << *f;
    const auto& edges = (*f)["edges"][0];
    // Two edges a period over the whole frame, and each high stretch as long as the compare value.
    EXPECT_GE(static_cast<std::int64_t>(edges.size()), 2 * ((to - from) / kPeriodNs) - 1) << *f;
    bool level = (*f)["levels"][0] == 1;
    std::optional<std::int64_t> rise;
    for (const auto& e : edges) {
        level = !level;
        if (level) {
            rise = e.get<std::int64_t>();
        } else if (rise) {
            EXPECT_NEAR(e.get<std::int64_t>() - *rise, kHighNs, 1) << "at " << from + e.get<std::int64_t>();
        }
    }
}

// The default strip: the LEDs, LD2 and B1, by their names and pins, for pages that know no other.
TEST_F(ServerTest, TheDefaultStripIsTheLedsLd2AndB1) {
    WsClient c(port());
    const auto hello = c.wait_for_event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["pins"], json({"led0", "led1", "led2", "led3", "led4", "ld2", "b1"}));
    EXPECT_EQ((*hello)["pin_labels"], json({"PA6", "PA7", "PA9", "PA8", "PA10", "PA5", "PC13"}));
    const auto f = c.wait_for_event("frame");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["levels"].size(), 7u);
    EXPECT_EQ((*f)["edges"].size(), 7u);
    EXPECT_EQ((*f)["levels"][6], 1) << "B1 released: its pull-up holds PC13 high";
}

// A download cap far below what a second makes: the file holds the latest stretch, up to now.
class SmallDownloadTest : public ServerTest {
protected:
    BoardSession::Options session_options() const override {
        BoardSession::Options o;
        o.vcd_edges = kEdges;
        return o;
    }
    static constexpr std::size_t kEdges = 20'000;
};

TEST_F(SmallDownloadTest, TheDownloadHoldsTheLatestStretchAndSaysWhereItOpens) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    c.send_text(R"({"cmd":"set-control","value":2048,"id":1})");
    ASSERT_TRUE(c.wait_for(answer_to(1)));
    // 20,000 edges are about 64 ms of five LEDs at 1x; wait for four times that.
    const auto late = c.wait_for([](const json& j) { return j["ev"] == "frame" && j["to"] > 250'000'000; });
    ASSERT_TRUE(late);
    const HttpReply r = http(port(), "/board.vcd");
    ASSERT_EQ(r.status, 200) << r.head;
    const auto [first, last] = vcd_span(r.body);
    EXPECT_GT(first, 100'000'000) << "the file opens where its kept stretch does";
    EXPECT_GE(last, (*late)["to"].get<std::int64_t>()) << "the file ends now";
    const auto comment = r.body.find("$comment");
    ASSERT_NE(comment, std::string::npos);
    const std::string header = r.body.substr(comment, r.body.find("$end", comment) - comment);
    EXPECT_NE(header.find("from " + format_time(static_cast<Picoseconds>(first) * kPsPerNs)), std::string::npos)
        << header;
    EXPECT_NE(header.find("latest 20000 pin changes"), std::string::npos) << header;
    if (std::string(LUMIDRIFT_SIGROK_CLI).empty()) GTEST_SKIP() << "sigrok-cli not found; run tools/install-deps.sh";
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("web_latest.vcd");
    std::ofstream(path) << r.body;
    const auto d = testing::sigrok_pwm(LUMIDRIFT_SIGROK_CLI, path, "led0");
    ASSERT_TRUE(d.ran) << d.output.substr(0, 500);
    ASSERT_GE(d.duty.size(), 100u) << d.output.substr(0, 500);
    for (double duty : d.duty) EXPECT_NEAR(duty, 127.0 / 256.0, 0.01);
    std::remove(path.c_str());
}

// A plain socket on 127.0.0.1:port.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads what comes back until the server closes or `timeout` passes.
std::string raw_http(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout = 5s) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST_F(ServerTest, OnlyThePagesOwnOriginOrNoneMayOpenTheWebSocket) {
    const std::string p = std::to_string(port());
    struct Case {
        std::string origin;  // "" sends none
        bool taken;
    };
    const Case cases[] = {
        {"", true},
        {"http://127.0.0.1:" + p, true},
        {"http://localhost:" + p, true},
        {"HTTP://LOCALHOST:" + p, true},
        {"http://evil.example", false},
        {"http://127.0.0.1:" + std::to_string(port() + 1), false},
        {"http://127.0.0.1.evil.example:" + p, false},
        {"null", false},
    };
    for (const auto& c : cases) {
        WsClient ws(port(), 0, c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n");
        EXPECT_EQ(ws.upgraded(), c.taken) << c.origin << ": " << ws.response();
        if (c.taken) {
            EXPECT_TRUE(ws.wait_for_event("hello")) << c.origin;
        } else {
            EXPECT_TRUE(ws.response().starts_with("HTTP/1.1 403")) << ws.response();
            EXPECT_NE(ws.response().find("--web-allow-origin " + c.origin), std::string::npos) << ws.response();
        }
    }
}

class AllowedOriginTest : public ServerTest {
protected:
    ServerOptions server_options() const override {
        ServerOptions o;
        o.allowed_origins = {"http://MyBox.local:8080/"};
        return o;
    }
};

TEST_F(AllowedOriginTest, AnOriginGivenIsTakenToo) {
    WsClient given(port(), 0, "Origin: http://mybox.local:8080\r\n");
    EXPECT_TRUE(given.upgraded()) << given.response();
    WsClient other(port(), 0, "Origin: http://otherbox.local:8080\r\n");
    EXPECT_FALSE(other.upgraded()) << other.response();
}

// Small limits, so that the tests reach them soon.
class LimitedServerTest : public ServerTest {
protected:
    ServerOptions server_options() const override {
        ServerOptions o;
        o.max_pages = 3;
        o.header_timeout = 500ms;
        o.idle_timeout = 1000ms;
        return o;
    }
};

TEST_F(LimitedServerTest, OnePageTooManyIsRefusedClearlyAndThePageItselfStillLoads) {
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<WsClient>(port()));
        ASSERT_TRUE(open.back()->wait_for_event("hello")) << "page " << i;
    }
    WsClient extra(port());
    EXPECT_FALSE(extra.upgraded());
    EXPECT_TRUE(extra.response().starts_with("HTTP/1.1 503")) << extra.response();
    EXPECT_NE(extra.response().find("3 pages are open"), std::string::npos) << extra.response();
    EXPECT_EQ(http(port(), "/").status, 200) << "the page loads while the pages are all taken";
    open.pop_back();
    ASSERT_TRUE(pages_become(2));
    WsClient again(port());
    EXPECT_TRUE(again.wait_for_event("hello")) << again.response();
}

TEST_F(LimitedServerTest, ASilentPageIsPingedThenClosedAndOneThatAnswersStays) {
    WsClient silent(port());
    WsClient answering(port());
    ASSERT_TRUE(silent.upgraded());
    ASSERT_TRUE(answering.upgraded());
    answering.send_text(R"({"cmd":"pause","id":1})");  // no frames while paused: only pings come
    ASSERT_TRUE(answering.wait_for(answer_to(1)));
    const auto start = std::chrono::steady_clock::now();
    int pongs = 0;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        const auto f = answering.receive_frame(200ms);
        if (f && f->first == WsClient::kPing) {
            answering.send_frame(WsClient::kPong, f->second);
            ++pongs;
        }
    }
    EXPECT_GE(pongs, 2);
    EXPECT_FALSE(answering.closed());
    EXPECT_EQ(silent.close_code(2s), 1001) << "closed as going away after its silence";
    EXPECT_TRUE(pages_become(1));
}

TEST_F(LimitedServerTest, SlowHeadersAreCutOffAndHoldUpNobody) {
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_to(port());
        ASSERT_GE(fd, 0);
        ::send(fd, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    const HttpReply page = http(port(), "/");
    EXPECT_EQ(page.status, 200) << "the page came while 40 requests were half sent";
    WsClient ws(port());
    EXPECT_TRUE(ws.wait_for_event("hello"));
    // The server ends each half-sent request after the head's time-out (with or without a word).
    std::size_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (int fd : slow) {
        std::string said;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ++ended;
                break;
            }
            said.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(said.empty() || (said.starts_with("HTTP/1.") && said.substr(8, 2) == " 4")) << said;
        ::close(fd);
    }
    EXPECT_EQ(ended, slow.size());
}

// A page whose commands keep the board busy for longer than the silence a page may keep is not
// closed for it, even if it does not answer pings.
class QuickIdleTest : public ServerTest {
protected:
    ServerOptions server_options() const override {
        ServerOptions o;
        o.idle_timeout = 300ms;
        return o;
    }
};

TEST_F(QuickIdleTest, APageWaitingForItsAnswersIsNotSilent) {
    WsClient c(port());
    ASSERT_TRUE(c.upgraded());
    constexpr int kSteps = 20;  // 20 s of board time: far beyond 300 ms of wall time
    std::string burst;
    for (int id = 1; id <= kSteps; ++id)
        burst += WsClient::frame(WsClient::kText,
                                 R"({"cmd":"step","unit":"ms","count":1000,"id":)" + std::to_string(id) + "}");
    c.send_raw(burst);
    int acks = 0;
    const auto start = std::chrono::steady_clock::now();
    while (acks < kSteps && !c.closed()) {
        const auto f = c.receive_frame(30s);  // pings stay unanswered
        if (!f) break;
        if (f->first == WsClient::kText && json::parse(f->second).value("ev", "") == "ack") ++acks;
    }
    EXPECT_EQ(acks, kSteps)
        << "closed after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
        << " ms";
    EXPECT_EQ(c.close_code(2s), 1001) << "silent once the answers are in";
}

// A page that sends commands and reads nothing: the server stops reading it while its answers
// wait; once it reads, every command it got through has exactly one answer.
TEST_F(ServerTest, APageThatDoesNotReadIsNotReadFromAndEveryCommandIsAnswered) {
    WsClient c(port(), 4096);
    ASSERT_TRUE(c.upgraded());
    const int small = 16384;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    constexpr int kCommands = 30'000;
    int sent = 0;
    std::string pending;
    auto stalled = std::chrono::steady_clock::now();
    while (sent < kCommands && std::chrono::steady_clock::now() - stalled < 1s) {
        if (pending.empty())
            pending = WsClient::frame(WsClient::kText,
                                      R"({"cmd":"registers","block":"TIM1","id":)" + std::to_string(sent + 1) + "}");
        const ssize_t n = ::send(c.fd(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pending.erase(0, static_cast<std::size_t>(n));
            stalled = std::chrono::steady_clock::now();
            if (pending.empty()) ++sent;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_LT(sent, kCommands) << "the server read every command of a page that reads nothing";
    // The command cut in the middle goes whole, while its answers are read.
    std::thread rest;
    if (!pending.empty()) {
        ++sent;
        rest = std::thread([&c, pending] { c.send_raw(pending); });
    }
    const auto finish = [&](bool failed) {
        if (failed) ::shutdown(c.fd(), SHUT_RDWR);  // wakes the send
        if (rest.joinable()) rest.join();
    };
    struct OnFailure {
        std::function<void(bool)> f;
        ~OnFailure() { f(true); }
    } on_failure{finish};
    std::vector<int> answers(static_cast<std::size_t>(sent) + 1, 0);
    int answered = 0;
    while (answered < sent) {
        const auto m = c.wait_for([](const json& j) { return j.contains("id"); }, 20s);
        ASSERT_TRUE(m) << answered << " of " << sent << " answered";
        const auto id = (*m)["id"].get<int>();
        ASSERT_TRUE(id >= 1 && id <= sent) << *m;
        ++answers[static_cast<std::size_t>(id)];
        ++answered;
    }
    finish(false);
    for (int id = 1; id <= sent; ++id) EXPECT_EQ(answers[static_cast<std::size_t>(id)], 1) << "id " << id;
}

// Long commands queued by one page: beyond its share they are refused; the board keeps sending
// frames to every page while it works through the rest.
TEST_F(ServerTest, CommandsBeyondAPagesShareAreRefusedAndTheBoardKeepsSendingFrames) {
    WsClient busy(port());
    WsClient watcher(port());
    ASSERT_TRUE(busy.wait_for_event("hello"));
    ASSERT_TRUE(watcher.wait_for_event("hello"));
    constexpr int kCommands = 200;
    std::string burst;
    for (int id = 1; id <= kCommands; ++id)
        burst += WsClient::frame(WsClient::kText,
                                 R"({"cmd":"step","unit":"pass","count":1000,"id":)" + std::to_string(id) + "}");
    // A thousand control passes each, far longer than the server takes to read the whole burst.
    busy.send_raw(burst);
    // While the steps run, the other page sees the board time move on in frames.
    std::int64_t last = -1;
    int moving = 0;
    for (int i = 0; i < 5; ++i) {
        const auto f = watcher.wait_for_event("frame", 2s);
        ASSERT_TRUE(f) << "no frame for 2 s while the board steps";
        if ((*f)["to"].get<std::int64_t>() > last && last >= 0) ++moving;
        last = (*f)["to"].get<std::int64_t>();
    }
    EXPECT_GE(moving, 3);
    int acks = 0, refused = 0;
    for (int answered = 0; answered < kCommands; ++answered) {
        const auto m = busy.wait_for([](const json& j) { return j.contains("id"); }, 60s);
        ASSERT_TRUE(m) << answered << " answered";
        if ((*m)["ev"] == "ack") ++acks;
        if ((*m)["ev"] == "error") {
            ++refused;
            EXPECT_NE((*m)["message"].get<std::string>().find("commands waiting"), std::string::npos) << *m;
        }
    }
    EXPECT_GE(acks, 1);
    EXPECT_LE(acks, static_cast<int>(kMaxPageCommands) + 8) << "one page queued more than its share";
    EXPECT_EQ(acks + refused, kCommands);
}

TEST_F(ServerTest, AFrameThatAnnouncesTooMuchEndsTheConnectionOnItsHeader) {
    WsClient c(port());
    ASSERT_TRUE(c.wait_for_event("hello"));
    c.send_raw(WsClient::frame(WsClient::kText, "", true, std::uint64_t{2} << 30));  // 2 GiB, none of it sent
    const auto e = c.wait_for_event("error", 5s);
    ASSERT_TRUE(e) << "the server waited for the payload";
    EXPECT_NE((*e)["message"].get<std::string>().find("too long"), std::string::npos) << *e;
    EXPECT_EQ(c.close_code(5s), 1009);
    EXPECT_TRUE(pages_become(0));
}

TEST_F(ServerTest, FramesTheProtocolForbidsEndTheConnectionAndAPingIsAnswered) {
    {
        WsClient c(port());
        ASSERT_TRUE(c.wait_for_event("hello"));
        c.send_frame(WsClient::kPing, "tick");
        std::optional<std::pair<std::uint8_t, std::string>> f;
        do f = c.receive_frame(5s);
        while (f && f->first != WsClient::kPong);
        ASSERT_TRUE(f) << "no pong";
        EXPECT_EQ(f->second, "tick");
        c.send_frame(WsClient::kClose, std::string("\x03\xE8", 2));
        EXPECT_EQ(c.close_code(5s), 1000);
    }
    const std::pair<const char*, std::string> cases[] = {
        {"unmasked", WsClient::frame(WsClient::kText, R"({"cmd":"pause"})", true, {}, 0, false)},
        {"RSV1", WsClient::frame(WsClient::kText, R"({"cmd":"pause"})", true, {}, 0x40)},
        {"opcode 3", WsClient::frame(3, R"({"cmd":"pause"})")},
        {"lone continuation", WsClient::frame(WsClient::kContinuation, R"({"cmd":"pause"})")},
    };
    for (const auto& [what, bytes] : cases) {
        WsClient c(port());
        ASSERT_TRUE(c.wait_for_event("hello")) << what;
        c.send_raw(bytes);
        EXPECT_EQ(c.close_code(5s), 1002) << what;
    }
    EXPECT_TRUE(pages_become(0));
}

TEST_F(ServerTest, HeadGetsTheHeadersAndNoBody) {
    for (const char* path : {"/", "/app.js", "/board.vcd"}) {
        const std::string r = raw_http(port(), std::string("HEAD ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << path << ": " << r.substr(0, 200);
        const auto end = r.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << path;
        EXPECT_EQ(r.size(), end + 4) << path << " came with a body";
    }
    const std::string get = raw_http(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string head = raw_http(port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(get.substr(0, get.find("\r\n\r\n")), head.substr(0, head.find("\r\n\r\n"))) << "the same headers";
}

// Served on every address (not done in a test: it would open the board to the network), the
// program lists each and warns that there is no password.
TEST(WebAddresses, EveryAddressIsListedAndTheNetworkWarned) {
    EXPECT_EQ(page_addresses("127.0.0.1", {"10.0.0.7"}), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(page_addresses("10.0.0.7", {"10.0.0.7", "127.0.0.1"}), std::vector<std::string>{"10.0.0.7"});
    const auto all = page_addresses("0.0.0.0", {"127.0.0.1", "10.0.0.7", "192.168.1.20"});
    EXPECT_EQ(all, (std::vector<std::string>{"127.0.0.1", "10.0.0.7", "192.168.1.20"}));
    std::ostringstream out, err;
    announce_page(out, err, {"http://127.0.0.1:8080/", "http://10.0.0.7:8080/", "http://192.168.1.20:8080/"}, 8080,
                  false);
    EXPECT_EQ(out.str(),
              "lumidrift-sim: the board is at http://127.0.0.1:8080/ (port 8080), http://10.0.0.7:8080/ and "
              "http://192.168.1.20:8080/; Ctrl-C stops\n");
    EXPECT_NE(err.str().find("no password"), std::string::npos) << err.str();
    std::ostringstream local_out, local_err;
    announce_page(local_out, local_err, {"http://127.0.0.1:8080/"}, 8080, true);
    EXPECT_EQ(local_err.str(), "") << "no warning for this machine only";
}

// The program itself: a port in use is a clear error and exit code 2.
int run_program(const std::string& args, std::string& err) {
    const std::string cmd = std::string(LUMIDRIFT_SIM) + " " + args + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) err.append(buf.data(), n);
    // The exit status comes from pclose, so the pipe is released from its owner first; otherwise
    // it would be closed a second time.
    const int status = ::pclose(p.release());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WebProgram, APortInUseIsAClearErrorWithExitCode2) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
    // which. The listening socket stays open until the program has run, which keeps the port
    // taken.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    std::string out;
    EXPECT_EQ(run_program("--web " + port + " " LUMIDRIFT_FIRMWARE_ELF, out), 2);
    EXPECT_NE(out.find("cannot serve the page on 127.0.0.1:" + port), std::string::npos) << out;
    EXPECT_NE(out.find("--web 0"), std::string::npos) << out;
    ::close(fd);
}

// lumidrift-sim --web 0 as a user starts it: the port it prints, its pid, and what it wrote.
struct Program {
    pid_t pid = -1;
    int out = -1;  // its stdout and stderr
    std::uint16_t port = 0;
    std::string said;

    explicit Program(const std::vector<std::string>& args) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fds[1], 1);
            ::dup2(pipe_fds[1], 2);
            ::close(pipe_fds[0]);
            std::vector<const char*> argv{LUMIDRIFT_SIM};
            for (const auto& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            ::execv(LUMIDRIFT_SIM, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        out = pipe_fds[0];
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (said.find("Ctrl-C") == std::string::npos && read_some(deadline)) {
        }
        const auto at = said.find("(port ");
        if (at != std::string::npos) port = static_cast<std::uint16_t>(std::atoi(said.c_str() + at + 6));
    }
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[1024];
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) return false;
        said.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Exit code once it ends within `limit`, -1 if it did not.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                while (read_some(std::chrono::steady_clock::now() + 200ms)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
};

// Ctrl-C while a page has filled the board's queue with long steps and another page is open.
// --web-pins picks the strip's pins, in port order, each by its board name.
TEST(WebProgram, WebPinsSetTheStrip) {
    Program sim({"--web", "0", "--web-pins", "pc13,PB4", LUMIDRIFT_FIRMWARE_ELF});
    ASSERT_NE(sim.port, 0) << sim.said;
    WsClient c(sim.port);
    const auto hello = c.wait_for_event("hello");
    ASSERT_TRUE(hello) << sim.said;
    EXPECT_EQ((*hello)["pins"], json({"pb4", "b1"}));
    EXPECT_EQ((*hello)["pin_labels"], json({"PB4", "PC13"}));
    const auto f = c.wait_for_event("frame");
    ASSERT_TRUE(f);
    // PB4 starts as the debug port's reset input, pulled up, until the firmware gives it up: its
    // level depends on when the page came. B1 released leaves PC13 high throughout.
    ASSERT_EQ((*f)["levels"].size(), 2u) << *f;
    EXPECT_EQ((*f)["levels"][1], 1) << *f;
    ::kill(sim.pid, SIGINT);
    EXPECT_EQ(sim.wait(5s), 0) << sim.said;
}

TEST(WebProgram, CtrlCStopsItPromptlyWithLongCommandsWaiting) {
    Program sim({"--web", "0", LUMIDRIFT_FIRMWARE_ELF});
    ASSERT_NE(sim.port, 0) << sim.said;
    WsClient busy(sim.port), watcher(sim.port);
    ASSERT_TRUE(busy.wait_for_event("hello"));
    ASSERT_TRUE(watcher.wait_for_event("hello"));
    std::string burst;
    for (int id = 1; id <= 3000; ++id)
        burst += WsClient::frame(WsClient::kText,
                                 R"({"cmd":"step","unit":"ms","count":1000,"id":)" + std::to_string(id) + "}");
    std::thread send([&] { busy.send_raw(burst); });
    ASSERT_TRUE(busy.wait_for(answer_to(1), 10s)) << "the first step";
    const auto start = std::chrono::steady_clock::now();
    ::kill(sim.pid, SIGINT);
    const int code = sim.wait(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::shutdown(busy.fd(), SHUT_RDWR);
    send.join();
    EXPECT_EQ(code, 0) << "still running 5 s after Ctrl-C: " << sim.said;
    EXPECT_NE(sim.said.find("stopped at"), std::string::npos) << sim.said;
    ::testing::Test::RecordProperty("ctrl_c_to_exit_ms", static_cast<int>(took.count()));
}

TEST(WebProgram, OptionsThatDoNotGoTogetherExit2) {
    const std::pair<std::string, std::string> cases[] = {
        {"--web-address 127.0.0.1", "--web-address needs --web"},
        {"--web 0 --demo", "give one of them"},
        {"--web 0 --run-for 10ms", "--run-for does not go with --web"},
        {"--web 70000", "not a TCP port"},
        {"--web 0 --web-address here", "not an IPv4 address"},
        {"--web-allow-origin http://mybox.local:8080", "--web-allow-origin needs --web"},
        {"--web 0 --web-allow-origin mybox.local", "not an origin"},
        {"--web 0 --web-allow-origin http://mybox.local:8080/page", "not an origin"},
        {"--web-pins PB4", "--web-pins needs --web"},
        {"--web 0 --web-pins PB4,PB16", "'PB16' is no pin"},
        {"--web 0 --web-pins PC13,PC13", "names PC13 a second time"},
    };
    for (const auto& [args, says] : cases) {
        std::string out;
        EXPECT_EQ(run_program(args + " " LUMIDRIFT_FIRMWARE_ELF, out), 2) << args;
        EXPECT_NE(out.find(says), std::string::npos) << args << ": " << out;
    }
}

namespace replay {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A session recorded while a real client sends commands: its replay, without a server or a
// wall clock, gives the live run's outputs byte for byte.
TEST(WebProgram, ARecordedSessionReplaysToTheSameOutputs) {
    const lumidrift::test::TempDir tmp;
    const std::string dir = tmp.file("");
    const std::string record = dir + "session.replay";
    const auto outputs = [&](const std::string& run) {
        return std::vector<std::string>{"--vcd",        dir + run + ".vcd",    "--serial-out", dir + run + ".csv",
                                        "--passes-csv", dir + run + ".passes", "--dump-json",  dir + run + ".json"};
    };
    {
        std::vector<std::string> args{"--web", "0", "--record", record};
        for (const std::string& a : outputs("live")) args.push_back(a);
        args.push_back(LUMIDRIFT_SERIAL_ECHO_ELF);
        Program sim(args);
        ASSERT_NE(sim.port, 0) << sim.said;
        WsClient c(sim.port);
        ASSERT_TRUE(c.wait_for_event("hello"));
        const char* commands[] = {
            R"({"cmd":"set-control","control":"knob","value":3000,"id":1})",
            R"({"cmd":"serial","text":"hi\r","id":2})",
            R"({"cmd":"press","id":3})",
            R"({"cmd":"step","unit":"ms","count":5,"id":4})",
            R"({"cmd":"release","id":5})",
            R"({"cmd":"pause","id":6})",
            R"({"cmd":"reset","id":7})",
            R"({"cmd":"step","unit":"ms","count":3,"id":8})",
            R"({"cmd":"step","unit":"pass","count":2,"id":9})",
            R"({"cmd":"fault","name":"adc-never-ends","id":10})",
            R"({"cmd":"step","unit":"ms","count":1,"id":11})",
        };
        for (int id = 1; const char* cmd : commands) {
            c.send_text(cmd);
            ASSERT_TRUE(c.wait_for(answer_to(id++))) << cmd;
        }
        ::kill(sim.pid, SIGINT);
        ASSERT_EQ(sim.wait(10s), 0) << sim.said;
    }
    const std::string text = file_text(record);
    EXPECT_NE(text.find(R"(page {"cmd":"serial","text":"hi\r"})"), std::string::npos) << text;
    EXPECT_EQ(text.find("pause"), std::string::npos) << "pausing changes nothing on the board: " << text;

    std::vector<std::string> args{"--replay", record};
    for (const std::string& a : outputs("replay")) args.push_back(a);
    args.push_back(LUMIDRIFT_SERIAL_ECHO_ELF);
    Program again(args);
    ASSERT_EQ(again.wait(60s), 0) << again.said;
    for (const char* ext : {".vcd", ".csv", ".passes", ".json"}) {
        const std::string live = file_text(dir + "live" + ext);
        EXPECT_FALSE(live.empty()) << ext;
        EXPECT_EQ(file_text(dir + "replay" + ext), live) << ext;
    }
    // The echo image answered the typed text: the serial input was replayed, not dropped.
    EXPECT_NE(file_text(dir + "replay.csv").find(",104\n"), std::string::npos) << "no 'h' echoed";
}

}  // namespace replay

}  // namespace
}  // namespace lumidrift::sim::web
