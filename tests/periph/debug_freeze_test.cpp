// DBGMCU's debug freeze without a CPU: while the debugger halts the core, the watchdogs and timers
// whose DBG_x_STOP bit is set stand still and the others run on.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

struct FreezeCase {
    const char* name;
    Chip::DebugConfig config;
    bool iwdg_expires, wwdg_counts, tim3_counts;  // through 10 ms of halt
};

class DebugFreeze : public ChipFixture, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(DebugFreeze, HaltedTimeCountsUnlessTheBitIsSet) {
    const FreezeCase& c = GetParam();
    chip.set_debug_config([&c] { return c.config; });
    enable_all_clocks();
    w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | (1u << 11));  // WWDGEN
    bool expired = false;
    chip.iwdg.set_expiry_handler([&expired] { expired = true; });
    w(chip.iwdg, 0x00, 0x5555);
    w(chip.iwdg, 0x08, 39);  // 40 LSI ticks of 4: 4 ms
    w(chip.iwdg, 0x00, 0xCCCC);
    w(chip.wwdg, 0x04, 0x7F | (3u << 7));  // WDGTB = 3: a count every 4096 * 8 PCLK1 cycles (4.1 ms)
    auto& tim = chip.tim3;
    w(tim, 0x28, 7);  // 1 MHz
    w(tim, 0x2C, 0xFFFF);
    w(tim, 0x00, 1);
    run_for(1 * kPsPerMs);
    const std::uint32_t wwdg = r(chip.wwdg, 0x00) & 0x7F, count = r(tim, 0x24);
    chip.debug_halt_changed(true);
    run_for(10 * kPsPerMs);
    EXPECT_EQ(expired, c.iwdg_expires);
    EXPECT_EQ((r(chip.wwdg, 0x00) & 0x7F) != wwdg, c.wwdg_counts);
    EXPECT_EQ(r(tim, 0x24) != count, c.tim3_counts);
    chip.debug_halt_changed(false);
    const std::uint32_t after = r(tim, 0x24);
    run_for(4 * kPsPerMs);
    EXPECT_TRUE(expired) << "the watchdog runs on once the core runs";
    EXPECT_NE(r(tim, 0x24), after);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, DebugFreeze,
    ::testing::Values(FreezeCase{"AllClear", {}, true, true, true},
                      FreezeCase{"Iwdg", {.iwdg = true}, false, true, true},
                      FreezeCase{"WwdgTim3", {.wwdg = true, .tim = {false, false, true, false}}, true, false, false},
                      FreezeCase{"All", {false, true, true, {true, true, true, true}}, false, false, false}),
    [](const ::testing::TestParamInfo<FreezeCase>& i) { return std::string(i.param.name); });

TEST_F(ChipFixture, DbgStopKeepsTheHsiClockingTheSystemInStopMode) {
    chip.set_debug_config([] { return Chip::DebugConfig{.stop = true}; });
    chip.deep_sleep_entered();
    EXPECT_EQ(clocks.get().hclk, Rcc::kHsiHz);
    EXPECT_EQ(clocks.get().pclk1, Rcc::kHsiHz);
    chip.deep_sleep_left();
    EXPECT_EQ(clocks.get().hclk, Rcc::kHsiHz);
}

}  // namespace
}  // namespace lumidrift::sim::test
