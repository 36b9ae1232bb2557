// Counter from time, update events and preload, PWM levels at the outputs, output gating.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24,
                        kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34, kBdtr = 0x44;
constexpr Picoseconds kTick = 125 * kPsPerNs;  // 8 MHz timer clock
constexpr Picoseconds kPeriod = 256 * kTick;   // 32 us

// A timer set up as the firmware does: PSC 0, ARR 255, PWM mode 1 with preload on channels 1-3,
// UG, then the counter started at t0.
struct PwmFixture : ChipFixture {
    Picoseconds t0 = 0;
    void setup(Timer& t, std::uint32_t ccer) {
        enable_all_clocks();
        run_to(1 * kPsPerUs);
        w(t, kPsc, 0);
        w(t, kArr, 255);
        w(t, kEgr, 1);
        w(t, kSr, 0);
        w(t, kCcmr1, 0x6868);
        w(t, kCcmr2, 0x0068);
        w(t, kCcer, ccer);
        if (t.instance().advanced) w(t, kBdtr, 0xA000);
        t0 = sched.now();
        w(t, kCr1, 1);
    }
    // High time and rising edges of one output over [from, from + span).
    std::pair<Picoseconds, int> measure(const Timer& t, unsigned ch, Picoseconds from, Picoseconds span) {
        Picoseconds high = 0;
        int rises = 0;
        bool level = t.output(ch).level_at(from);
        Picoseconds last = from;
        for (auto [at, l] : edges(t.output(ch), from, from + span)) {
            if (level) high += at - last;
            rises += l;
            level = l;
            last = at;
        }
        if (level) high += from + span - last;
        return {high, rises};
    }
};

TEST_F(PwmFixture, CounterIsComputedFromTime) {
    setup(chip.tim3, 0x11);
    EXPECT_FALSE(chip.tim3.read_is_stable(kCnt));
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
    std::uint32_t ccr;
    Picoseconds high;  // per period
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
                                           DutyCase{255, 255 * kTick, 3}, DutyCase{256, kPeriod, 0}));

TEST_F(PwmFixture, EdgesAreAtTheOverflowAndAtTheCompareValue) {
    setup(chip.tim3, 0x11);
    w(chip.tim3, kCcr1, 64);
    EXPECT_TRUE(edges(chip.tim3.output(1), t0, t0 + kPeriod).empty()) << "CCR 0 is active until the update";
    run_to(t0 + kPeriod);
    EXPECT_TRUE(chip.tim3.output(1).level_at(t0 + kPeriod));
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
    const auto e = edges(chip.tim3.output(1), sched.now(), t0 + 3 * kPeriod);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], std::make_pair(t0 + kPeriod + 200 * kTick, false));
    run_to(t0 + 3 * kPeriod);
    EXPECT_EQ(chip.tim3.active_compare(1), 20u);
    const auto [high, rises] = measure(chip.tim3, 1, t0 + 2 * kPeriod, kPeriod);
    EXPECT_EQ(high, 20 * kTick);
}

TEST_F(PwmFixture, WithoutPreloadTheCompareChangesAtOnce) {
    setup(chip.tim3, 0x11);
    w(chip.tim3, kCcmr1, 0x6060);
    run_to(t0 + 10 * kTick);
    w(chip.tim3, kCcr1, 50);
    EXPECT_EQ(chip.tim3.active_compare(1), 50u);
    EXPECT_TRUE(chip.tim3.output(1).level_at(sched.now()));
}

TEST_F(PwmFixture, LastWriteInAPeriodWins) {
    setup(chip.tim3, 0x11);
    run_to(t0 + 10 * kTick);
    for (std::uint32_t v : {10u, 90u, 30u}) w(chip.tim3, kCcr1, v);
    run_to(t0 + kPeriod);
    EXPECT_EQ(chip.tim3.active_compare(1), 30u);
}

TEST_F(PwmFixture, PolarityInvertsAndDisabledOutputsStayLow) {
    setup(chip.tim3, 0x13);  // CH1 active low, CH2 enabled
    w(chip.tim3, kCcr1, 64);
    w(chip.tim3, kCcr1 + 4, 64);
    run_to(t0 + kPeriod + 10 * kTick);
    EXPECT_FALSE(chip.tim3.output(1).level_at(sched.now()));
    EXPECT_TRUE(chip.tim3.output(2).level_at(sched.now()));
    w(chip.tim3, kCcer, 0x01);
    EXPECT_FALSE(chip.tim3.output(2).level_at(sched.now()));
    EXPECT_FALSE(chip.tim3.output(2).next_change_after(sched.now()));
}

