// Counter from time, update events and preload, PWM levels at the outputs, output gating.
#include "../case_name.hpp"
#include "fixture.hpp"
#include "lumidrift/sim/register_names.hpp"

namespace lumidrift::sim::test {
namespace {

// Drives the timer models through register writes at these offsets, moves simulated time with
// run_to, and compares counter, flags, outputs, triggers and interrupt inputs with hand-computed
// tick numbers. Two fixtures carry the work: PwmFixture starts a 256-tick PWM, ModeFixture starts
// a timer in a chosen counting and compare mode. Their setup() or start() comes before a test's
// expectations in time, since it records in t0 the instant the counter is enabled, and expected
// times are written as t0 plus a number of ticks. Parameterized suites hold the cases in tables,
// with the arithmetic of each row depending on ARR, CCR and the mode.
constexpr std::uint32_t kCr1 = 0x00, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24,
                        kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34, kBdtr = 0x44;
// One count at prescaler 0: 1 / 8 MHz = 125 ns, a whole number of picoseconds, so expected edge
// times can be compared exactly.
constexpr Picoseconds kTick = 125 * kPsPerNs;  // 8 MHz timer clock
// The counter passes through ARR + 1 values, 0 to 255, so a period is 256 ticks and not 255.
constexpr Picoseconds kPeriod = 256 * kTick;   // 32 us

// A timer set up as the firmware does: PSC 0, ARR 255, PWM mode 1 with preload on channels 1-3,
// UG, then the counter started at t0.
struct PwmFixture : ChipFixture {
    // Time of the write that enables the counter; the count is 0 at this instant.
    Picoseconds t0 = 0;
    // CCR registers are not written here, so the active compare values stay 0 through the first
    // period. A test that writes a CCR afterwards has to run to t0 + kPeriod before the preloaded
    // value shows at the output.
    void setup(Timer& t, std::uint32_t ccer) {
        enable_all_clocks();
        run_to(1 * kPsPerUs);
        w(t, kPsc, 0);
        w(t, kArr, 255);
        // The prescaler is preloaded, so this update event has to come after the PSC write to load
        // it. It also puts the counter at 0.
        w(t, kEgr, 1);
        // The forced update sets UIF. Without this clear, tests that expect the first flag at the
        // first overflow would see one at t0.
        w(t, kSr, 0);
        // Each byte configures one channel: 0x60 selects PWM mode 1 and 0x08 turns the compare
        // preload on.
        w(t, kCcmr1, 0x6868);
        w(t, kCcmr2, 0x0068);
        w(t, kCcer, ccer);
        // Bit 15 is MOE, without which the outputs of the advanced timer stay low.
        if (t.instance().advanced) w(t, kBdtr, 0xA000);
        t0 = sched.now();
        w(t, kCr1, 1);
    }
    // High time and rising edges of one output over [from, from + span).
    std::pair<Picoseconds, int> measure(const Timer& t, unsigned ch, Picoseconds from, Picoseconds span) {
        // Works by walking the edges and adding up the stretches that began high. The level is
        // sampled at the start because an output that never changes yields no edges at all.
        Picoseconds high = 0;
        int rises = 0;
        bool level = t.output(ch).level_at(from);
        Picoseconds last = from;
        // An edge exactly at either end of the window is not in this list. For a window starting
        // at an overflow the first rise is therefore already contained in the starting level, and
        // four periods show three rises.
        for (auto [at, l] : edges(t.output(ch), from, from + span)) {
            if (level) high += at - last;
            rises += l;
            level = l;
            last = at;
        }
        // Closes the stretch after the last edge. With CCR 256 there are no edges, and this line
        // alone counts the whole span as high.
        if (level) high += from + span - last;
        return {high, rises};
    }
};

TEST_F(PwmFixture, CounterIsComputedFromTime) {
    setup(chip.tim3, 0x11);
    // While the counter runs, its value changes with time alone, so a CNT read may not be treated
    // as stable; once CEN is cleared it may.
    EXPECT_FALSE(chip.tim3.read_is_stable(kCnt));
    // The values straddle the wrap: 255 is the last count of a period, 256 reads 0, and 1000 reads
    // 1000 - 3 * 256 = 232.
    for (std::uint32_t k : {0u, 1u, 100u, 255u, 256u, 1000u}) {
        run_to(t0 + k * kTick);
        EXPECT_EQ(r(chip.tim3, kCnt), k % 256) << k;
    }
    w(chip.tim3, kCr1, 0);
    const std::uint32_t frozen = r(chip.tim3, kCnt);
    run_for(10 * kPsPerUs);
    EXPECT_EQ(r(chip.tim3, kCnt), frozen);
    EXPECT_TRUE(chip.tim3.read_is_stable(kCnt));
}

struct DutyCase {
    // Written to CCR1 with preload on, so it governs the periods from the first update onwards.
    std::uint32_t ccr;
    Picoseconds high;  // per period
    // One fewer than the number of periods when the output toggles, since the rise at the window's
    // start is not counted; 0 when the level is constant.
    int rises;         // over 4 periods
};

class PwmDuty : public PwmFixture, public ::testing::WithParamInterface<DutyCase> {};

TEST_P(PwmDuty, HighTimePerPeriod) {
    const auto& c = GetParam();
    setup(chip.tim3, 0x11);
    w(chip.tim3, kCcr1, c.ccr);
    run_to(t0 + kPeriod);  // the value takes effect at the update
    const auto [high, rises] = measure(chip.tim3, 1, t0 + kPeriod, 4 * kPeriod);
    EXPECT_EQ(high, 4 * c.high) << "CCR " << c.ccr;
    EXPECT_EQ(rises, c.rises) << "CCR " << c.ccr;
}

INSTANTIATE_TEST_SUITE_P(Table, PwmDuty,
                         ::testing::Values(DutyCase{0, 0, 0}, DutyCase{1, kTick, 3}, DutyCase{128, 16 * kPsPerUs, 3},
                                           DutyCase{255, 255 * kTick, 3}, DutyCase{256, kPeriod, 0}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("CCR " + std::to_string(i.param.ccr), i.index);
                         });

TEST_F(PwmFixture, EdgesAreAtTheOverflowAndAtTheCompareValue) {
    setup(chip.tim3, 0x11);
    w(chip.tim3, kCcr1, 64);
    EXPECT_TRUE(edges(chip.tim3.output(1), t0, t0 + kPeriod).empty()) << "CCR 0 is active until the update";
    run_to(t0 + kPeriod);
    EXPECT_TRUE(chip.tim3.output(1).level_at(t0 + kPeriod));
    // The window runs one tick past the second overflow because its end is exclusive; ending at t0
    // + 2 * kPeriod would drop the rise expected there.
    const auto e = edges(chip.tim3.output(1), t0 + kPeriod, t0 + 2 * kPeriod + kTick);
    const std::vector<std::pair<Picoseconds, bool>> want = {{t0 + kPeriod + 64 * kTick, false},
                                                            {t0 + 2 * kPeriod, true}};
    EXPECT_EQ(e, want);
}

TEST_F(PwmFixture, PreloadedCompareTakesEffectAtTheNextPeriodOnly) {
    setup(chip.tim3, 0x11);
    w(chip.tim3, kCcr1, 200);
    run_to(t0 + kPeriod + 100 * kTick);  // mid-period with 200 active
    w(chip.tim3, kCcr1, 20);
    EXPECT_EQ(chip.tim3.active_compare(1), 200u);
    EXPECT_TRUE(chip.tim3.output(1).level_at(sched.now())) << "this period keeps its width";
    // The output is asked about the future while 20 is still waiting in the preload register. The
    // answer has to switch values at the coming update: fall at 200 ticks, rise at the overflow,
    // then fall 20 ticks later.
    const auto e = edges(chip.tim3.output(1), sched.now(), t0 + 3 * kPeriod);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], std::make_pair(t0 + kPeriod + 200 * kTick, false));
    run_to(t0 + 3 * kPeriod);
    EXPECT_EQ(chip.tim3.active_compare(1), 20u);
    // This window lies behind the current time, so it also checks that the output can still answer
    // for the period that just ended.
    const auto [high, rises] = measure(chip.tim3, 1, t0 + 2 * kPeriod, kPeriod);
    EXPECT_EQ(high, 20 * kTick);
}

