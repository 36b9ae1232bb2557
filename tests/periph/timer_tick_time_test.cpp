// Tick times of a timer whose tick is no whole number of picoseconds (72 MHz, 12 MHz, prescalers):
// tick n falls at the counter's start + n ticks, rounded up to the next picosecond, however often
// the firmware touches the timer in between. Two identical timers, one accessed all the time and
// one left alone, show the same edges, update events, counter and flags. A CNT write keeps to that
// grid too.
#include <optional>
#include <vector>

#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcer = 0x20, kCnt = 0x24,
                        kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34;
constexpr std::uint32_t kArrValue = 255, kCcrValue = 100;
constexpr std::uint64_t kPeriodTicks = kArrValue + 1;
constexpr std::uint32_t kMmsUpdate = 2u << 4;
constexpr std::uint32_t kRccCr = 0x00, kRccCfgr = 0x04, kRccApb1enr = 0x1C;
constexpr std::uint32_t kHseon = 1u << 16, kPllon = 1u << 24, kSwPll = 2;

struct TickCase {
    const char* what;
    std::uint32_t hse_hz;  // 0: no crystal
    std::uint32_t cfgr;    // the PLL and bus dividers; 0: the timer runs from HSI
    std::uint32_t timer_hz;
    std::uint32_t psc;
    std::optional<std::uint32_t> psc_later;  // written after the start, loaded at the first update
};

// The timer clock cycle tick n falls on, counted from the start.
std::uint64_t cycles_of_tick(const TickCase& c, std::uint64_t n) {
    const std::uint64_t first = std::uint64_t{c.psc} + 1;
    if (!c.psc_later || n <= kPeriodTicks) return n * first;
    return kPeriodTicks * first + (n - kPeriodTicks) * (std::uint64_t{*c.psc_later} + 1);
}

// Where the chip puts tick n: the exact time, rounded up to the next picosecond.
Picoseconds tick_at(const TickCase& c, Picoseconds start, std::uint64_t n) {
    const unsigned __int128 exact = static_cast<unsigned __int128>(cycles_of_tick(c, n)) * kPsPerS;
    return start + static_cast<Picoseconds>((exact + c.timer_hz - 1) / c.timer_hz);
}

struct Board : ChipModels {
    explicit Board(const TickCase& c) : ChipModels(Chip::Options{Rcc::Options{.hse_hz = c.hse_hz}}) {
        RegisterPeripheral& rcc = chip.rcc;
        rcc.write(kRccApb1enr, 1u << 1, 4);  // TIM3 clock on
        if (c.cfgr) {
            if (c.hse_hz) rcc.write(kRccCr, rcc.read(kRccCr, 4) | kHseon, 4);
            run_to(2 * kPsPerMs);
            rcc.write(kRccCfgr, c.cfgr, 4);
            rcc.write(kRccCr, rcc.read(kRccCr, 4) | kPllon, 4);
            run_to(3 * kPsPerMs);
            rcc.write(kRccCfgr, c.cfgr | kSwPll, 4);
        }
        run_to(4 * kPsPerMs);
        Timer& t = chip.tim3;
        t.write(kPsc, c.psc, 4);
        t.write(kArr, kArrValue, 4);
        t.write(kCcmr1, 0x0068, 4);  // PWM mode 1 with preload on channel 1
        t.write(kCcer, 0x1, 4);
        t.write(kCcr1, kCcrValue, 4);
        t.write(kEgr, 1, 4);  // loads PSC and CCR1
        t.write(kSr, 0, 4);
        t.write(kCr2, kMmsUpdate, 4);
        t.listen(Timer::Trigger::trgo, [this](Picoseconds at) { updates.push_back(at); });
        start = sched.now();
        t.write(kCr1, 1, 4);
        if (c.psc_later) t.write(kPsc, *c.psc_later, 4);
    }
    Picoseconds start = 0;
    std::vector<Picoseconds> updates;
};

// CFGR: PLL source HSE (PLLSRC), PLLMUL, APB1 divider (PPRE1).
constexpr std::uint32_t kPllFromHse = 1u << 16, kApb1Div2 = 4u << 8;
constexpr std::uint32_t pllmul(std::uint32_t x) { return (x - 2) << 18; }
constexpr std::uint32_t kHse = 8'000'000;
// 72 MHz: HSE x 9, APB1 at 36 MHz, its timers at twice that. 12 MHz: HSI / 2 x 3.
constexpr std::uint32_t k72 = kPllFromHse | pllmul(9) | kApb1Div2, k12 = pllmul(3);

class TickTimes : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickTimes, AccessesDoNotMoveTheTicks) {
    const TickCase& c = GetParam();
    Board quiet(c), busy(c);
    ASSERT_EQ(quiet.clocks.get().tim_apb1, c.timer_hz) << c.what;
    ASSERT_EQ(quiet.start, busy.start);
    const Picoseconds t0 = quiet.start;
    constexpr std::uint64_t kTicks = 100'000;

