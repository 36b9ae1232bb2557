// Injected faults: a PLL that never locks, a conversion that never ends, a hard fault.
#include <algorithm>

#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// Injects clock and converter faults into the simulated board, or derails the program counter, and
// checks how the firmware ends up: trapped with the tick stopped, or still looping on old data.
// Faults present from reset are injected in configure, which the fixture calls before loading the
// image; the others are injected by the test after some good passes. Time-outs are counted in
// whole 1 ms ticks from an arbitrary point within a tick, so the limits are ranges one tick wide
// plus a little work.
struct PllNeverLocks : FirmwareTest {
    void configure(Board& b) override { b.inject(Fault::PllNeverLocks); }
};

TEST_F(PllNeverLocks, ErrorHandlerTwoToThreeMillisecondsAfterPllOn) {
    // Logging starts before the first instruction, so the write that turns the PLL on is captured.
    m().enable_bus_write_log(true);
    const RunResult r = m().run_until_symbol("Error_Handler", 50 * kMs);
    ASSERT_EQ(r.reason, RunStop::AddressReached) << r.message;
    const auto& w = m().bus_writes();
    // The first write to the RCC control register with bit 24, PLLON, set marks the start of the
    // time-out.
    const auto on = std::find_if(w.begin(), w.end(),
                                 [](const BusWrite& b) { return b.address == 0x4002'1000 && (b.value & (1u << 24)); });
    ASSERT_NE(on, w.end());
    EXPECT_GE(r.time - on->time_ps, 2 * kMs);
    EXPECT_LE(r.time - on->time_ps, 3 * kMs);

    // The run above stopped at the handler's entry. This millisecond lets it mask interrupts
    // before the tick is sampled.
    run_for(1 * kMs);
    const std::uint32_t ticks = tick();
    run_for(10 * kMs);
    EXPECT_TRUE(pc_in("Error_Handler")) << "loops in the trap";
    // PRIMASK holds off SysTick too, which is why uwTick stands still.
    EXPECT_EQ(m().read_reg(DebugTarget::Reg::PRIMASK) & 1u, 1u);
    EXPECT_EQ(reg("RCC", "CFGR") & 0xF, 0u) << "still on the HSI";
    EXPECT_EQ(tick(), ticks) << "uwTick frozen";
    EXPECT_EQ(reg("TIM1", "CR1"), 0u) << "no LED is driven";
    EXPECT_TRUE(passes().empty());
}

struct ConversionNeverEnds : FirmwareTest {
    void configure(Board& b) override { b.set_knob(1024); }
};

TEST_F(ConversionNeverEnds, PassWaitsOutTheTimeoutAndKeepsThePreviousSample) {
    run_passes(3);
    board->inject(Fault::AdcNeverEnds);
    // The new position would give 191, 100, 50, 40, 64, so the stored values tell old data from
    // new.
    board->set_knob(3072);
    // Six counts from reset, so three passes run under the fault, at up to about 23 ms each.
    run_passes(6, 100 * kMs);
    const auto& p = passes();
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_TRUE(p[i].started);
        EXPECT_FALSE(p[i].sample) << "no conversion ended";
        EXPECT_EQ(p[i].led, (std::array<std::optional<std::uint16_t>, 5>{63, 40, 50, 100, 192}))
            << "values of the previous data";
    }
    // The 20-tick time-out (20 to 21 ms), then the pass's wait of one to two ticks.
    EXPECT_GE(p[4].time - p[3].time, 21 * kMs);
    EXPECT_LE(p[4].time - p[3].time, 23 * kMs + 100 * kUs);
    EXPECT_EQ(reg("ADC1", "DR"), 1024u);
}

TEST_F(ConversionNeverEnds, TimedOutPassStoresAfterTwentyToTwentyOneMilliseconds) {
    run_passes(2);
    board->inject(Fault::AdcNeverEnds);
    m().enable_bus_write_log(true);
    run_passes(4, 100 * kMs);
    // Index 2 is the first pass after the injection. The reference is taken after the run, as a
    // growing vector could move its records.
    const PassRecord& p = passes()[2];
    const auto& w = m().bus_writes();
    const auto store = std::find_if(w.begin(), w.end(), [&](const BusWrite& b) {
        return b.address == kLedCompare[0].address && b.time_ps > p.time;
    });
    ASSERT_NE(store, w.end());
    EXPECT_GT(store->time_ps - p.time, 20 * kMs);
    EXPECT_LE(store->time_ps - p.time, 21 * kMs + 50 * kUs);
    EXPECT_EQ(passes().size(), 4u) << "the loop goes on";
}

TEST_F(FirmwareTest, HardFaultLoopsWithTheTickFrozen) {
    run_passes(2);
    // An instruction fetch where no memory is: a bus fault, escalated to HardFault.
    m().write_reg(DebugTarget::Reg::PC, 0x3000'0001);
    run_for(1 * kMs);
    // HardFault outranks SysTick, so from here on the tick interrupt cannot get in.
    const std::uint32_t ticks = tick();
    const std::size_t counted = passes().size();
    run_for(10 * kMs);
    EXPECT_TRUE(pc_in("HardFault_Handler"));
    EXPECT_EQ(m().ipsr(), exc::kHardFault);
    EXPECT_EQ(tick(), ticks);
    EXPECT_EQ(passes().size(), counted);
    // Counter enable is still set: the timers need no running code to keep their outputs going.
    EXPECT_EQ(reg("TIM1", "CR1"), 1u) << "the timers keep their PWM running";
}

struct ConverterNeverWakes : FirmwareTest {
    void configure(Board& b) override { b.inject(Fault::AdcNeverPowersUp); }
};

TEST_F(ConverterNeverWakes, EveryPassTimesOutAndStoresSampleZero) {
    run_for(60 * kMs);
    const auto& p = passes();
    ASSERT_GE(p.size(), 2u);
    for (const auto& r : p) {
        // Unlike a conversion that starts and does not end, here none even starts, so there is no
        // earlier result and the values are those of sample 0.
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.led, (std::array<std::optional<std::uint16_t>, 5>{0, 10, 40, 130, 255}));
    }
    EXPECT_EQ(reg("ADC1", "CR2") & 1u, 0u);
}

}  // namespace
}  // namespace lumidrift::sim::test