TEST_F(PwmFixture, WithoutPreloadTheCompareChangesAtOnce) {
    setup(chip.tim3, 0x11);
    // Same PWM mode with the 0x08 preload bits cleared in both bytes.
    w(chip.tim3, kCcmr1, 0x6060);
    run_to(t0 + 10 * kTick);
    w(chip.tim3, kCcr1, 50);
    EXPECT_EQ(chip.tim3.active_compare(1), 50u);
    // The count is 10, below the new compare value 50, so the output goes high in the middle of
    // the period; with CCR 0 it was low.
    EXPECT_TRUE(chip.tim3.output(1).level_at(sched.now()));
}

TEST_F(PwmFixture, LastWriteInAPeriodWins) {
    setup(chip.tim3, 0x11);
    run_to(t0 + 10 * kTick);
    // The three writes fall in the same period and overwrite one preload register, so neither 10
    // nor 90 ever becomes active.
    for (std::uint32_t v : {10u, 90u, 30u}) w(chip.tim3, kCcr1, v);
    run_to(t0 + kPeriod);
    EXPECT_EQ(chip.tim3.active_compare(1), 30u);
}

TEST_F(PwmFixture, PolarityInvertsAndDisabledOutputsStayLow) {
    // Bit 0 enables channel 1, bit 1 inverts it, and bit 4 enables channel 2.
    setup(chip.tim3, 0x13);  // CH1 active low, CH2 enabled
    w(chip.tim3, kCcr1, 64);
    w(chip.tim3, kCcr1 + 4, 64);
    // Tick 10 of the second period is below the compare value 64, so both references are high and
    // the two outputs differ by polarity alone.
    run_to(t0 + kPeriod + 10 * kTick);
    EXPECT_FALSE(chip.tim3.output(1).level_at(sched.now()));
    EXPECT_TRUE(chip.tim3.output(2).level_at(sched.now()));
    w(chip.tim3, kCcer, 0x01);
    EXPECT_FALSE(chip.tim3.output(2).level_at(sched.now()));
    // A disabled output must also report no future edges, even though the channel's compare still
    // matches in every period.
    EXPECT_FALSE(chip.tim3.output(2).next_change_after(sched.now()));
}

