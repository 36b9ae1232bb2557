// Behaviours of the image's platform layer, called directly in the running image.
#include "../case_name.hpp"
#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// Calls single functions of the platform layer inside the loaded image and checks the return code,
// the registers and RAM left behind, and the simulated time taken. AtMain halts at the entry of
// main, where clock and tick set-up can be tried from a fresh start; Running goes on from there to
// the first HAL_Delay, so its tests find the clock, tick, timers and converter already set up.
// Timed tests compare m().now() before the call with the stop time of the call. The parameterised
// classes only add a table of inputs to one of these two starting states.
constexpr std::uint32_t kHalOk = 0, kHalError = 1, kHalTimeout = 3;

// At the entry of main: RAM initialised, nothing configured yet.
struct AtMain : FirmwareTest {
    void after_load(Board&) override {
        ASSERT_EQ(m().run_until_symbol("main", 10 * kMs).reason, RunStop::AddressReached);
    }
    // SysTick's priority is the top byte of SHPR3. The chip implements only the upper four bits of
    // a priority byte, so priority 3 reads back as 0x30 and 15 as 0xF0.
    std::uint8_t systick_priority() { return static_cast<std::uint8_t>(reg("SCB", "SHPR3") >> 24); }
};

// HAL_InitTick starts the timer before it looks at the priority, and starting it sets the lowest
// one. An invalid 16 therefore returns an error with the tick already running at 15 and uwTickPrio
// unchanged; the second call shows that a valid 3 reaches both the register and the variable.
TEST_F(AtMain, InitTickWithAnInvalidPriorityRunsTheTickAtTheLowest) {
    ASSERT_EQ(u32("uwTickPrio"), 16u);
    const Call r = call("HAL_InitTick", {16}, 10 * kMs);
    ASSERT_TRUE(r.returned) << r.stop.message;
    EXPECT_EQ(r.r0, kHalError);
    // 8,000,000 Hz / 1000 ticks per second is 8000 cycles; LOAD holds one less because the counter
    // also spends a cycle at 0.
    EXPECT_EQ(reg("SysTick", "LOAD"), 7999u);
    EXPECT_EQ(reg("SysTick", "CTRL") & 7u, 7u);
    EXPECT_EQ(systick_priority(), 0xF0) << "priority 15";
    EXPECT_EQ(u32("uwTickPrio"), 16u);
    const Call ok = call("HAL_InitTick", {3}, 10 * kMs);
    EXPECT_EQ(ok.r0, kHalOk);
    EXPECT_EQ(systick_priority(), 0x30);
    EXPECT_EQ(u32("uwTickPrio"), 3u);
}

struct ReloadCase {
    const char* what;
    std::uint32_t core_clock;
    std::uint8_t tick_freq;  // ms per tick
    std::uint32_t status;
    std::uint32_t load;  // expected SysTick LOAD afterwards (0: untouched from reset)
};

class InitTickReload : public AtMain, public ::testing::WithParamInterface<ReloadCase> {};

