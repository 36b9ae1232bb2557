// What the pins show: PWM frequency and duty, when a new duty starts, LD2, the serial lines.
#include <algorithm>
#include <map>

#include "../case_name.hpp"
#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// Checks the board's pins rather than its registers: the PWM signals, LD2 and the serial
// transmitter. PinRecorder hooks pin changes after the image is loaded and before it runs, so its
// edge lists begin at reset; pulses turns such a list into high pulses with start and width, which
// the PWM tests compare with the compare values times kCount. The bus write log supplies the time
// of a store where a test relates it to a pulse. The last test runs two boards side by side
// instead and expects identical passes.
constexpr Picoseconds kCount = 125 * kPsPerNs;  // one timer count at 8 MHz
constexpr Picoseconds kPeriod = 256 * kCount;   // 32 us: 31.25 kHz

// Records every pin change from reset.
struct PinRecorder : FirmwareTest {
    std::map<std::pair<char, unsigned>, std::vector<std::pair<Picoseconds, bool>>> edges;
    Subscription listening;
    void after_load(Board& b) override {
        listening = b.on_pin_change([this](Picoseconds t, char port, unsigned pin, bool level) {
            edges[{port, pin}].emplace_back(t, level);
        });
    }
    const std::vector<std::pair<Picoseconds, bool>>& of(BoardPin p) { return edges[{p.port, p.pin}]; }
    // High pulses (start, width) of a pin that start in [from, to).
    std::vector<std::pair<Picoseconds, Picoseconds>> pulses(BoardPin p, Picoseconds from, Picoseconds to) {
        std::vector<std::pair<Picoseconds, Picoseconds>> out;
        const auto& e = of(p);
        for (std::size_t i = 0; i + 1 < e.size(); ++i)
            if (e[i].second && !e[i + 1].second && e[i].first >= from && e[i].first < to)
                out.emplace_back(e[i].first, e[i + 1].first - e[i].first);
        return out;
    }
};

struct DutyCase {
    std::uint16_t sample;
    std::array<std::uint16_t, 5> led;
};

class PwmAtThePins : public PinRecorder, public ::testing::WithParamInterface<DutyCase> {
    void configure(Board& b) override { b.set_knob(GetParam().sample); }
};

TEST_P(PwmAtThePins, FrequencyAndDuty) {
    const auto& c = GetParam();
    run_for(6 * kMs);
    // The first 4 ms are left to bring-up and the first passes, so only settled signals are
    // measured.
    const Picoseconds from = 4 * kMs, to = 6 * kMs;
    for (unsigned led = 0; led < 5; ++led) {
        // Stopping one period early makes sure the last pulse has its falling edge on record. The
        // window of 1968 us holds about 61 periods of 32 us.
        const auto p = pulses(kLedPins[led], from, to - kPeriod);
        ASSERT_GT(p.size(), 55u) << "LED" << led << " carries no 31.25 kHz signal";
        for (std::size_t i = 0; i < p.size(); ++i) {
            // LED0 at sample 1024 is high for 63 counts, 63 * 125 ns = 7.875 us of each 32 us.
            EXPECT_EQ(p[i].second, c.led[led] * kCount) << "LED" << led << ": duty = " << c.led[led] << "/256";
            if (i) {
                EXPECT_EQ(p[i].first - p[i - 1].first, kPeriod) << "LED" << led << " period";
            }
        }
        const MeasuredDuty d = board->led_duty(led);
        EXPECT_EQ(d.period, kPeriod);
        EXPECT_DOUBLE_EQ(d.duty(), c.led[led] / 256.0) << "LED" << led;
    }
    // The channels of one timer rise together.
    const auto led0 = pulses(kLedPins[0], from, to), led1 = pulses(kLedPins[1], from, to);
    // LED2 and LED4 are channels of TIM1, LED0 and LED1 of TIM3. Taking front is valid because the
    // loop above has already required more than 55 pulses on each pin.
    const auto led2 = pulses(kLedPins[2], from, to), led4 = pulses(kLedPins[4], from, to);
    EXPECT_EQ(led0.front().first, led1.front().first);
    EXPECT_EQ(led2.front().first, led4.front().first);
}

INSTANTIATE_TEST_SUITE_P(Table, PwmAtThePins,
                         ::testing::Values(DutyCase{1024, {63, 40, 50, 100, 192}},
                                           DutyCase{4094, {254, 129, 41, 11, 1}},
                                           DutyCase{2048, {127, 70, 60, 70, 128}}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("sample " + std::to_string(i.param.sample),
                                                                     i.index);
                         });

TEST_F(PinRecorder, ZeroDutyIsLowForWholePeriods) {
    board->set_knob(4095);  // LED4 = 0
    run_for(6 * kMs);
    const MeasuredDuty d = board->led_duty(4);
    EXPECT_EQ(d.duty(), 0.0);
    // Searching from time 0 also rules out a short pulse during bring-up.
    EXPECT_TRUE(pulses(kLedPins[4], 0, 6 * kMs).empty());
}

