// The window watchdog: its count from PCLK1, the resets (T6 cleared, a refresh above the window, a
// write with T6 clear), the early-wakeup flag and interrupt, and the bits only a reset clears.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr = 0x00, kCfr = 0x04, kSr = 0x08;
constexpr std::uint32_t kWdga = 1u << 7, kEwi = 1u << 9, kEwif = 1u;
constexpr std::uint32_t kApb1enr = 0x1C, kWwdgen = 1u << 11;
// After configure_clocks() PCLK1 runs at 4 MHz: one count with WDGTB = 0 is 4096 cycles.
constexpr Picoseconds kCount = 1'024 * kPsPerUs;

struct WwdgFixture : ChipFixture {
    int resets = 0;
    Picoseconds started = 0;  // the clock enable: the counter's first count starts here
    void SetUp() override {
        configure_clocks();
        chip.wwdg.set_reset_handler([this] { ++resets; });
        w(chip.rcc, kApb1enr, r(chip.rcc, kApb1enr) | kWwdgen);
        started = sched.now();
    }
    std::uint32_t counter() { return r(chip.wwdg, kCr) & 0x7F; }
};

struct CountCase {
    std::uint32_t wdgtb;
    Picoseconds count;
};
class WwdgCounts : public WwdgFixture, public ::testing::WithParamInterface<CountCase> {};

TEST_P(WwdgCounts, CountsDownEvery4096TimesTwoToTheWdgtbPclk1Cycles) {
    const auto& c = GetParam();
    w(chip.wwdg, kCfr, 0x7F | c.wdgtb << 7);
    EXPECT_EQ(chip.wwdg.count_period(), c.count);
    run_to(started + 3 * c.count - 1);
    EXPECT_EQ(counter(), 0x7Du);
    run_to(started + 3 * c.count);
    EXPECT_EQ(counter(), 0x7Cu);
}

INSTANTIATE_TEST_SUITE_P(Table, WwdgCounts,
                         ::testing::Values(CountCase{0, kCount}, CountCase{1, 2 * kCount}, CountCase{2, 4 * kCount},
                                           CountCase{3, 8 * kCount}));

TEST_F(WwdgFixture, ResetsWhenT6ClearsAndWarnsOneCountBefore) {
    w(chip.wwdg, kCfr, 0x7F | kEwi);
    w(chip.wwdg, kCr, kWdga | 0x7F);
    EXPECT_TRUE(chip.wwdg.active());
    run_to(started + 63 * kCount - 1);
    EXPECT_FALSE(irq.high(Wwdg::kIrq));
    EXPECT_EQ(r(chip.wwdg, kSr), 0u);
    run_to(started + 63 * kCount);
    EXPECT_EQ(counter(), 0x40u);
    EXPECT_EQ(r(chip.wwdg, kSr), kEwif);
    EXPECT_TRUE(irq.high(Wwdg::kIrq)) << "EWI: the early-wakeup interrupt";
    w(chip.wwdg, kSr, 0);
    EXPECT_FALSE(irq.high(Wwdg::kIrq)) << "EWIF cleared by writing 0";
    run_to(started + 64 * kCount - 1);
    EXPECT_EQ(resets, 0);
    run_to(started + 64 * kCount);
    EXPECT_EQ(resets, 1);
    ASSERT_FALSE(diag.empty());
    EXPECT_NE(diag.entries().back().message.find("WWDGRSTF"), std::string::npos);
}

// A refresh writes T; above the window W it resets the chip instead.
struct RefreshCase {
    const char* what;
    std::uint32_t counts_before_refresh;  // from 0x7F
    int resets;
};
class WwdgRefresh : public WwdgFixture, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(WwdgRefresh, OnlyInsideTheWindow) {
    const auto& c = GetParam();
    w(chip.wwdg, kCfr, 0x50);
    w(chip.wwdg, kCr, kWdga | 0x7F);
    run_to(started + c.counts_before_refresh * kCount);
    w(chip.wwdg, kCr, kWdga | 0x7F);
    EXPECT_EQ(resets, c.resets) << c.what;
    if (c.resets == 0) {
        EXPECT_EQ(counter(), 0x7Fu) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WwdgRefresh,
                         ::testing::Values(RefreshCase{"counter 0x51, above W", 0x2E, 1},
                                           RefreshCase{"counter 0x50, at W", 0x2F, 0},
                                           RefreshCase{"counter 0x41, below W", 0x3E, 0}));

TEST_F(WwdgFixture, WritingT6ClearWithWdgaResetsAtOnce) {
    w(chip.wwdg, kCr, 0x3F);  // WDGA clear: only the counter is written
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(counter(), 0x3Fu);
    w(chip.wwdg, kCr, kWdga | 0x3F);
    EXPECT_EQ(resets, 1);
}

// Only a reset clears them: the chip's, or the block's own bit in APB1RSTR.
TEST_F(WwdgFixture, WdgaAndEwiStayUntilAReset) {
    w(chip.wwdg, kCfr, 0x7F | kEwi);
    w(chip.wwdg, kCr, kWdga | 0x7F);
    w(chip.wwdg, kCfr, 0x7F);
    w(chip.wwdg, kCr, 0x7F);
    EXPECT_EQ(r(chip.wwdg, kCfr) & kEwi, kEwi);
    EXPECT_EQ(r(chip.wwdg, kCr) & kWdga, kWdga);
    constexpr std::uint32_t kApb1rstr = 0x10, kWwdgrst = 1u << 11;
    w(chip.rcc, kApb1rstr, kWwdgrst);
    w(chip.rcc, kApb1rstr, 0);
    EXPECT_EQ(r(chip.wwdg, kCfr), 0x7Fu);
    EXPECT_EQ(r(chip.wwdg, kCr), 0x7Fu);
    EXPECT_FALSE(chip.wwdg.active());
    run_for(100 * kCount);
    EXPECT_EQ(resets, 0) << "the watchdog is off after its reset";
}

// Off, the counter runs on through 0x3F and wraps; it stops with the block's clock.
TEST_F(WwdgFixture, FreeRunningWhileOffAndStoppedWithItsClock) {
    run_to(started + 64 * kCount);
    EXPECT_EQ(counter(), 0x3Fu);
    EXPECT_EQ(r(chip.wwdg, kSr), kEwif) << "the flag rises without the watchdog on";
    EXPECT_FALSE(irq.high(Wwdg::kIrq)) << "but no interrupt without EWI";
    run_to(started + 128 * kCount);
    EXPECT_EQ(counter(), 0x7Fu);
    EXPECT_EQ(resets, 0);
    run_to(started + 130 * kCount);
    w(chip.rcc, kApb1enr, r(chip.rcc, kApb1enr) & ~kWwdgen);
    run_for(100 * kCount);
    w(chip.rcc, kApb1enr, r(chip.rcc, kApb1enr) | kWwdgen);
    EXPECT_EQ(counter(), 0x7Du) << "no count while the clock was off";
}

}  // namespace
}  // namespace lumidrift::sim::test
