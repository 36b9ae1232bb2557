// The ITM's stimulus ports and the SWO stream on a small C image: what reaches the ports, what the
// enables, the lock and the privilege mask hold back, and the packets as a decoder reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim {
namespace {

constexpr Picoseconds kLimit = 10 * kPsPerMs;
constexpr std::uint32_t kSwoNrz = 2, kSwoManchester = 1, kParallel = 0;

// An instrumentation packet as a trace decoder reads it from the SWO bytes.
struct Packet {
    unsigned port;
    std::vector<std::uint8_t> payload;
    bool operator==(const Packet&) const = default;
};

std::vector<Packet> decode(const std::vector<std::uint8_t>& swo, std::string& error) {
    std::vector<Packet> out;
    for (std::size_t i = 0; i < swo.size();) {
        const std::uint8_t h = swo[i++];
        const unsigned code = h & 3u;
        if (code == 0 || (h & 4u)) {
            error = "byte " + std::to_string(i - 1) + " is no instrumentation packet header";
            return out;
        }
        const std::size_t n = code == 3 ? 4 : code;
        if (i + n > swo.size()) {
            error = "the last packet is cut";
            return out;
        }
        out.push_back(
            {static_cast<unsigned>(h >> 3u),
             {swo.begin() + static_cast<std::ptrdiff_t>(i), swo.begin() + static_cast<std::ptrdiff_t>(i + n)}});
        i += n;
    }
    return out;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.load_elf(std::string(LUMIDRIFT_SH_IMAGES) + "/itm.elf").ok());
        port_listener = m.itm().add_port_listener(
            [this](unsigned port, std::span<const std::uint8_t> b) { ports[port].append(b.begin(), b.end()); });
        m.add_swo_listener([this](std::span<const std::uint8_t> b) { swo.insert(swo.end(), b.begin(), b.end()); });
    }
    void call(const char* fn, std::initializer_list<std::uint32_t> args) {
        const auto r = m.call(fn, args, kLimit);
        ASSERT_TRUE(r.ok()) << fn << ": " << r.error();
    }
    std::uint32_t greeting() { return m.call("itm_greeting", {}, kLimit)->r0; }

    Machine m;
    std::map<unsigned, std::string> ports;
    Subscription port_listener;
    std::vector<std::uint8_t> swo;
};