TEST_F(PwmFixture, Tim1OutputsNeedTheMainOutputEnable) {
    setup(chip.tim1, 0x111);
    // Replaces the value from setup() with one that lacks bit 15. The counter and the compare
    // preload keep working, which is why the outputs are right at once when MOE returns.
    w(chip.tim1, kBdtr, 0x2000);  // MOE off
    for (unsigned ch = 1; ch <= 3; ++ch) w(chip.tim1, kCcr1 + 4 * (ch - 1), 100);
    run_to(t0 + kPeriod + kTick);
    for (unsigned ch = 1; ch <= 3; ++ch) EXPECT_FALSE(chip.tim1.output(ch).level_at(sched.now())) << ch;
    w(chip.tim1, kBdtr, 0xA000);
    for (unsigned ch = 1; ch <= 3; ++ch) EXPECT_TRUE(chip.tim1.output(ch).level_at(sched.now())) << ch;
}

TEST_F(PwmFixture, UpdateFlagAtEachOverflow) {
    setup(chip.tim3, 0x11);
    EXPECT_EQ(r(chip.tim3, kSr) & 1u, 0u);
    run_to(t0 + kPeriod - 1);
    EXPECT_EQ(r(chip.tim3, kSr) & 1u, 0u);
    run_to(t0 + kPeriod);
    EXPECT_EQ(r(chip.tim3, kSr) & 1u, 1u);
    w(chip.tim3, kSr, 0);
    EXPECT_EQ(peek_register(chip.tim3, "SR").value() & 1u, 0u);
    run_to(t0 + 2 * kPeriod);
    EXPECT_EQ(peek_register(chip.tim3, "SR").value() & 1u, 1u) << "the dump sees the flag too";
}

TEST_F(PwmFixture, PrescalerIsPreloadedAndUgLoadsItAtOnce) {
    setup(chip.tim3, 0x11);
    // PSC 1 divides by 2, but the division starts at the next update. Ten timer clocks after it
    // the counter has advanced 10 / 2 = 5.
    w(chip.tim3, kPsc, 1);
    run_to(t0 + kPeriod);  // update: the counter now runs at 4 MHz
    run_to(t0 + kPeriod + 10 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 5u);
    w(chip.tim3, kPsc, 0);
    // Without this update event the prescaler would stay at 2 until the end of the period. The
    // event also restarts the count, hence 0 and then 10 after ten ticks.
    w(chip.tim3, kEgr, 1);
    EXPECT_EQ(r(chip.tim3, kCnt), 0u);
    EXPECT_EQ(chip.tim3.active_prescaler(), 0u);
    run_for(10 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 10u);
}

TEST_F(PwmFixture, ReloadIsPreloadedOnlyWithArpe) {
    setup(chip.tim3, 0x11);
    w(chip.tim3, kArr, 99);
    EXPECT_EQ(chip.tim3.active_reload(), 99u) << "ARPE off: at once";
    // 0x80 is ARPE, and bit 0 is kept set so that the counter goes on running.
    w(chip.tim3, kCr1, 0x81);
    w(chip.tim3, kArr, 49);
    EXPECT_EQ(chip.tim3.active_reload(), 99u);
    // The expected instant is taken from the model because ARR changed in mid-run. The period in
    // progress ends with 99, and the following one lasts 49 + 1 = 50 ticks.
    const Picoseconds next = *chip.tim3.next_update();
    run_to(next);
    EXPECT_EQ(chip.tim3.active_reload(), 49u);
    EXPECT_EQ(*chip.tim3.next_update(), next + 50 * kTick);
}

TEST_F(PwmFixture, RepetitionCounterSpacesTheUpdates) {
    setup(chip.tim1, 0x111);
    w(chip.tim1, kRcr, 2);
    // The repetition count is loaded at an update, so UG makes the 2 effective now. From here an
    // update event comes at every third overflow.
    w(chip.tim1, kEgr, 1);
    const Picoseconds t = sched.now();
    EXPECT_EQ(*chip.tim1.next_update(), t + 3 * kPeriod);
    // Written after UG, so it has to wait in the preload register. The overflows at one and two
    // periods are not update events and leave the active value at 0.
    w(chip.tim1, kCcr1, 7);
    run_to(t + 2 * kPeriod);
    EXPECT_EQ(chip.tim1.active_compare(1), 0u);
    run_to(t + 3 * kPeriod);
    EXPECT_EQ(chip.tim1.active_compare(1), 7u);
}

TEST_F(PwmFixture, TimerClockFollowsTheRcc) {
    setup(chip.tim3, 0x11);
    configure_clocks();  // APB1 /2: the timer clock stays 8 MHz
    EXPECT_EQ(clocks.get().tim_apb1, 8'000'000u);
    // Time and count are sampled together after the clock change, so the check rests on the rate
    // from here on and not on what the counter did during the switch.
    const Picoseconds t = sched.now();
    const std::uint32_t c = r(chip.tim3, kCnt);
    run_to(t + 8 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), (c + 8) % 256);
}

// The edges a pin stream takes in bulk are the ones next_change_after gives one by one, each a flip.
struct BulkCase {
    // At 7 MHz a tick is 142857.14... ps, so edge times must be rounded, and the bulk and the
    // single path have to round alike.
    std::uint32_t hz;  // timer clock; 7 MHz gives no whole number of picoseconds per tick
    std::uint32_t psc, arr, ccr, ccmr1;
    std::optional<std::uint32_t> cnt;  // written after the start (above ARR: runs on to 0xFFFF first)
};