TEST_F(PinRecorder, NewDutyStartsAtTheNextPeriodNeverMidPeriod) {
    board->set_knob_schedule({{0, 1024}, {5 * kMs, 3992}});
    m().enable_bus_write_log(true);
    run_for(12 * kMs);
    // The two sets differ for every LED, so the first write of the new value marks the change
    // without doubt.
    const std::array<std::uint16_t, 5> before = {63, 40, 50, 100, 192}, after = {248, 126, 42, 14, 7};
    for (unsigned led = 0; led < 5; ++led) {
        // The first store of the new value.
        const auto& w = m().bus_writes();
        const auto it = std::find_if(w.begin(), w.end(), [&](const BusWrite& b) {
            return b.address == kLedCompare[led].address && b.value == after[led];
        });
        ASSERT_NE(it, w.end()) << "LED" << led;
        const Picoseconds stored = it->time_ps;
        for (auto [start, width] : pulses(kLedPins[led], 3 * kMs, 12 * kMs - kPeriod)) {
            // Only the pulse's start decides: one already running when the store comes must keep
            // its old width.
            const std::uint16_t want = start < stored ? before[led] : after[led];
            EXPECT_EQ(width, want * kCount) << "LED" << led << " pulse at " << start << ", store at " << stored;
        }
        // The period holding the store keeps its width; the next one has the new width.
        const auto p = pulses(kLedPins[led], stored - kPeriod, stored + kPeriod);
        // Two periods hold two pulse starts. Were the new value used at once, a store at count 100
        // would lift LED0 again, as its old pulse ended at 63 and the new one lasts to 248, and a
        // third pulse would appear.
        ASSERT_EQ(p.size(), 2u) << "LED" << led;
        EXPECT_LT(p[0].first, stored);
        EXPECT_GT(p[1].first, stored);
        EXPECT_LE(p[1].first - stored, kPeriod);
    }
}

TEST_F(PinRecorder, Ld2StaysLowWhateverTheKnobAndButtonDo) {
    board->set_knob_schedule({{0, 0}, {3 * kMs, 4095}, {6 * kMs, 2000}});
    board->add_button_presses({{2 * kMs, 4 * kMs, 2}, {7 * kMs, 8 * kMs, 0}});
    run_for(10 * kMs);
    EXPECT_FALSE(board->ld2());
    // The check above sees only the final level; this one covers every change on the way.
    for (auto [t, level] : of(kLd2Pin)) EXPECT_FALSE(level) << "LD2 high at " << t;
    EXPECT_EQ(reg("GPIOA", "ODR") & 0x20, 0u);
}

TEST_F(PinRecorder, SerialTransmitterNeverSendsAStartBit) {
    run_for(10 * kMs);
    const auto& tx = of({'A', 2});
    // Fatal, because back needs at least one entry.
    ASSERT_FALSE(tx.empty());
    EXPECT_TRUE(tx.back().second) << "the line idles high";
    // Once high (the pin handed to USART2), it never falls.
    const auto high = std::find_if(tx.begin(), tx.end(), [](const auto& e) { return e.second; });
    // A start bit is a low level on the idle line, so one falling edge after this point would mean
    // a character was sent. Lows before it belong to bring-up.
    EXPECT_EQ(std::count_if(high, tx.end(), [](const auto& e) { return !e.second; }), 0);
    EXPECT_TRUE(board->serial_received().empty());
}

// The same run with and without characters arriving on RX.
struct SerialTraffic : FirmwareTest {
    void configure(Board& b) override { b.set_knob_schedule({{0, 500}, {4 * kMs, 3500}}); }
};

TEST_F(SerialTraffic, ReceivedCharactersChangeNothing) {
    Board quiet;
    // Attached before the load, as in the fixture, so both records start at reset.
    const PassRecorder quiet_record(quiet);
    // Must match the schedule in configure, or the two runs would differ for reasons other than
    // the serial input.
    quiet.set_knob_schedule({{0, 500}, {4 * kMs, 3500}});
    ASSERT_TRUE(quiet.load(LUMIDRIFT_FIRMWARE_ELF));
    for (Picoseconds t = 100 * kUs; t < 10 * kMs; t += 87 * kUs) board->send_serial(0x55, t);
    run_for(10 * kMs);
    quiet.run_for(10 * kMs);
    ASSERT_EQ(passes().size(), quiet_record.passes().size());
    for (std::size_t i = 0; i < quiet_record.passes().size(); ++i) {
        // Times must be equal to the picosecond, so even one interrupt that delayed a pass would
        // show.
        EXPECT_EQ(passes()[i].time, quiet_record.passes()[i].time) << i;
        EXPECT_EQ(passes()[i].sample, quiet_record.passes()[i].sample) << i;
        EXPECT_EQ(passes()[i].led, quiet_record.passes()[i].led) << i;
    }
    EXPECT_EQ(m().exception_count(exc::irq(chip().usart2.irq())), 0u);
    EXPECT_EQ(u32("uwTick"), quiet.machine().read_u32(*quiet.machine().symbol("uwTick")));
    // Overruns mean characters came in while earlier ones lay unread; without this check, silent
    // input would pass the test too.
    EXPECT_GT(chip().usart2.overruns(), 0u) << "the characters did arrive";
    // 0x200C is bits 13, 3 and 2: the USART, its transmitter and its receiver are enabled, and no
    // interrupt is.
    EXPECT_EQ(reg("USART2", "CR1"), 0x200Cu);
}

}  // namespace
}  // namespace lumidrift::sim::test
