// RTT on a small C image with its own control block: the block found, the up buffers drained as the
// firmware fills them, the down buffer fed, and control blocks that must not be followed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim {
namespace {

// Offsets in the image's rtt_cb.
constexpr std::uint32_t kMaxUp = 16, kUp0Buffer = 28, kUp0RdOff = 40;

class RttTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m.load_elf(std::string(LUMIDRIFT_SH_IMAGES) + "/rtt.elf").ok()); }
    RttHost& start(RttOptions o = {}) {
        RttHost& h = m.enable_rtt(std::move(o));
        output = h.add_output([this](unsigned ch, std::string_view b) { out[ch] += b; });
        return h;
    }
    std::uint32_t cb() { return m.symbol("rtt_cb").value_or(0); }
    bool diagnosed(std::string_view words) {
        for (const Diagnostic& d : m.diagnostics().entries())
            if (d.block == "RTT" && d.message.find(words) != std::string::npos) return true;
        return false;
    }

    Machine m;
    std::map<unsigned, std::string> out;
    Subscription output;
};

TEST_F(RttTest, UpBuffersAreDrainedAsTheFirmwareWrites) {
    RttHost& h = start();
    ASSERT_EQ(m.run_for(5 * kPsPerMs).reason, RunStop::TimeReached);
    EXPECT_EQ(h.control_block(), cb());
    EXPECT_EQ(out[0], "hello over RTT\n");
    // Longer than its 16-byte ring: the firmware waits for the probe, the ring wraps.
    EXPECT_EQ(out[1], "log line one, log line two\n");
    EXPECT_FALSE(diagnosed(""));  // a sound block: nothing to report
}

TEST_F(RttTest, DownBufferZeroIsFedFromTheInput) {
    RttOptions o;
    o.down_input = "the quick brown fox jumps over the lazy dog\n";  // longer than the 16-byte ring
    start(o);
    ASSERT_EQ(m.run_for(20 * kPsPerMs).reason, RunStop::TimeReached);
    EXPECT_EQ(out[0], "hello over RTT\nTHE QUICK BROWN FOX JUMPS OVER THE LAZY DOG\n");
}

TEST_F(RttTest, TheBlockIsFoundAgainAfterAReset) {
    start();
    ASSERT_EQ(m.run_for(2 * kPsPerMs).reason, RunStop::TimeReached);
    m.reset();
    ASSERT_EQ(m.run_for(2 * kPsPerMs).reason, RunStop::TimeReached);
    EXPECT_EQ(out[0], "hello over RTT\nhello over RTT\n");
}

// Each corruption after the block was found: the probe reports it and reads and writes nothing
// more through it (the echo of the input never comes).
TEST_F(RttTest, BadControlBlocksAreReportedNotFollowed) {
    struct Case {
        const char* what;
        std::uint32_t offset, value;
        const char* report;
    } cases[] = {{"a thousand up buffers", kMaxUp, 1000, "claims 1000 up"},
                 {"buffer in a peripheral", kUp0Buffer, 0x4001'3800, "is not inside SRAM"},
                 {"buffer running past SRAM", kUp0Buffer, kSramBase + kSramSize - 8, "is not inside SRAM"},
                 {"read offset past the size", kUp0RdOff, 500, "not below its size"}};
    for (const Case& c : cases) {
        Machine mm;
        ASSERT_TRUE(mm.load_elf(std::string(LUMIDRIFT_SH_IMAGES) + "/rtt.elf").ok());
        std::string up0;
        RttHost& h = mm.enable_rtt({});
        const Subscription s = h.add_output([&](unsigned ch, std::string_view b) {
            if (ch == 0) up0 += b;
        });
        ASSERT_EQ(mm.run_for(2 * kPsPerMs).reason, RunStop::TimeReached);
        ASSERT_EQ(up0, "hello over RTT\n") << c.what;
        ASSERT_TRUE(mm.write_u32(*mm.symbol("rtt_cb") + c.offset, c.value));
        h.feed_down("q");
        ASSERT_EQ(mm.run_for(2 * kPsPerMs).reason, RunStop::TimeReached);
        EXPECT_EQ(up0, "hello over RTT\n") << c.what;
        bool told = false;
        for (const Diagnostic& d : mm.diagnostics().entries())
            told |= d.block == "RTT" && d.message.find(c.report) != std::string::npos;
        EXPECT_TRUE(told) << c.what;
    }
}

}  // namespace
}  // namespace lumidrift::sim
