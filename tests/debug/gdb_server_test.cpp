#include "lumidrift/sim/debug/gdb_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fake_target.hpp"
#include "lumidrift/sim/debug/rsp_codec.hpp"

namespace lumidrift::sim::debug {
namespace {

using testing::FakeTarget;

// The client end of a connection, speaking raw bytes.
class Client {
public:
    // Takes ownership of the descriptor and closes it on destruction. A negative value stands for
    // no connection.
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close harmless, since tests close explicitly and the destructor closes
        // again.
        fd_ = -1;
    }
    void send(std::string_view bytes) {
        // MSG_NOSIGNAL turns a write to a vanished peer into a failed assertion; otherwise SIGPIPE
        // could end the whole test program.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void send_packet(std::string_view payload) { send(rsp_frame(payload)); }

    // The next event from the server, or nullopt after `timeout_ms` of silence or at end of stream.
    std::optional<RspEvent> next(int timeout_ms = 5000) {
        for (;;) {
            // One read can bring an ack and a reply together, so events left over from earlier
            // reads are handed out before the socket is polled again.
            if (!pending_.empty()) {
                auto ev = std::move(pending_.front());
                pending_.erase(pending_.begin());
                return ev;
            }
            pollfd p{fd_, POLLIN, 0};
            // The timeout starts anew on each pass, so it limits silence and not the total time
            // spent on a packet that arrives in pieces.
            if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            for (ssize_t i = 0; i < n; ++i)
                if (auto ev = decoder_.feed(static_cast<std::uint8_t>(buf[i]))) pending_.push_back(std::move(*ev));
        }
    }
    // Expects an ack and then one reply packet.
    std::string ask(std::string_view payload, bool acks = true) {
        send_packet(payload);
        if (acks) {
            auto ack = next();
            // Failures come back as text in angle brackets, so the caller's comparison fails and
            // shows which step went wrong.
            if (!ack || ack->kind != RspEvent::Kind::Ack) return "<no ack>";
        }
        auto ev = next();
        if (!ev || ev->kind != RspEvent::Kind::Packet) return "<no reply>";
        if (acks) send("+");
        return ev->payload;
    }

private:
    int fd_;
    RspDecoder decoder_{1 << 16};
    std::vector<RspEvent> pending_;
};

// A session over a socket pair, served on its own thread.
class GdbConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server_fd = fds[0];
        client = std::make_unique<Client>(fds[1]);
        // A limit of 512 keeps the packet needed for the oversize test small.
        end =
            std::async(std::launch::async, [this] { return serve_connection(target, server_fd, {.max_packet = 512}); });
    }
    void TearDown() override {
        // Closing the client first gives the server an end of stream, so its thread can finish.
        // Its descriptor is closed after that, when nothing reads from it any more.
        client->close();
        // A test that has already called end.get() leaves the future invalid, and waiting on it
        // again is not allowed.
        if (end.valid()) end.wait();
        ::close(server_fd);
    }

    FakeTarget target;
    int server_fd = -1;
    std::unique_ptr<Client> client;
    std::future<SessionEnd> end;
};

TEST_F(GdbConnectionTest, AcksNacksAndRetransmits) {
    // Register 0x0f is the program counter. Its value 0x08000000 is sent lowest byte first, hence
    // 00000008.
    EXPECT_EQ(client->ask("p0f"), "00000008");
    // The character codes 0x70, 0x30 and 0x66 add up to 0x106, so the right checksum would be 06.
    client->send("$p0f#00");  // bad checksum: the server asks again
    auto ev = client->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, RspEvent::Kind::Nack);
    client->send("-");  // the client missed the last reply: it comes again
    ev = client->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload, "00000008");
}

TEST_F(GdbConnectionTest, OversizedPacketGetsAnErrorAndTheSessionGoesOn) {
    // The length 0x400 is 1024 bytes, or 2048 hex digits, which matches the data but is far beyond
    // the 512 limit.
    client->send_packet("M20000000,400:" + std::string(2048, '0'));
    auto ev = client->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, RspEvent::Kind::Ack);
    ev = client->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload, "E01");
    EXPECT_EQ(client->ask("m20000000,2"), "0000");
}

TEST_F(GdbConnectionTest, NoAckModeThenDetach) {
    EXPECT_EQ(client->ask("QStartNoAckMode"), "OK");
    // From here on neither side sends acks, so the first event after a request is already the
    // reply.
    EXPECT_EQ(client->ask("m08000000,1", false), "00");
    client->send_packet("D");
    auto ev = client->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload, "OK");
    EXPECT_EQ(end.get(), SessionEnd::Detached);
}

// The client's session is a debugger attached to the target, until it ends, however it ends.
TEST_F(GdbConnectionTest, TheSessionIsTheDebuggerAttached) {
    EXPECT_EQ(client->ask("?"), "S05");
    EXPECT_TRUE(target.debugger_attached);
    client->close();
    EXPECT_EQ(end.get(), SessionEnd::Disconnected);
    EXPECT_FALSE(target.debugger_attached);
}

