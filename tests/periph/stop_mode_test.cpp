// Stop mode without a CPU: what the chip's models do while every clock of the core domain is
// stopped, and the clock tree the wake-up leaves.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04;
constexpr std::uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25, kHsirdy = 1u << 1;
constexpr std::uint32_t kSwPll = 2, kSwsMask = 0xC, kSwsPll = 0x8;
constexpr std::uint32_t kTimCr1 = 0x00, kTimPsc = 0x28, kTimArr = 0x2C, kTimCnt = 0x24, kCen = 1;

struct StopFixture : ChipFixture {
    StopFixture() {
        enable_all_clocks();
        w(chip.rcc, kCfgr, 2u << 18);  // PLL x4 from HSI/2: 16 MHz
        w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
        run_for(300 * kPsPerUs);
        w(chip.rcc, kCfgr, r(chip.rcc, kCfgr) | kSwPll);
        run_for(10 * kPsPerUs);
    }
};

TEST_F(StopFixture, ClocksStopAndTheWakeUpRunsFromTheHsi) {
    ASSERT_EQ(r(chip.rcc, kCfgr) & kSwsMask, kSwsPll);
    ASSERT_EQ(clocks.get().sysclk, 16'000'000u);
    chip.deep_sleep_entered();
    EXPECT_EQ(clocks.get(), (Clocks{0, 0, 0, 0, 0, 0, 0}));
    run_for(1 * kPsPerMs);
    chip.deep_sleep_left();
    EXPECT_EQ(clocks.get().sysclk, Rcc::kHsiHz);
    EXPECT_EQ(clocks.get().pclk1, Rcc::kHsiHz);
    EXPECT_EQ(r(chip.rcc, kCfgr) & (kSwsMask | 3u), 0u) << "SW and SWS: HSI";
    EXPECT_EQ(r(chip.rcc, kCr) & (kPllon | kPllrdy | kHsirdy), kHsirdy) << "the PLL stays off";
    EXPECT_TRUE(diag.entries().empty());
}

// Each block stands still while the clocks are stopped and goes on after the wake-up.
TEST_F(StopFixture, CountersAndConversionsWaitForTheClock) {
    auto& tim = chip.tim3;
    w(tim, kTimPsc, 15);  // 1 MHz
    w(tim, kTimArr, 0xFFFF);
    w(tim, kTimCr1, kCen);
    auto& adc = chip.adc1;
    unsigned conversions = 0;
    adc.set_conversion_end_handler([&conversions](Picoseconds, std::uint16_t) { ++conversions; });
    w(adc, 0x08, 1);  // ADON
    run_for(2 * kPsPerUs);
    w(adc, 0x08, 1u | 2u | (7u << 17) | (1u << 20) | (1u << 22));  // CONT, SWSTART
    run_for(100 * kPsPerUs);
    const std::uint32_t count = r(tim, kTimCnt);
    const unsigned converted = conversions;
    EXPECT_GT(converted, 0u);
    chip.deep_sleep_entered();
    run_for(5 * kPsPerMs);
    EXPECT_EQ(r(tim, kTimCnt), count) << "no timer clock";
    EXPECT_LE(conversions, converted + 1) << "at most the conversion under way ends";
    chip.deep_sleep_left();
    run_for(100 * kPsPerUs);
    EXPECT_GT(r(tim, kTimCnt), count);
    EXPECT_GT(conversions, converted + 1) << "continuous conversions go on";
}

TEST_F(StopFixture, StandbyIsReportedAndTakenAsStop) {
    w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | (1u << 28));  // PWREN
    w(chip.pwr, 0x00, 1u << 1);                         // PDDS
    chip.deep_sleep_entered();
    EXPECT_EQ(clocks.get().sysclk, 0u);
    ASSERT_EQ(diag.count(Diagnostic::Kind::NotModelled), 1u);
    EXPECT_EQ(diag.entries()[0].reg, "CR.PDDS");
}

}  // namespace
}  // namespace lumidrift::sim::test