TEST_F(TraceTest, PortsCarryWhatTheFirmwareWrites) {
    call("itm_setup", {1, 0x3, kSwoNrz});
    call("itm_puts", {0, greeting()});
    call("itm_put16", {1, 0xBEEF});
    call("itm_put32", {1, 0x1234'5678});
    EXPECT_EQ(ports[0], "hello over ITM\n");
    EXPECT_EQ(ports[1], std::string("\xEF\xBE\x78\x56\x34\x12", 6));

    std::string error;
    const std::vector<Packet> packets = decode(swo, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(packets.size(), 15u + 2u);
    EXPECT_EQ(packets[0], (Packet{0, {'h'}}));
    EXPECT_EQ(packets[15], (Packet{1, {0xEF, 0xBE}}));
    EXPECT_EQ(packets[16], (Packet{1, {0x78, 0x56, 0x34, 0x12}}));
    EXPECT_EQ(swo[0], 0x01);                         // port 0, one byte
    EXPECT_EQ(swo[swo.size() - 5], (1u << 3) | 3u);  // port 1, four bytes
}

// What holds a write back, as on the chip: each row leaves the port silent.
TEST_F(TraceTest, EnablesLockAndPortMaskHoldWritesBack) {
    struct Case {
        const char* what;
        std::uint32_t unlock, ports, port;
    } cases[] = {{"ITM locked: TCR and TER keep their reset values", 0, 0x1, 0},
                 {"port not enabled in TER", 1, 0x2, 0},
                 {"port 31 off", 1, 0x7FFF'FFFF, 31}};
    for (const Case& c : cases) {
        m.reset();
        ports.clear();
        call("itm_setup", {c.unlock, c.ports, kSwoNrz});
        call("itm_put32", {c.port, 0xAABB'CCDD});
        EXPECT_TRUE(ports.empty()) << c.what;
    }
    bool told = false;
    for (const Diagnostic& d : m.diagnostics().entries())
        told |= d.block == "ITM" && d.message.find("dropped") != std::string::npos;
    EXPECT_TRUE(told);
}

TEST_F(TraceTest, UnprivilegedCodeIsKeptFromMaskedPorts) {
    call("itm_setup", {1, 0xFFFF, kSwoNrz});
    call("itm_unprivileged", {});
    call("itm_put16", {9, 0x1111});  // ports 8-15: privileged only now
    call("itm_put16", {2, 0x2222});
    EXPECT_EQ(ports.count(9), 0u);
    EXPECT_EQ(ports[2], "\x22\x22");
}

// Only the SWO modes send the packets out of the pin; the ports see them either way.
TEST_F(TraceTest, SwoNeedsTheTpiuInSwoMode) {
    for (std::uint32_t mode : {kSwoManchester, kParallel}) {
        m.reset();
        swo.clear();
        ports.clear();
        call("itm_setup", {1, 0x1, mode});
        call("itm_puts", {0, greeting()});
        EXPECT_EQ(ports[0], "hello over ITM\n");
        EXPECT_EQ(swo.size(), mode == kParallel ? 0u : 30u) << "mode " << mode;
    }
}

TEST_F(TraceTest, WholeImagePrintsAtBoot) {
    EXPECT_EQ(m.run_for(5 * kPsPerMs).reason, RunStop::TimeReached);
    EXPECT_EQ(ports[0], "hello over ITM\n");
    EXPECT_EQ(ports[1], std::string("\xEF\xBE\x78\x56\x34\x12", 6));
    EXPECT_EQ(m.read_register("ITM", "LSR"), 0x1u);  // unlocked
    EXPECT_EQ(m.read_u32(Itm::kBase), 1u);           // FIFOREADY
}

// The SWO bytes as sigrok's UART and ITM decoders read them from the pin: each packet goes out at
// 1 Mbaud (NRZ, 8N1) from the time the firmware wrote it, or when the line is free again.
TEST_F(TraceTest, SigrokDecodesTheSwoStream) {
    const std::string sigrok = LUMIDRIFT_SIGROK_CLI;
    if (sigrok.empty()) GTEST_SKIP() << "sigrok-cli not found; run tools/install-deps.sh";
    constexpr Picoseconds kBit = kPsPerUs;
    constexpr unsigned kIdleBits = 32;
    std::vector<std::uint8_t> line(kIdleBits, 1);  // one sample a bit
    Picoseconds line_free = 0;
    m.add_swo_listener([&](std::span<const std::uint8_t> packet) {
        const Picoseconds start = std::max(line_free, m.now());
        const std::size_t at = kIdleBits + start / kBit;
        if (line.size() < at) line.resize(at, 1);
        for (std::uint8_t b : packet) {
            line.push_back(0);
            for (unsigned i = 0; i < 8; ++i) line.push_back(b >> i & 1u);
            line.push_back(1);
        }
        line_free = (line.size() - kIdleBits) * kBit;
    });
    ASSERT_EQ(m.run_for(5 * kPsPerMs).reason, RunStop::TimeReached);
    line.resize(line.size() + kIdleBits, 1);
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("swo.bin");
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(line.data()), static_cast<std::streamsize>(line.size()));
    }
    const std::string cmd = sigrok + " -I binary:numchannels=1:samplerate=1000000 -i '" + path +
                            "' -P uart:rx=0:baudrate=1000000,arm_itm -A arm_itm 2>&1";
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        ::pclose(p);
    }
    std::remove(path.c_str());
    EXPECT_NE(text.find("0: \"hello over ITM"), std::string::npos) << text;
    EXPECT_NE(text.find("1: 0xbeef"), std::string::npos) << text;
    EXPECT_NE(text.find("1: 0x12345678"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumidrift::sim
