// Oscillators, PLL lock, the system clock switch and the frequencies the RCC publishes.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04;
constexpr std::uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;

TEST_F(ChipFixture, PllLocksAfterTheSetDelayWithinTheDatasheetBound) {
    const Picoseconds lock = chip.rcc.options().pll_lock_time;
    ASSERT_GT(lock, 0u);
    ASSERT_LT(lock, 200 * kPsPerUs);
    run_to(5 * kPsPerUs);
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    run_to(5 * kPsPerUs + lock - 1);
    EXPECT_FALSE(r(chip.rcc, kCr) & kPllrdy);
    run_to(5 * kPsPerUs + lock);
    EXPECT_TRUE(r(chip.rcc, kCr) & kPllrdy);
    w(chip.rcc, kCr, r(chip.rcc, kCr) & ~kPllon);
    EXPECT_FALSE(r(chip.rcc, kCr) & kPllrdy) << "switching the PLL off drops PLLRDY";
}

TEST_F(ChipFixture, PllThatNeverLocks) {
    chip.rcc.set_pll_never_locks(true);
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    run_for(50 * kPsPerMs);
    EXPECT_EQ(r(chip.rcc, kCr) & (kPllon | kPllrdy), kPllon);
    w(chip.rcc, kCfgr, 0x2);
    run_for(1 * kPsPerMs);
    EXPECT_EQ((r(chip.rcc, kCfgr) >> 2) & 3, 0u) << "SWS must stay on the HSI";
}

TEST_F(ChipFixture, SwitchFollowsOnlyToAReadySourceAndAfterAFewCycles) {
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    w(chip.rcc, kCfgr, 0x2);  // PLL requested before it has locked
    run_for(10 * kPsPerUs);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0x2u) << "SWS still HSI";
    run_for(200 * kPsPerUs);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0xAu) << "switched once the PLL is ready";

    w(chip.rcc, kCfgr, 0x0);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0x0u | (2u << 2)) << "not at once";
    run_for(1 * kPsPerUs);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0x0u);
}

TEST_F(ChipFixture, ClocksThatDriveTheSystemCannotBeStopped) {
    w(chip.rcc, kCr, 0);
    EXPECT_EQ(r(chip.rcc, kCr) & 3u, 3u) << "HSI drives SYSCLK";
    configure_clocks();
    w(chip.rcc, kCr, 1u);
    EXPECT_TRUE(r(chip.rcc, kCr) & kPllon) << "PLL drives SYSCLK";
}

TEST_F(ChipFixture, PllConfigurationIsLockedWhileThePllRuns) {
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    w(chip.rcc, kCfgr, 0x7u << 18);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0u);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

struct ClockCase {
    const char* what;
    std::uint32_t cfgr;  // written once the PLL runs
    Clocks expected;
};

class PublishedClocks : public ChipFixture, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(PublishedClocks, FromTheRegisters) {
    const auto& c = GetParam();
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    run_for(300 * kPsPerUs);
    w(chip.rcc, kCfgr, c.cfgr);
    run_for(10 * kPsPerUs);
    EXPECT_EQ(clocks.get(), c.expected) << c.what;
    EXPECT_EQ(chip.rcc.compute_clocks(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublishedClocks,
    ::testing::Values(
        // sysclk, hclk, pclk1, pclk2, APB1 timers, APB2 timers, ADC
        ClockCase{"reset", 0x0, {8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 4'000'000}},
        ClockCase{"bring-up: PLL x2 from HSI/2, APB1 /2",
                  0x402,
                  {8'000'000, 8'000'000, 4'000'000, 8'000'000, 8'000'000, 8'000'000, 4'000'000}},
        ClockCase{"both APB at /16 during the switch",
                  0x3F02,
                  {8'000'000, 8'000'000, 500'000, 500'000, 1'000'000, 1'000'000, 250'000}},
        ClockCase{"AHB /2, APB2 /4, ADC /8",
                  0x0000'E882,
                  {8'000'000, 4'000'000, 4'000'000, 1'000'000, 4'000'000, 2'000'000, 125'000}},
        ClockCase{"AHB /512 on HSI", 0x0000'00F0, {8'000'000, 15'625, 15'625, 15'625, 15'625, 15'625, 7'812}}));

TEST_F(ChipFixture, PllMultiplierChangedWhileOff) {
    w(chip.rcc, kCfgr, 0xFu << 18);  // x16
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    run_for(300 * kPsPerUs);
    w(chip.rcc, kCfgr, (0xFu << 18) | 0x2 | (4u << 8));
    run_for(10 * kPsPerUs);
    EXPECT_EQ(clocks.get().sysclk, 64'000'000u);
    EXPECT_EQ(clocks.get().tim_apb1, 64'000'000u);
}

}  // namespace
}  // namespace lumidrift::sim::test
