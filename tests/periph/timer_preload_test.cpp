// A compare write with the channel's preload on leaves the counter's accounting where it is when
// it can: the twin that is brought up to date before every such write shows the same outputs,
// flags, interrupts and events, to the picosecond.
#include <memory>
#include <vector>

#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcer = 0x20, kCnt = 0x24,
                        kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34;
constexpr std::uint32_t kCc2ie = 1u << 2;

// One board's worth of models without a CPU.
using Models = ChipModels;

// What can be seen of TIM3 at a time: its outputs over the next periods, its registers, the NVIC
// input's history and the scheduler's queue.
struct View {
    std::vector<std::pair<Picoseconds, bool>> ch1, ch2;
    std::uint32_t sr, cnt;
    std::vector<std::pair<unsigned, bool>> irq;
    std::size_t pending;
    std::optional<Picoseconds> next_event;
    bool operator==(const View&) const = default;
};

View view(Models& m, Picoseconds span) {
    const Timer& t = m.chip.tim3;
    const Picoseconds now = m.sched.now();
    return {edges(t.output(1), now, now + span),
            edges(t.output(2), now, now + span),
            *t.peek_offset(kSr),
            *t.peek_offset(kCnt),
            m.irq.changes,
            m.sched.pending(),
            m.sched.next_event_time()};
}

struct Step {
    Picoseconds at;       // from the counter's start
    bool run_events;      // false: the clock jumps without the scheduler running what falls due
    std::uint32_t ch;     // 1 or 2
    std::uint32_t value;  // written to CCRch
};

struct PreloadCase {
    const char* what;
    std::uint32_t pllmul;  // CFGR.PLLMUL: the timer clock is 4 MHz x (PLLMUL + 2)
    std::uint32_t dier;
    std::vector<Step> steps;
};

class DeferredAccounting : public ::testing::TestWithParam<PreloadCase> {};

TEST_P(DeferredAccounting, SameAsBringingTheCounterUpToDateFirst) {
    const auto& c = GetParam();
    Models deferred, synced;
    Picoseconds t0 = 0, period = 0;
    for (Models* m : {&deferred, &synced}) {
        RegisterPeripheral& rcc = m->chip.rcc;
        Timer& t = m->chip.tim3;
        rcc.write(0x1C, 1u << 1, 4);         // TIM3 clock on
        rcc.write(0x04, c.pllmul << 18, 4);  // PLL from HSI / 2
        rcc.write(0x00, rcc.read(0x00, 4) | (1u << 24), 4);
        m->run_to(300 * kPsPerUs);
        rcc.write(0x04, (c.pllmul << 18) | 2u, 4);  // SYSCLK from the PLL, APB1 undivided
        m->run_to(310 * kPsPerUs);
        t.write(kPsc, 0, 4);
        t.write(kArr, 255, 4);
        t.write(kEgr, 1, 4);
        t.write(kSr, 0, 4);
        t.write(kCcmr1, 0x6868, 4);  // PWM mode 1 with preload on channels 1 and 2
        t.write(kCcer, 0x11, 4);
        t.write(kDier, c.dier, 4);
        t0 = m->sched.now();
        t.write(kCr1, 1, 4);
        period = *t.next_update() - t0;
    }
    ASSERT_EQ(view(deferred, 3 * period), view(synced, 3 * period)) << c.what << ": after the start";
    for (const Step& s : c.steps) {
        for (Models* m : {&deferred, &synced}) {
            if (s.run_events)
                m->run_to(t0 + s.at);
            else
                m->sched.set_now(t0 + s.at);
        }
        synced.chip.tim3.read(kSr, 4);  // brings the counter up to date, events due included
        for (Models* m : {&deferred, &synced}) m->chip.tim3.write(kCcr1 + 4 * (s.ch - 1), s.value, 4);
        ASSERT_EQ(view(deferred, 3 * period), view(synced, 3 * period))
            << c.what << ": after writing " << s.value << " to CCR" << s.ch << " at " << s.at << " ps";
    }
    const Picoseconds end = t0 + c.steps.back().at + 5 * period;
    deferred.run_to(end);
    synced.run_to(end);
    EXPECT_EQ(view(deferred, 3 * period), view(synced, 3 * period)) << c.what << ": at the end";
    EXPECT_EQ(deferred.chip.tim3.active_compare(1), synced.chip.tim3.active_compare(1)) << c.what;
    EXPECT_EQ(deferred.chip.tim3.active_compare(2), synced.chip.tim3.active_compare(2)) << c.what;
}

constexpr std::uint32_t kX2 = 0, kX3 = 1;  // 8 MHz: 125 ns a tick; 12 MHz: no whole number of ps
constexpr Picoseconds kUs = kPsPerUs;

// A control pass every 70 us against a 32 us (8 MHz) or 21.3 us (12 MHz) period.
const std::vector<Step> kPasses = {{70 * kUs, true, 1, 100},  {70 * kUs, true, 2, 30},   {140 * kUs, true, 1, 100},
                                   {140 * kUs, true, 2, 30},  {210 * kUs, true, 1, 101}, {210 * kUs, true, 2, 30},
                                   {211 * kUs, true, 1, 100}, {280 * kUs, true, 2, 250}, {280 * kUs, true, 2, 30}};
// Writes after the next update event is due, with the scheduler not yet run to it.
const std::vector<Step> kLate = {{70 * kUs, true, 1, 100},
                                 {75 * kUs, true, 2, 30},
                                 {140 * kUs, false, 1, 100},
                                 {141 * kUs, false, 2, 40},
                                 {300 * kUs, false, 2, 40}};

INSTANTIATE_TEST_SUITE_P(Table, DeferredAccounting,
                         ::testing::Values(PreloadCase{"passes, 8 MHz", kX2, 0, kPasses},
                                           PreloadCase{"passes, 12 MHz", kX3, 0, kPasses},
                                           PreloadCase{"passes with the CC2 interrupt, 8 MHz", kX2, kCc2ie, kPasses},
                                           PreloadCase{"passes with the CC2 interrupt, 12 MHz", kX3, kCc2ie, kPasses},
                                           PreloadCase{"late writes, 8 MHz", kX2, 0, kLate},
                                           PreloadCase{"late writes, 12 MHz", kX3, 0, kLate}),
                         lumidrift::case_names::named_by(&PreloadCase::what));

}  // namespace
}  // namespace lumidrift::sim::test