class BulkEdges : public PwmFixture, public ::testing::WithParamInterface<BulkCase> {
protected:
    const DigitalSource& start() {
        const auto& c = GetParam();
        setup(chip.tim3, 0x11);
        Clocks k = clocks.get();
        k.tim_apb1 = c.hz;
        clocks.set(k);
        w(chip.tim3, kCcmr1, c.ccmr1);
        w(chip.tim3, kPsc, c.psc);
        w(chip.tim3, kArr, c.arr);
        w(chip.tim3, kCcr1, c.ccr);
        w(chip.tim3, kEgr, 1);
        if (c.cnt) w(chip.tim3, kCnt, *c.cnt);
        return chip.tim3.output(1);
    }
    bool toggles() const { return GetParam().ccr != 0 && GetParam().ccr <= GetParam().arr; }
};

TEST_P(BulkEdges, ChangesBetweenMatchNextChangeAfter) {
    const DigitalSource& out = start();
    const Picoseconds from = sched.now() + 17, until = from + 200'000 * kTick;
    std::vector<Picoseconds> bulk;
    out.changes_between(from, until, bulk);
    std::vector<Picoseconds> single;
    bool level = out.level_at(from);
    for (auto [t, l] : edges(out, from, until)) {
        single.push_back(t);
        EXPECT_NE(l, level) << "a change at " << t << " that does not flip the level";
        level = l;
    }
    EXPECT_EQ(bulk, single);
    EXPECT_EQ(!bulk.empty(), toggles());
}

// A PWM output that repeats with whole picoseconds per tick says so past the counter's wrap; the
// wave's edges, levels and high time are the timer's own.
TEST_P(BulkEdges, AWaveIsTheTimersOwnEdges) {
    const auto& c = GetParam();
    const DigitalSource& out = start();
    const Picoseconds from = sched.now() + 17, until = from + 200'000 * kTick;
    std::vector<Picoseconds> bulk;
    out.changes_between(from, until, bulk);
    const bool whole = kPsPerS * (c.psc + 1) % c.hz == 0, running_on = c.cnt && *c.cnt > c.arr;
    const auto wave = out.wave_from(from);
    ASSERT_EQ(wave.has_value(), whole && toggles() && !running_on);
    EXPECT_EQ(out.wave_from(until).has_value(), whole && toggles()) << "past the wrap";
    if (!wave) return;
    std::vector<Picoseconds> stepped;
    wave->changes_between(from, until, stepped);
    EXPECT_EQ(stepped, bulk);
    bool level = out.level_at(from);
    for (const Picoseconds t : bulk) {
        EXPECT_EQ(wave->level(t - 1), level) << t;
        level = !level;
        EXPECT_EQ(wave->level(t), level) << t;
    }
    // High time over windows that open and close inside high and low stretches, from the edges.
    auto high_from_edges = [&](Picoseconds a, Picoseconds b) {
        Picoseconds high = 0, last = from;
        bool l = out.level_at(from);
        auto overlap = [&](Picoseconds lo, Picoseconds hi) {
            lo = std::max(lo, a);
            hi = std::min(hi, b);
            return hi > lo ? hi - lo : 0;
        };
        for (const Picoseconds t : bulk) {
            if (l) high += overlap(last, t);
            l = !l;
            last = t;
        }
        if (l) high += overlap(last, until);
        return high;
    };
    for (const auto& [a, b] : {std::pair{from, until}, std::pair{bulk[1] + 3, bulk[4] - 5},
                               std::pair{bulk[2] - 1, bulk[2] + 1}, std::pair{bulk[0] + 1, bulk[7] + 2}})
        EXPECT_EQ(wave->high_time(a, b), high_from_edges(a, b)) << a << "-" << b;
}

INSTANTIATE_TEST_SUITE_P(Table, BulkEdges,
                         ::testing::Values(BulkCase{8'000'000, 0, 255, 64, 0x0068, {}},
                                           BulkCase{8'000'000, 0, 255, 64, 0x0078, {}},  // PWM mode 2
                                           BulkCase{7'000'000, 2, 99, 1, 0x0068, {}},
                                           BulkCase{7'000'000, 0, 255, 255, 0x0068, std::uint32_t{300}},
                                           BulkCase{8'000'000, 0, 255, 0, 0x0068, {}},
                                           BulkCase{8'000'000, 0, 255, 256, 0x0068, {}},
                                           BulkCase{8'000'000, 0, 255, 100, 0x0068, std::uint32_t{300}}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name(
                                 std::to_string(i.param.hz / 1000) + "kHz PSC " + std::to_string(i.param.psc) +
                                     " ARR " + std::to_string(i.param.arr) + " CCR " + std::to_string(i.param.ccr) +
                                     " CCMR1 " + std::to_string(i.param.ccmr1) +
                                     (i.param.cnt ? " CNT " + std::to_string(*i.param.cnt) : ""),
                                 i.index);
                         });

struct PinMapCase {
    bool tim1;
    unsigned channel;
    char port;
    unsigned pin;
};

class DefaultPins : public PwmFixture, public ::testing::WithParamInterface<PinMapCase> {};