TEST_F(PwmFixture, Tim1OutputsNeedTheMainOutputEnable) {
    setup(chip.tim1, 0x111);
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
    EXPECT_EQ(chip.tim3.peek("SR").value() & 1u, 0u);
    run_to(t0 + 2 * kPeriod);
    EXPECT_EQ(chip.tim3.peek("SR").value() & 1u, 1u) << "the dump sees the flag too";
}

TEST_F(PwmFixture, PrescalerIsPreloadedAndUgLoadsItAtOnce) {
    setup(chip.tim3, 0x11);
    w(chip.tim3, kPsc, 1);
    run_to(t0 + kPeriod);  // update: the counter now runs at 4 MHz
    run_to(t0 + kPeriod + 10 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 5u);
    w(chip.tim3, kPsc, 0);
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
    w(chip.tim3, kCr1, 0x81);
    w(chip.tim3, kArr, 49);
    EXPECT_EQ(chip.tim3.active_reload(), 99u);
    const Picoseconds next = *chip.tim3.next_update();
    run_to(next);
    EXPECT_EQ(chip.tim3.active_reload(), 49u);
    EXPECT_EQ(*chip.tim3.next_update(), next + 50 * kTick);
}

TEST_F(PwmFixture, RepetitionCounterSpacesTheUpdates) {
    setup(chip.tim1, 0x111);
    w(chip.tim1, kRcr, 2);
    w(chip.tim1, kEgr, 1);
    const Picoseconds t = sched.now();
    EXPECT_EQ(*chip.tim1.next_update(), t + 3 * kPeriod);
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
    const Picoseconds t = sched.now();
    const std::uint32_t c = r(chip.tim3, kCnt);
    run_to(t + 8 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), (c + 8) % 256);
}

// The edges a pin stream takes in bulk are the ones next_change_after gives one by one, each a flip.
struct BulkCase {
    std::uint32_t hz;  // timer clock; 7 MHz gives no whole number of picoseconds per tick
    std::uint32_t psc, arr, ccr, ccmr1;
    std::optional<std::uint32_t> cnt;  // written after the start (above ARR: runs on to 0xFFFF first)
};

class BulkEdges : public PwmFixture, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(BulkEdges, ChangesBetweenMatchNextChangeAfter) {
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
    const DigitalSource& out = chip.tim3.output(1);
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
    const bool toggles = c.ccr != 0 && c.ccr <= c.arr;
    EXPECT_EQ(!bulk.empty(), toggles);
}

INSTANTIATE_TEST_SUITE_P(Table, BulkEdges,
                         ::testing::Values(BulkCase{8'000'000, 0, 255, 64, 0x0068, {}},
                                           BulkCase{8'000'000, 0, 255, 64, 0x0078, {}},  // PWM mode 2
                                           BulkCase{7'000'000, 2, 99, 1, 0x0068, {}},
                                           BulkCase{7'000'000, 0, 255, 255, 0x0068, std::uint32_t{300}},
                                           BulkCase{8'000'000, 0, 255, 0, 0x0068, {}},
                                           BulkCase{8'000'000, 0, 255, 256, 0x0068, {}}));

struct PinMapCase {
    bool tim1;
    unsigned channel;
    char port;
    unsigned pin;
};

class DefaultPins : public PwmFixture, public ::testing::WithParamInterface<PinMapCase> {};

TEST_P(DefaultPins, AlternateFunctionPinCarriesTheChannel) {
    const auto& c = GetParam();
    Timer& t = c.tim1 ? chip.tim1 : chip.tim3;
    setup(t, 0x1111);
    w(t, kCcmr2, 0x6868);
    w(t, kCcr1 + 4 * (c.channel - 1), 100);
    GpioPort& port = chip.port(c.port);
    const std::uint32_t cr = c.pin < 8 ? 0x00 : 0x04;
    w(port, cr, (0x4444'4444u & ~(0xFu << 4 * (c.pin % 8))) | (0xAu << 4 * (c.pin % 8)));
    run_to(t0 + kPeriod + 10 * kTick);
    EXPECT_TRUE(port.level(c.pin));
    EXPECT_TRUE(port.driven_by_peripheral(c.pin));
    EXPECT_EQ(port.next_change(c.pin, sched.now()), t0 + kPeriod + 100 * kTick);
    EXPECT_FALSE(chip.port(c.port == 'A' ? 'B' : 'A').level(c.pin)) << "the other port's pin is not driven";
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultPins,
                         ::testing::Values(PinMapCase{false, 1, 'A', 6}, PinMapCase{false, 2, 'A', 7},
                                           PinMapCase{false, 3, 'B', 0}, PinMapCase{false, 4, 'B', 1},
                                           PinMapCase{true, 1, 'A', 8}, PinMapCase{true, 2, 'A', 9},
                                           PinMapCase{true, 3, 'A', 10}, PinMapCase{true, 4, 'A', 11}));

}  // namespace
}  // namespace lumidrift::sim::test