    // The busy twin is read and written around every seventh tick: one picosecond before it and
    // on it, where the counter must show the tick before and the tick itself.
    std::uint64_t wrong_counts = 0;
    std::optional<std::uint64_t> first_wrong;
    for (std::uint64_t n = 3; n < kTicks; n += 7) {
        Timer& t = busy.chip.tim3;
        for (const std::uint64_t shown : {n - 1, n}) {
            busy.run_to(tick_at(c, t0, n) - (shown == n ? 0 : 1));
            if (t.read(kCnt, 4) != shown % kPeriodTicks) {
                ++wrong_counts;
                if (!first_wrong) first_wrong = n;
            }
            t.read(kSr, 4);
            t.write(kCcr1, kCcrValue, 4);  // the value it holds
            t.read(kCcmr1, 4);
        }
    }
    EXPECT_EQ(wrong_counts, 0u) << c.what << ": CNT read wrong around tick " << first_wrong.value_or(0);

    const Picoseconds end = tick_at(c, t0, kTicks) + 1;
    quiet.run_to(end);
    busy.run_to(end);

    // Update events at every wrap.
    std::vector<Picoseconds> expected_updates;
    for (std::uint64_t n = kPeriodTicks; tick_at(c, t0, n) <= end; n += kPeriodTicks)
        expected_updates.push_back(tick_at(c, t0, n));
    EXPECT_EQ(quiet.updates, expected_updates) << c.what << ": the timer left alone";
    EXPECT_EQ(busy.updates, expected_updates) << c.what << ": the timer accessed often";

    // The output rises at each wrap and falls at CCR1, at the ticks' exact times.
    static_assert(kTicks % kPeriodTicks > kCcrValue, "the output is low at the end");
    const std::uint64_t wrap = (kTicks / kPeriodTicks + 1) * kPeriodTicks;
    const std::vector<std::pair<Picoseconds, bool>> expected_edges = {
        {tick_at(c, t0, wrap), true},
        {tick_at(c, t0, wrap + kCcrValue), false},
        {tick_at(c, t0, wrap + kPeriodTicks), true},
        {tick_at(c, t0, wrap + kPeriodTicks + kCcrValue), false}};
    const Picoseconds until = tick_at(c, t0, wrap + 2 * kPeriodTicks);
    EXPECT_EQ(edges(quiet.chip.tim3.output(1), end, until), expected_edges) << c.what << ": the timer left alone";
    EXPECT_EQ(edges(busy.chip.tim3.output(1), end, until), expected_edges) << c.what << ": the timer accessed often";

    for (Board* b : {&quiet, &busy}) {
        EXPECT_EQ(*b->chip.tim3.peek_offset(kCnt), kTicks % kPeriodTicks) << c.what;
        EXPECT_EQ(b->chip.tim3.next_update(), tick_at(c, t0, wrap)) << c.what;
    }
    EXPECT_EQ(*quiet.chip.tim3.peek_offset(kSr), *busy.chip.tim3.peek_offset(kSr)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, TickTimes,
                         ::testing::Values(TickCase{"72 MHz", kHse, k72, 72'000'000, 0, {}},
                                           TickCase{"72 MHz, PSC 2", kHse, k72, 72'000'000, 2, {}},
                                           TickCase{"72 MHz, PSC 0 then 4", kHse, k72, 72'000'000, 0, 4},
                                           TickCase{"12 MHz", 0, k12, 12'000'000, 0, {}},
                                           TickCase{"12 MHz, PSC 6", 0, k12, 12'000'000, 6, {}},
                                           TickCase{"8 MHz", 0, 0, 8'000'000, 0, {}}),
                         lumidrift::case_names::named_by(&TickCase::what));

// A CNT write changes the counter, not the prescaler: the next tick comes when the prescaler next
// overflows, on the grid the counter's start laid down.
TEST(TickTimesCnt, WriteLeavesThePrescalerRunning) {
    const TickCase c{"72 MHz, PSC 9", kHse, k72, 72'000'000, 9, {}};
    Board b(c);
    Timer& t = b.chip.tim3;
    const Picoseconds t0 = b.start;
    b.run_to(tick_at(c, t0, 5) + (tick_at(c, t0, 6) - tick_at(c, t0, 5)) / 3);
    t.write(kCnt, 200, 4);
    EXPECT_EQ(t.read(kCnt, 4), 200u);
    b.run_to(tick_at(c, t0, 6) - 1);
    EXPECT_EQ(t.read(kCnt, 4), 200u);
    b.run_to(tick_at(c, t0, 6));
    EXPECT_EQ(t.read(kCnt, 4), 201u);
    // 201 at tick 6 wraps to 0 at tick 61, where the output rises.
    const std::vector<std::pair<Picoseconds, bool>> expected = {{tick_at(c, t0, 61), true},
                                                                {tick_at(c, t0, 61 + kCcrValue), false}};
    EXPECT_EQ(edges(t.output(1), b.sched.now(), tick_at(c, t0, 61 + kPeriodTicks)), expected);
    EXPECT_EQ(t.next_update(), tick_at(c, t0, 61));
}

}  // namespace
}  // namespace lumidrift::sim::test