// Follows a channel to its pin: the timer drives it, the port configuration selects it, and the
// pin must then show the level and next edge of the channel's output.
TEST_P(DefaultPins, AlternateFunctionPinCarriesTheChannel) {
    const auto& c = GetParam();
    Timer& t = c.tim1 ? chip.tim1 : chip.tim3;
    setup(t, 0x1111);
    // setup() configures the low byte, channel 3, and leaves channel 4 without a PWM mode; this
    // write covers both.
    w(t, kCcmr2, 0x6868);
    w(t, kCcr1 + 4 * (c.channel - 1), 100);
    GpioPort& port = chip.port(c.port);
    // Pins 0 to 7 are configured in the first register and pins 8 to 15 in the second.
    const std::uint32_t cr = c.pin < 8 ? 0x00 : 0x04;
    // Each pin has four bits: 0x4 makes it a floating input and 0xA an alternate function
    // push-pull output. Pin 9 has index 9 % 8 = 1, so the word becomes 0x444444A4.
    w(port, cr, (0x4444'4444u & ~(0xFu << 4 * (c.pin % 8))) | (0xAu << 4 * (c.pin % 8)));
    run_to(t0 + kPeriod + 10 * kTick);
    EXPECT_TRUE(port.level(c.pin));
    EXPECT_TRUE(port.driven_by_peripheral(c.pin));
    // The compare value 100 became active at the update, so the pin is high from the overflow and
    // falls 100 ticks later.
    EXPECT_EQ(port.next_change(c.pin, sched.now()), t0 + kPeriod + 100 * kTick);
    EXPECT_FALSE(chip.port(c.port == 'A' ? 'B' : 'A').level(c.pin)) << "the other port's pin is not driven";
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultPins,
                         ::testing::Values(PinMapCase{false, 1, 'A', 6}, PinMapCase{false, 2, 'A', 7},
                                           PinMapCase{false, 3, 'B', 0}, PinMapCase{false, 4, 'B', 1},
                                           PinMapCase{true, 1, 'A', 8}, PinMapCase{true, 2, 'A', 9},
                                           PinMapCase{true, 3, 'A', 10}, PinMapCase{true, 4, 'A', 11}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name(
                                 std::string(i.param.tim1 ? "TIM1" : "TIM3") + " CH" + std::to_string(i.param.channel) +
                                     " P" + i.param.port + std::to_string(i.param.pin),
                                 i.index);
                         });

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kDier = 0x0C, kCr2 = 0x04;
// The three centre-aligned modes count alike; they differ in whether compare flags are set while
// counting down, up, or both.
constexpr std::uint32_t kDirDown = 1u << 4, kCms1 = 1u << 5, kCms2 = 2u << 5, kCms3 = 3u << 5;
constexpr std::uint32_t kMoe = 1u << 15, kOssi = 1u << 10, kOssr = 1u << 11, kAoe = 1u << 14;

// A timer counting at 8 MHz from t0 with the given CR1 mode bits and ARR.
struct ModeFixture : ChipFixture {
    Picoseconds t0 = 0;
    // The mode goes into CR1 before UG because the direction decides where UG puts the counter: 0
    // when counting up, ARR when counting down. CCER is left alone, so a test that looks at an
    // output enables it itself.
    void start(Timer& t, std::uint32_t mode, std::uint32_t arr, std::uint32_t ccmr1 = 0, std::uint32_t ccr1 = 0) {
        enable_all_clocks();
        run_to(1 * kPsPerUs);
        w(t, kCr1, mode);
        w(t, kPsc, 0);
        w(t, kArr, arr);
        w(t, kCcmr1, ccmr1);
        w(t, kCcr1, ccr1);
        w(t, kEgr, 1);
        w(t, kSr, 0);
        t0 = sched.now();
        w(t, kCr1, mode | 1);
    }
    Picoseconds at(std::uint64_t ticks) const { return t0 + ticks * kTick; }
    // Ticks (from t0) of the output's edges before `until` ticks.
    std::vector<std::uint64_t> edge_ticks(const DigitalSource& s, std::uint64_t until) {
        std::vector<std::uint64_t> out;
        // At 8 MHz edges fall on whole ticks, so the division loses nothing.
        for (auto [t, l] : edges(s, t0, at(until))) out.push_back((t - t0) / kTick);
        return out;
    }
};

struct CountCase {
    const char* what;
    std::uint32_t mode;
    std::uint32_t arr;
    std::uint64_t ticks;
    std::uint32_t cnt;
    bool dir;  // CR1.DIR as read
};

class CountModes : public ModeFixture, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountModes, CounterAndDirection) {
    const auto& c = GetParam();
    start(chip.tim3, c.mode, c.arr);
    run_to(at(c.ticks));
    EXPECT_EQ(r(chip.tim3, kCnt), c.cnt) << c.what;
    EXPECT_EQ((r(chip.tim3, kCr1) & kDirDown) != 0, c.dir) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, CountModes,
                         ::testing::Values(CountCase{"up", 0, 5, 3, 3, false},
                                           CountCase{"up wraps to 0", 0, 5, 6, 0, false},
                                           CountCase{"down starts at ARR after UG", kDirDown, 5, 0, 5, true},
                                           CountCase{"down", kDirDown, 5, 4, 1, true},
                                           CountCase{"down wraps to ARR", kDirDown, 5, 6, 5, true},
                                           CountCase{"centre counting up", kCms1, 5, 4, 4, false},
                                           CountCase{"centre at ARR turns down", kCms2, 5, 5, 5, true},
                                           CountCase{"centre counting down", kCms3, 5, 8, 2, true},
                                           CountCase{"centre back at 0 counts up", kCms1, 5, 10, 0, false},
                                           CountCase{"centre, second period", kCms1, 5, 13, 3, false}),
                         lumidrift::case_names::named_by(&CountCase::what));

struct UpdateCase {
    const char* what;
    std::uint32_t mode;
    std::uint32_t arr;
    std::uint32_t rcr;
    std::vector<std::uint64_t> updates;  // ticks of the first update events
};

class UpdateEvents : public ModeFixture, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateEvents, UifAndTheUpdateInterruptAtEachUpdate) {
    const auto& c = GetParam();
    Timer& t = chip.tim1;
    start(t, c.mode, c.arr);
    w(t, kRcr, c.rcr);
    // This second UG restarts the counter as well, so the flag is cleared and t0 taken again. The
    // interrupt is enabled last so that it does not fire for the forced update.
    w(t, kEgr, 1);  // loads RCR
    w(t, kSr, 0);
    t0 = sched.now();
    w(t, kDier, 1);  // UIE
    for (std::uint64_t u : c.updates) {
        // Asked before time moves on. An extra update between two listed ones would show up here,
        // because it would be the next one.
        EXPECT_EQ(t.next_update(), at(u)) << c.what;
        run_to(at(u) - 1);
        EXPECT_FALSE(irq.high(Timer::kTim1UpIrq)) << c.what << ", before " << u;
        run_to(at(u));
        EXPECT_TRUE(irq.high(Timer::kTim1UpIrq)) << c.what << ", at " << u;
        EXPECT_EQ(r(t, kSr) & 1u, 1u);
        // A status flag is cleared by writing 0, and a 1 leaves it alone, so just UIF is cleared.
        // The interrupt input must drop with it, or the following pass would start with it high.
        w(t, kSr, ~1u);  // the handler clears UIF
        EXPECT_FALSE(irq.high(Timer::kTim1UpIrq)) << c.what;
    }
    EXPECT_FALSE(irq.high(Timer::kTim1CcIrq)) << "update and compare have their own inputs";
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateEvents,
                         ::testing::Values(UpdateCase{"up: overflow", 0, 5, 0, {6, 12, 18}},
                                           UpdateCase{"down: underflow", kDirDown, 5, 0, {6, 12}},
                                           UpdateCase{"centre: overflow and underflow", kCms3, 5, 0, {5, 10, 15}},
                                           UpdateCase{"up with RCR 2", 0, 5, 2, {18, 36}},
                                           UpdateCase{"centre with RCR 1: every underflow", kCms1, 5, 1, {10, 20}}),
                         lumidrift::case_names::named_by(&UpdateCase::what));