// The reload is SystemCoreClock / (1000 / uwTickFreq) in integers, and must fit 24 bits after
// subtracting 1. 999 / 1000 gives 0, and 0 - 1 wraps far above the limit; 167,772,160 / 10 is
// exactly 2^24, which still fits as 0xFFFFFF. A rejected value leaves SysTick disabled.
TEST_P(InitTickReload, RangeOfTheReload) {
    const auto& c = GetParam();
    ASSERT_TRUE(m().write_u32(sym("SystemCoreClock"), c.core_clock));
    const std::uint8_t f = c.tick_freq;
    ASSERT_TRUE(m().write_memory(sym("uwTickFreq"), std::span<const std::uint8_t>(&f, 1)));
    const Call r = call("HAL_InitTick", {0}, 10 * kMs);
    ASSERT_TRUE(r.returned) << r.stop.message;
    EXPECT_EQ(r.r0, c.status) << c.what;
    EXPECT_EQ(reg("SysTick", "LOAD"), c.load) << c.what;
    EXPECT_EQ(reg("SysTick", "CTRL") & 1u, c.load ? 1u : 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, InitTickReload,
                         ::testing::Values(ReloadCase{"8 MHz, 1 kHz", 8'000'000, 1, kHalOk, 7999},
                                           ReloadCase{"count 0", 999, 1, kHalError, 0},
                                           ReloadCase{"count above 2^24", 0xFFFF'FFFF, 100, kHalError, 0},
                                           ReloadCase{"count exactly 2^24", 167'772'160, 100, kHalOk, 0xFF'FFFF}),
                         lumidrift::case_names::named_by(&ReloadCase::what));

// In the running control loop, with the tick at 1 kHz.
struct Running : AtMain {
    void after_load(Board& b) override {
        // The stop at main has to come first: the run to HAL_Delay continues from it and so passes
        // through main's own set-up.
        AtMain::after_load(b);
        const RunResult r = m().run_until_symbol("HAL_Delay", 20 * kMs);
        ASSERT_EQ(r.reason, RunStop::AddressReached) << r.message;
    }
};

struct DelayCase {
    std::uint32_t delay;
    Picoseconds min_exclusive, max_inclusive;
};

class Delay : public Running, public ::testing::WithParamInterface<DelayCase> {};

// HAL_Delay adds one tick to the request because a call can begin anywhere inside a tick. For 5 it
// waits for 6 tick edges, the first up to 1 ms away, which takes more than 5 ms and at most 6 ms.
// A delay of 0 still waits for the next edge, however near, so its row sets no lower bound.
TEST_P(Delay, WaitsMoreThanNAndAtMostNPlusOneTicks) {
    const auto& c = GetParam();
    const Picoseconds t0 = m().now();
    const Call r = call("HAL_Delay", {c.delay}, 100 * kMs);
    ASSERT_TRUE(r.returned) << r.stop.message;
    const Picoseconds took = r.stop.time - t0;
    if (c.min_exclusive) {
        EXPECT_GT(took, c.min_exclusive);
    }
    EXPECT_LE(took, c.max_inclusive);
}

INSTANTIATE_TEST_SUITE_P(Table, Delay,
                         ::testing::Values(DelayCase{0, 0, 1 * kMs}, DelayCase{1, 1 * kMs, 2 * kMs},
                                           DelayCase{5, 5 * kMs, 6 * kMs}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("delay " + std::to_string(i.param.delay), i.index);
                         });

TEST_F(Running, DelayAcrossTheWrapOfTheTick) {
    // The wait is 5 + 1 = 6 ticks, and 0xFFFFFFFE + 6 is 4 in 32 bits.
    ASSERT_TRUE(m().write_u32(sym("uwTick"), 0xFFFF'FFFE));
    const Call r = call("HAL_Delay", {5}, 20 * kMs);
    ASSERT_TRUE(r.returned) << r.stop.message;
    EXPECT_EQ(tick(), 4u) << "returns when uwTick reaches 4, after the wrap";
}

// The extra tick must not be added to 0xFFFFFFFF: the sum would be 0 and the delay would end at
// once. The call is expected to run into the 30 ms limit instead.
TEST_F(Running, MaxDelayDoesNotWrapToZero) {
    const Call r = call("HAL_Delay", {0xFFFF'FFFF}, 30 * kMs);
    EXPECT_FALSE(r.returned) << "HAL_MAX_DELAY returned after " << r.stop.time << " ps";
    EXPECT_EQ(r.stop.reason, RunStop::TimeReached);
}

struct StartCase {
    const char* handle;
    std::uint32_t channel;  // TIM_CHANNEL_1 = 0, _2 = 4, _3 = 8
};

class SecondStart : public Running, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SecondStart, FailsAndChangesNothing) {
    const auto& c = GetParam();
    const Timer& t = std::string_view(c.handle) == "htim1" ? chip().tim1 : chip().tim3;
    const auto before = t.snapshot();
    const Call r = call("HAL_TIM_PWM_Start", {sym(c.handle), c.channel}, 10 * kMs);
    ASSERT_TRUE(r.returned) << r.stop.message;
    EXPECT_EQ(r.r0, kHalError);
    auto after = t.snapshot();
    // CNT and SR move with time while the call runs, so only the other registers have to match.
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i].first != "CNT" && before[i].first != "SR") {
            EXPECT_EQ(after[i], before[i]) << c.handle;
        }
    // Channel states are consecutive bytes from offset 0x1E of the handle, while channel codes
    // step by 4: code 8 is the third channel, at 0x20.
    EXPECT_EQ(u8(c.handle, 0x1E + c.channel / 4), 2u) << "channel still busy";
}

INSTANTIATE_TEST_SUITE_P(Table, SecondStart,
                         ::testing::Values(StartCase{"htim3", 0}, StartCase{"htim3", 4}, StartCase{"htim1", 4},
                                           StartCase{"htim1", 0}, StartCase{"htim1", 8}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name(
                                 std::string(i.param.handle) + " channel " + std::to_string(i.param.channel), i.index);
                         });

class PollTimeout : public Running, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PollTimeout, GivesUpOnlyAfterMoreThanTimeoutTicks) {
    // The pass's conversion has been read: EOC is clear and no new start comes.
    const std::uint32_t timeout = GetParam();
    const Picoseconds t0 = m().now();
    const Call r = call("HAL_ADC_PollForConversion", {sym("hadc1"), timeout}, 100 * kMs);
    ASSERT_TRUE(r.returned) << r.stop.message;
    EXPECT_EQ(r.r0, kHalTimeout);
    const Picoseconds took = r.stop.time - t0;
    EXPECT_GT(took, timeout * kMs);
    // A timeout of 5 needs 6 tick edges to be exceeded, so it ends after 5 to 6 ms; the 20 us
    // allow for the code around the wait.
    EXPECT_LE(took, (timeout + 1) * kMs + 20 * kUs);
    EXPECT_EQ(u8("hadc1", 0x24), 0u) << "handle unlocked";
}

INSTANTIATE_TEST_SUITE_P(Table, PollTimeout, ::testing::Values(1u, 5u, 20u), [](const auto& i) {
    return lumidrift::case_names::case_name("timeout " + std::to_string(i.param), i.index);
});

TEST_F(Running, ClockQueriesAndASecondClockSetUp) {
    EXPECT_EQ(call("HAL_RCC_GetSysClockFreq", {}).r0, 8'000'000u);
    EXPECT_EQ(call("HAL_RCC_GetPCLK1Freq", {}).r0, 4'000'000u);
    const Call again = call("SystemClock_Config", {}, 20 * kMs);
    ASSERT_TRUE(again.returned) << again.stop.message;
    // 0x40A is the PLL selected in SW (0x2), reported as in use in SWS (0x8), and APB1 divided by
    // two (0x400), hence PCLK1 at 4 MHz.
    EXPECT_EQ(reg("RCC", "CFGR"), 0x40Au) << "the PLL keeps driving the system";
    EXPECT_EQ(reg("RCC", "CR") & 0x0300'0000u, 0x0300'0000u);
    EXPECT_EQ(u32("SystemCoreClock"), 8'000'000u);
    EXPECT_EQ(reg("SysTick", "LOAD"), 7999u);
}

TEST_F(Running, UartCallbackIgnoresOtherInstances) {
    // A handle whose Instance is USART1 (0x40013800), in free RAM.
    constexpr std::uint32_t kHandle = 0x2000'3100;
    for (std::uint32_t off = 0; off < 0x48; off += 4) m().write_u32(kHandle + off, 0);
    m().write_u32(kHandle, 0x4001'3800);
    // Bring-up may already have moved these registers from their reset values, so the expectation
    // is what they held just before the call.
    const std::uint32_t apb1 = reg("RCC", "APB1ENR"), apb2 = reg("RCC", "APB2ENR"), crl = reg("GPIOA", "CRL");
    const Call r = call("HAL_UART_MspInit", {kHandle});
    ASSERT_TRUE(r.returned) << r.stop.message;
    EXPECT_EQ(reg("RCC", "APB1ENR"), apb1);
    EXPECT_EQ(reg("RCC", "APB2ENR"), apb2);
    EXPECT_EQ(reg("GPIOA", "CRL"), crl);
}

}  // namespace
}  // namespace lumidrift::sim::test