TEST_F(GdbConnectionTest, CtrlCInterruptsContinue) {
    client->send_packet("c");
    ASSERT_EQ(client->next()->kind, RspEvent::Kind::Ack);
    // Also proves that the target is still running when the interrupt is sent.
    EXPECT_FALSE(client->next(100)) << "a run that never ends must not reply on its own";
    client->send("\x03");
    auto ev = client->next();
    ASSERT_TRUE(ev);
    // T02 reports a stop with signal 2, SIGINT.
    EXPECT_EQ(ev->payload.substr(0, 3), "T02");
    client->send("+");
    EXPECT_GT(target.executed, 0u);
    client->send_packet("k");
    EXPECT_EQ(end.get(), SessionEnd::Killed);
}

// While the target runs, what the client sends is not kept: packets sent then are dropped (and not
// carried out after the stop), so a flooding client holds no memory; the interrupt still counts.
TEST_F(GdbConnectionTest, InputWhileRunningIsDroppedButTheInterruptIsKept) {
    client->send_packet("c");
    ASSERT_EQ(client->next()->kind, RspEvent::Kind::Ack);
    std::string flood;
    // Each frame is 24 bytes, so 20 rounds of 2000 frames send 960,000 bytes ahead of the
    // interrupt.
    for (int i = 0; i < 2000; ++i) flood += rsp_frame("M20000100,4:11223344");
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) client->send(flood);
        client->send("\x03");
    });
    // Returns once the socket has taken the whole flood, so the interrupt byte is queued behind it
    // before the test looks for the stop.
    sender.wait();
    std::optional<RspEvent> ev;
    do ev = client->next();
    while (ev && ev->kind != RspEvent::Kind::Packet);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload.substr(0, 3), "T02");
    client->send("+");
    EXPECT_EQ(client->ask("m20000100,4"), "00000000") << "no write sent during the run was carried out";
    EXPECT_EQ(target.ram[0x100], 0u);
}

// A core asleep with nothing to wake it stays alive under the debugger: the client hears why on its
// console, and Ctrl-C stops it as on a probe.
TEST_F(GdbConnectionTest, SleepingCoreWaitsForTheInterrupt) {
    // Set before the continue packet goes out, while the server thread is still waiting for a
    // request.
    target.sleep_at = 10;
    client->send_packet("c");
    ASSERT_EQ(client->next()->kind, RspEvent::Kind::Ack);
    auto note = client->next();
    ASSERT_TRUE(note);
    ASSERT_EQ(note->payload[0], 'O');
    // Console output is an O followed by the text in hex, so the first character is skipped before
    // decoding.
    const auto text = from_hex(std::string_view(note->payload).substr(1));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("sleeps (WFI/WFE) at 0x08000014 and nothing is due to wake it"), std::string::npos) << *text;
    client->send("+");
    EXPECT_FALSE(client->next(150)) << "no exit reply: the target is alive";
    client->send("\x03");
    auto ev = client->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload.substr(0, 3), "T02");
    client->send("+");
    EXPECT_EQ(client->ask("?").substr(0, 3), "T02");
}

TEST_F(GdbConnectionTest, DisconnectWhileRunningEndsTheSession) {
    client->send_packet("c");
    ASSERT_EQ(client->next()->kind, RspEvent::Kind::Ack);
    client->close();
    // The fake target would run on by itself, so this returns only if the server notices the
    // closed socket during the run.
    EXPECT_EQ(end.get(), SessionEnd::Disconnected);
}

// Opens a loopback TCP connection, or returns -1 after closing the socket; Client accepts -1, and
// its sends then fail.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(GdbServer, SurvivesABrokenClientAndServesTheNext) {
    FakeTarget target;
    GdbServer server(target);
    // Listening before the thread starts means the port is known and clients can already connect,
    // even if serve() has not been entered yet.
    server.listen();
    ASSERT_NE(server.port(), 0);
    auto end = std::async(std::launch::async, [&] { return server.serve(); });
    {
        // Leaving the block closes this socket with the packet unfinished. The server must drop
        // that fragment and go back to accepting.
        Client bad(connect_to(server.port()));
        bad.send("$m0800");  // half a packet, then gone
    }
    {
        Client good(connect_to(server.port()));
        EXPECT_EQ(good.ask("m08000000,2"), "0000");
        good.send_packet("D");
        EXPECT_EQ(good.next()->kind, RspEvent::Kind::Ack);
    }
    EXPECT_EQ(end.get(), SessionEnd::Detached);
}

TEST(GdbServer, StopEndsAWaitingServer) {
    FakeTarget target;
    GdbServer server(target);
    server.listen();
    auto end = std::async(std::launch::async, [&] { return server.serve(); });
    // Nothing orders this call against the start of serve() on the other thread, so a stop that
    // comes first must count too.
    server.stop();
    EXPECT_EQ(end.get(), SessionEnd::Stopped);
}

TEST(GdbServer, RefusesABadAddressOrABusyPort) {
    FakeTarget target;
    GdbServer bad_address(target, {.address = "localhost:x"});
    EXPECT_THROW(bad_address.listen(), std::runtime_error);

    GdbServer first(target);
    first.listen();
    // The first server is still alive and holds the port, so this one asks for an address already
    // in use.
    GdbServer second(target, {.port = first.port()});
    try {
        second.listen();
        FAIL() << "a port in use must be refused";
    } catch (const std::runtime_error& e) {
        // The message has to name the port, so that a user can tell which one was taken.
        EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace lumidrift::sim::debug