struct MatchCase {
    const char* what;
    std::uint32_t mode;
    std::uint64_t first;  // tick of the first CC1IF with ARR 10, CCR1 4
};

class CompareFlags : public ModeFixture, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(CompareFlags, FirstCc1ifAndItsInterrupt) {
    const auto& c = GetParam();
    start(chip.tim1, c.mode, 10, 0x0010, 4);  // OC1M active on match
    w(chip.tim1, kDier, 1u << 1);             // CC1IE
    run_to(at(c.first) - 1);
    EXPECT_EQ(r(chip.tim1, kSr) & 2u, 0u) << c.what;
    EXPECT_FALSE(irq.high(Timer::kTim1CcIrq)) << c.what;
    run_to(at(c.first));
    EXPECT_EQ(peek_register(chip.tim1, "SR").value() & 2u, 2u) << c.what;
    EXPECT_TRUE(irq.high(Timer::kTim1CcIrq)) << c.what;
    EXPECT_FALSE(irq.high(Timer::kTim1UpIrq));
}

INSTANTIATE_TEST_SUITE_P(Table, CompareFlags,
                         ::testing::Values(MatchCase{"up", 0, 4},
                                           MatchCase{"down: the counter meets 4 at tick 6", kDirDown, 6},
                                           MatchCase{"centre 1: only counting down", kCms1, 16},
                                           MatchCase{"centre 2: only counting up", kCms2, 4},
                                           MatchCase{"centre 3: both", kCms3, 4}),
                         lumidrift::case_names::named_by(&MatchCase::what));

TEST_F(ModeFixture, CompareGenerationSetsTheFlagAtOnce) {
    start(chip.tim3, 0, 100);
    w(chip.tim3, kDier, 1u << 3);  // CC3IE
    w(chip.tim3, kEgr, 1u << 3);   // CC3G
    // The whole register is compared, so a flag set for another channel would fail the test too.
    EXPECT_EQ(r(chip.tim3, kSr), 1u << 3);
    EXPECT_TRUE(irq.high(Timer::kTim3Irq));
    w(chip.tim3, kSr, 0);
    EXPECT_FALSE(irq.high(Timer::kTim3Irq));
}

struct OcModeCase {
    const char* what;
    std::uint32_t before;  // OC1M before the counter starts (sets the reference's level)
    std::uint32_t mode;    // OC1M while it counts
    bool level;            // at t0
    std::vector<std::uint64_t> edges;
};

class OutputCompareModes : public ModeFixture, public ::testing::WithParamInterface<OcModeCase> {};

TEST_P(OutputCompareModes, EdgesWithArr9Ccr3) {
    const auto& c = GetParam();
    enable_all_clocks();
    w(chip.tim3, kCcer, 1);
    // Forcing the reference low (4) or high (5) beforehand gives it a known level. start() then
    // replaces the mode, and the frozen, toggle and match modes carry on from that level.
    w(chip.tim3, kCcmr1, c.before << 4);
    start(chip.tim3, 0, 9, c.mode << 4, 3);
    EXPECT_EQ(chip.tim3.output(1).level_at(t0), c.level) << c.what;
    EXPECT_EQ(edge_ticks(chip.tim3.output(1), 25), c.edges) << c.what;
    std::vector<Picoseconds> bulk;
    chip.tim3.output(1).changes_between(t0, at(25), bulk);
    // The bulk query has to find as many edges as the stepwise one, also in the modes that change
    // once or not at all.
    EXPECT_EQ(bulk.size(), c.edges.size()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, OutputCompareModes,
                         ::testing::Values(OcModeCase{"toggle", 4, 3, false, {3, 13, 23}},
                                           OcModeCase{"active on match", 4, 1, false, {3}},
                                           OcModeCase{"inactive on match", 5, 2, true, {3}},
                                           OcModeCase{"inactive on match when already low", 4, 2, false, {}},
                                           OcModeCase{"frozen keeps the level", 5, 0, true, {}},
                                           OcModeCase{"force active", 4, 5, true, {}},
                                           OcModeCase{"force inactive", 5, 4, false, {}},
                                           OcModeCase{"PWM 2", 4, 7, false, {3, 10, 13, 20, 23}}),
                         lumidrift::case_names::named_by(&OcModeCase::what));

struct PwmCase {
    const char* what;
    std::uint32_t mode;
    std::uint32_t arr, ccr;
    std::uint64_t period, high;  // ticks
};

class PwmCounting : public ModeFixture, public ::testing::WithParamInterface<PwmCase> {};

TEST_P(PwmCounting, HighTicksPerPeriod) {
    const auto& c = GetParam();
    enable_all_clocks();
    w(chip.tim3, kCcer, 1);
    start(chip.tim3, c.mode, c.arr, 0x0060, c.ccr);  // PWM mode 1 without preload
    const DigitalSource& out = chip.tim3.output(1);
    std::uint64_t high = 0;
    // Measures four whole periods, beginning with the second.
    const Picoseconds from = at(c.period), until = at(5 * c.period);
    bool level = out.level_at(from);
    Picoseconds last = from;
    for (auto [t, l] : edges(out, from, until)) {
        if (level) high += (t - last) / kTick;
        level = l;
        last = t;
    }
    if (level) high += (until - last) / kTick;
    EXPECT_EQ(high, 4 * c.high) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, PwmCounting,
                         ::testing::Values(PwmCase{"up", 0, 9, 3, 10, 3},
                                           PwmCase{"down: active at and below CCR", kDirDown, 9, 3, 10, 4},
                                           PwmCase{"down, CCR 0: one tick", kDirDown, 9, 0, 10, 1},
                                           PwmCase{"down, CCR at ARR: always", kDirDown, 9, 9, 10, 10},
                                           PwmCase{"centre", kCms1, 10, 4, 20, 8},
                                           PwmCase{"centre, CCR 0: never", kCms3, 10, 0, 20, 0},
                                           PwmCase{"centre, CCR at ARR: always", kCms2, 10, 10, 20, 20}),
                         lumidrift::case_names::named_by(&PwmCase::what));

struct ComplementaryCase {
    const char* what;
    bool ref;  // OC1REF forced to this level
    std::uint32_t ccer, bdtr, cr2;
    bool oc, ocn;
};

class Tim1OutputStage : public ModeFixture, public ::testing::WithParamInterface<ComplementaryCase> {};

// The counter is not started here. A forced reference replaces the compare, so the levels depend
// on CCER, BDTR and CR2 alone.
TEST_P(Tim1OutputStage, ChannelAndComplementaryLevels) {
    const auto& c = GetParam();
    enable_all_clocks();
    w(chip.tim1, kCcmr1, (c.ref ? 5u : 4u) << 4);
    w(chip.tim1, kCr2, c.cr2);
    // Bit 0 enables the channel and bit 1 inverts it; bits 2 and 3 do the same for the
    // complementary output.
    w(chip.tim1, kCcer, c.ccer);
    w(chip.tim1, kBdtr, c.bdtr);
    GpioPort& b = chip.port('B');
    w(b, 0x04, 0x44A4'4444);  // PB13 alternate function push-pull: CH1N
    EXPECT_EQ(chip.tim1.output(1).level_at(sched.now()), c.oc) << c.what;
    EXPECT_EQ(chip.tim1.complementary(1).level_at(sched.now()), c.ocn) << c.what;
    EXPECT_EQ(b.level(13), c.ocn) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tim1OutputStage,
    ::testing::Values(ComplementaryCase{"both on: complementary", true, 0x5, kMoe, 0, true, false},
                      ComplementaryCase{"both on, reference low", false, 0x5, kMoe, 0, false, true},
                      ComplementaryCase{"CC1NP inverts the complementary", true, 0xD, kMoe, 0, true, true},
                      ComplementaryCase{"complementary alone follows the reference", true, 0x4, kMoe, 0, false, true},
                      ComplementaryCase{"OSSR: the disabled one at its inactive level", true, 0x9, kMoe | kOssr, 0,
                                        true, true},
                      ComplementaryCase{"without OSSR the disabled one is off", true, 0x9, kMoe, 0, true, false},
                      ComplementaryCase{"MOE off, OSSI 0: both off", true, 0x5, 0, 0, false, false},
                      ComplementaryCase{"MOE off, OSSI: idle levels OIS1", true, 0x5, kOssi, 1u << 8, true, false},
                      ComplementaryCase{"MOE off, OSSI: idle levels OIS1N", false, 0x5, kOssi, 1u << 9, false, true},
                      ComplementaryCase{"nothing enabled", true, 0, kMoe | kOssr | kOssi, 0x300, false, false}),
    lumidrift::case_names::named_by(&ComplementaryCase::what));

TEST_F(ModeFixture, BreakGenerationDropsMoeAndAoeRestoresItAtTheUpdate) {
    enable_all_clocks();
    w(chip.tim1, kCcer, 1);
    w(chip.tim1, kCcmr1, 5u << 4);  // force active
    w(chip.tim1, kBdtr, kMoe | kAoe);
    // The forced mode is passed again because start() writes CCMR1, and its default of 0 would
    // replace it.
    start(chip.tim1, 0, 9, 5u << 4);
    w(chip.tim1, kDier, 1u << 7);  // BIE
    run_to(at(2));
    w(chip.tim1, kEgr, 1u << 7);  // BG
    EXPECT_EQ(r(chip.tim1, kBdtr) & kMoe, 0u);
    EXPECT_EQ(r(chip.tim1, kSr) & (1u << 7), 1u << 7);
    EXPECT_TRUE(irq.high(Timer::kTim1BrkIrq));
    EXPECT_FALSE(chip.tim1.output(1).level_at(sched.now()));
    // ARR 9 puts the next update at tick 10. Nothing writes BDTR in between, so MOE can return
    // through AOE alone.
    run_to(at(10));
    EXPECT_EQ(r(chip.tim1, kBdtr) & kMoe, kMoe) << "AOE sets MOE at the next update";
    EXPECT_TRUE(chip.tim1.output(1).level_at(sched.now()));
}

struct TriggerCase {
    const char* what;
    Timer::Trigger trigger;
    std::uint32_t mms;
    // Tick numbers count from t0, although the UG at tick 25 restarts the counter.
    std::vector<std::uint64_t> ticks;  // ARR 9, CCR1 3, PWM 1; UG at the start (t0) and at tick 25
};

class TriggerOutputs : public ModeFixture, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerOutputs, ListenerSeesEachTrigger) {
    const auto& c = GetParam();
    enable_all_clocks();
    // Trigger selection and listener are in place before start(), since its UG and the enable at
    // t0 are themselves triggers in some rows.
    w(chip.tim3, kCr2, c.mms << 4);
    std::vector<Picoseconds> seen;
    chip.tim3.listen(c.trigger, [&](Picoseconds t) { seen.push_back(t); });
    start(chip.tim3, 0, 9, 0x0060, 3);
    run_to(at(25));
    w(chip.tim3, kEgr, 1);
    // Stops before tick 28, where the counter restarted at tick 25 would meet CCR1 = 3 and add
    // another compare event.
    run_to(at(27));
    std::vector<std::uint64_t> ticks;
    for (Picoseconds t : seen) ticks.push_back((t - t0) / kTick);
    EXPECT_EQ(ticks, c.ticks) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerOutputs,
                         ::testing::Values(TriggerCase{"TRGO on enable", Timer::Trigger::trgo, 1, {0}},
                                           TriggerCase{"TRGO on reset (UG)", Timer::Trigger::trgo, 0, {0, 25}},
                                           TriggerCase{"TRGO on update", Timer::Trigger::trgo, 2, {0, 10, 20, 25}},
                                           TriggerCase{"TRGO compare pulse", Timer::Trigger::trgo, 3, {3, 13, 23}},
                                           TriggerCase{"TRGO on OC1REF rising", Timer::Trigger::trgo, 4, {10, 20}},
                                           TriggerCase{
                                               "compare event of channel 1", Timer::Trigger::cc1, 0, {3, 13, 23}}),
                         lumidrift::case_names::named_by(&TriggerCase::what));

TEST_F(PwmFixture, NoEventsWhileNothingWaitsForOne) {
    setup(chip.tim3, 0x11);
    w(chip.tim3, kCcr1, 64);
    // Two overflows have passed, so UIF is set when the interrupt is enabled below. The input is
    // then already active, and another update would change nothing until the flag is cleared.
    run_to(t0 + 2 * kPeriod);
    EXPECT_EQ(sched.pending(), 0u) << "PWM alone runs from time, without events";
    w(chip.tim3, kDier, 1);  // UIE with UIF set: still nothing to wait for
    EXPECT_EQ(sched.pending(), 0u);
    w(chip.tim3, kSr, 0);
    EXPECT_EQ(sched.pending(), 1u) << "the next update is scheduled for its interrupt";
}

// Switching between edge- and centre-aligned counting is an error only on a counter that keeps
// running: the write that stops it may change CMS with it.
struct CmsWriteCase {
    const char* name;
    std::uint32_t cr1;  // written to a centre-aligned counter that runs
    std::size_t errors;
};

class CmsWrite : public ChipFixture, public ::testing::WithParamInterface<CmsWriteCase> {};

TEST_P(CmsWrite, IsAnErrorOnlyWhileCounting) {
    enable_all_clocks();
    w(chip.tim3, 0x2C, 99);
    w(chip.tim3, 0x00, (1u << 5) | 1u);  // CMS = 01, CEN
    run_for(10 * kPsPerUs);
    w(chip.tim3, 0x00, GetParam().cr1);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Timer, CmsWrite,
                         ::testing::Values(CmsWriteCase{"StopAndEdgeAlignedInOneWrite", 0, 0},
                                           CmsWriteCase{"StopAndCentreMode2InOneWrite", 2u << 5, 0},
                                           CmsWriteCase{"EdgeAlignedWhileRunning", 1u, 1},
                                           CmsWriteCase{"CentreMode3WhileRunning", (3u << 5) | 1u, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumidrift::sim::test
