// Converter power-up, start rules, conversion timing, data register and the faults.
#include "../case_name.hpp"
#include "fixture.hpp"
#include "lumidrift/sim/register_names.hpp"

namespace lumidrift::sim::test {
namespace {

// Drives the converter model through register writes and simulated time, then compares flags, data
// registers, interrupt level and diagnostics with exact values. The base fixture sets up channel 0
// and leaves the converter off; tests usually call power_up, then start, then run the scheduler.
// Time moves only in run_for and run_to, so register accesses in a row share one instant. A second
// fixture gives each channel its own value and records the channel order, for sequences, injected
// conversions, the watchdog and timer triggers.
constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr2 = 0x10, kSqr3 = 0x34, kDr = 0x4C;
constexpr std::uint32_t kAdon = 1u << 0, kSwtrig = (7u << 17) | (1u << 20), kSwstart = 1u << 22;
constexpr std::uint32_t kEoc = 1u << 1, kStrt = 1u << 4;

// ADC1 as the firmware configures it: 13.5-cycle sampling of channel 0 at 4 MHz, software trigger.
struct AdcFixture : ChipFixture {
    // The sampling time the model passes with each request for a level; the size gives the number
    // of conversions.
    std::vector<Picoseconds> sampled_at;
    // Read at the moment the model asks, so a test can change it between conversions.
    std::uint16_t level = 1234;

    void SetUp() override {
        enable_all_clocks();
        chip.adc1.set_analog_input([this](unsigned ch, Picoseconds t) -> std::uint16_t {
            sampled_at.push_back(t);
            return ch == 0 ? level : 0;
        });
        // Selects the software trigger without enabling it; start() adds the enable bit.
        w(chip.adc1, kCr2, 7u << 17);
        w(chip.adc1, kSmpr2, 2u);
        w(chip.adc1, kSqr3, 0);
    }
    void power_up() {
        w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kAdon);
        run_for(Adc::kStabilisation);
    }
    Picoseconds start() {
        // ADON is written again here, but SWSTART changes with it, so this does not count as the
        // ADON rewrite that StartRules covers, and one conversion results.
        w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kSwtrig | kSwstart);
        return sched.now();
    }
};

// One cycle at 4 MHz is 250 ns: sampling takes 13.5 x 250 = 3375 ns and the whole conversion 26 x
// 250 = 6500 ns. Checking one picosecond before the end and again at the end pins the instant.
TEST_F(AdcFixture, ConversionTakesSamplingPlusTwelveAndAHalfCycles) {
    power_up();
    const Picoseconds t0 = start();
    EXPECT_EQ(r(chip.adc1, kCr2) & kSwstart, 0u) << "SWSTART clears when the conversion starts";
    EXPECT_EQ(r(chip.adc1, kSr), kStrt);
    run_to(t0 + 6'500 * kPsPerNs - 1);
    EXPECT_EQ(r(chip.adc1, kSr) & kEoc, 0u);
    run_to(t0 + 6'500 * kPsPerNs);
    EXPECT_EQ(r(chip.adc1, kSr), kStrt | kEoc);
    ASSERT_EQ(sampled_at.size(), 1u);
    EXPECT_EQ(sampled_at[0], t0 + 3'375 * kPsPerNs) << "the level is taken when sampling ends";
    // Reading DR has a side effect while EOC is set, so the read counts as stable only once the
    // flag has been cleared.
    EXPECT_FALSE(chip.adc1.read_is_stable(kDr));
    EXPECT_EQ(r(chip.adc1, kDr), 1234u);
    EXPECT_EQ(r(chip.adc1, kSr) & kEoc, 0u) << "reading DR clears EOC";
    EXPECT_TRUE(chip.adc1.read_is_stable(kDr));
}

struct SampleTimeCase {
    std::uint32_t smp;
    Picoseconds duration;  // at 4 MHz
};

class SampleTimes : public AdcFixture, public ::testing::WithParamInterface<SampleTimeCase> {};

TEST_P(SampleTimes, Duration) {
    w(chip.adc1, kSmpr2, GetParam().smp);
    EXPECT_EQ(chip.adc1.conversion_time(0), GetParam().duration);
}

INSTANTIATE_TEST_SUITE_P(Table, SampleTimes,
                         ::testing::Values(SampleTimeCase{0, 3'500 * kPsPerNs}, SampleTimeCase{2, 6'500 * kPsPerNs},
                                           SampleTimeCase{3, 10'250 * kPsPerNs}, SampleTimeCase{7, 63 * kPsPerUs}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("smp " + std::to_string(i.param.smp), i.index);
                         });

TEST_F(AdcFixture, EachStartGivesExactlyOneConversion) {
    power_up();
    start();
    run_for(10 * kPsPerUs);
    // Clears EOC, so a second conversion within the next millisecond would set it again and show.
    r(chip.adc1, kDr);
    run_for(1 * kPsPerMs);
    EXPECT_EQ(r(chip.adc1, kSr) & kEoc, 0u);
    EXPECT_EQ(sampled_at.size(), 1u);
}

struct StartCase {
    const char* what;
    std::uint32_t before;  // CR2 with ADON set
    std::uint32_t written;
    bool starts;
};

class StartRules : public AdcFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartRules, Cr2Write) {
    const auto& c = GetParam();
    power_up();
    w(chip.adc1, kCr2, c.before);
    // Writing the starting value can itself start a conversion: the row without EXTTRIG repeats
    // what CR2 already holds after power_up, which is ADON rewritten alone. That conversion gets
    // time to end, and its record is then dropped.
    run_for(10 * kPsPerUs);
    sampled_at.clear();
    w(chip.adc1, kCr2, c.written);
    run_for(10 * kPsPerUs);
    EXPECT_EQ(sampled_at.size(), c.starts ? 1u : 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartRules,
    ::testing::Values(
        StartCase{"ADON rewritten alone", kAdon | kSwtrig, kAdon | kSwtrig, true},
        StartCase{"ADON rewritten with another bit changing", kAdon, kAdon | (1u << 11), false},
        StartCase{"SWSTART with EXTTRIG and EXTSEL 111", kAdon | kSwtrig, kAdon | kSwtrig | kSwstart, true},
        StartCase{"SWSTART without EXTTRIG", kAdon | (7u << 17), kAdon | (7u << 17) | kSwstart, false},
        StartCase{"SWSTART with another EXTSEL", kAdon | (1u << 20), kAdon | (1u << 20) | kSwstart, false}),
    lumidrift::case_names::named_by(&StartCase::what));

// The write that turns ADON on only wakes the converter; a conversion needs a further write.
TEST_F(AdcFixture, WakingWriteDoesNotConvert) {
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kAdon);
    EXPECT_EQ(r(chip.adc1, kCr2) & kAdon, kAdon) << "ADON reads back at once";
    run_for(100 * kPsPerUs);
    EXPECT_TRUE(sampled_at.empty());
    EXPECT_TRUE(chip.adc1.powered(sched.now()));
}

TEST_F(AdcFixture, StartBeforeStabilisationWaitsAndIsReported) {
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kAdon);
    // No time passes between waking and start(), so the request comes as early as it can. The
    // conversion begins when stabilisation ends, and its sampling ends 3375 ns after that.
    const Picoseconds woke = sched.now();
    start();
    run_for(20 * kPsPerUs);
    ASSERT_EQ(sampled_at.size(), 1u);
    EXPECT_EQ(sampled_at[0], woke + Adc::kStabilisation + 3'375 * kPsPerNs);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

TEST_F(AdcFixture, LeftAlignmentAndClampedInput) {
    power_up();
    // 5000 is above the 12-bit range and is clamped to 4095 = 0xFFF; left alignment then shifts it
    // by four bits to 0xFFF0.
    level = 5000;
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | (1u << 11));
    start();
    run_for(10 * kPsPerUs);
    EXPECT_EQ(r(chip.adc1, kDr), 0xFFF0u);
}

TEST_F(AdcFixture, NeverPowersUp) {
    chip.adc1.set_never_powers_up(true);
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kAdon);
    run_for(5 * kPsPerMs);
    EXPECT_EQ(r(chip.adc1, kCr2) & kAdon, 0u);
    // The converter is still off, so this start has no effect: not even STRT is set.
    start();
    run_for(1 * kPsPerMs);
    EXPECT_TRUE(sampled_at.empty());
    EXPECT_EQ(r(chip.adc1, kSr), 0u);
}

TEST_F(AdcFixture, NeverEndsKeepsThePreviousData) {
    power_up();
    start();
    run_for(10 * kPsPerUs);
    r(chip.adc1, kDr);
    chip.adc1.set_never_ends(true);
    level = 99;
    // Clears the STRT left by the first conversion, so the flag seen at the end comes from the
    // second start. A 99 in DR would betray a result from it.
    w(chip.adc1, kSr, 0);
    start();
    run_for(30 * kPsPerMs);
    EXPECT_EQ(r(chip.adc1, kSr), kStrt) << "started, never ended";
    EXPECT_EQ(r(chip.adc1, kDr), 1234u);
}

TEST_F(AdcFixture, InterruptOnlyWhenEnabled) {
    power_up();
    start();
    run_for(10 * kPsPerUs);
    EXPECT_FALSE(irq.high(Adc::kIrq));
    // EOC is already set here. The line follows flag and enable together, so it rises as soon as
    // EOCIE is written and falls when the DR read clears the flag.
    w(chip.adc1, kCr1, 1u << 5);  // EOCIE
    EXPECT_TRUE(irq.high(Adc::kIrq));
    r(chip.adc1, kDr);
    EXPECT_FALSE(irq.high(Adc::kIrq));
}

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kSmpr1 = 0x0C, kJofr1 = 0x14, kHtr = 0x24, kLtr = 0x28, kSqr1 = 0x2C, kJsqr = 0x38,
                        kJdr1 = 0x3C;
constexpr std::uint32_t kScan = 1u << 8, kJauto = 1u << 10, kAwdsgl = 1u << 9, kJawden = 1u << 22, kAwden = 1u << 23,
                        kAwdie = 1u << 6, kJeocie = 1u << 7;
constexpr std::uint32_t kCont = 1u << 1, kJswtrig = (7u << 12) | (1u << 15), kJswstart = 1u << 21, kTsvrefe = 1u << 23,
                        kExttrig = 1u << 20;
constexpr std::uint32_t kAwd = 1u << 0, kJeoc = 1u << 2;
constexpr Picoseconds kConversion = 6'500 * kPsPerNs;  // 13.5 + 12.5 cycles at 4 MHz

// Channel n reads n * 100; every conversion's channel is recorded in order.
struct SequenceFixture : AdcFixture {
    // An entry appears when a conversion ends, not when its sampling ends; the exact-time checks
    // below rely on this.
    std::vector<unsigned> channels;
    void SetUp() override {
        AdcFixture::SetUp();
        // Replaces the base fixture's input function, so sampled_at and level play no part in
        // tests on this fixture.
        chip.adc1.set_analog_input([this](unsigned ch, Picoseconds) -> std::uint16_t {
            channels.push_back(ch);
            return static_cast<std::uint16_t>(ch * 100);
        });
        w(chip.adc1, kSmpr2, 0x0249'2492);  // 13.5 cycles on channels 0-9
        w(chip.adc1, kSmpr1, 0x004A'4924);  // and on 10-17
        // Five bits per rank: SQ1 = 1, SQ2 = 2, SQ3 = 3. Tests that set only the length keep this
        // order.
        w(chip.adc1, kSqr3, 1 | (2u << 5) | (3u << 10));
        power_up();
    }
};

struct SequenceCase {
    const char* what;
    std::uint32_t cr1, cr2;  // SCAN; CONT
    // Sequence length less one, so 2 stands for three conversions.
    unsigned l;
    std::vector<unsigned> channels;  // converted in 7 conversion times
};

class RegularSequences : public SequenceFixture, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(RegularSequences, ChannelsInOrder) {
    const auto& c = GetParam();
    w(chip.adc1, kCr1, c.cr1);
    w(chip.adc1, kSqr1, c.l << 20);
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | c.cr2);
    start();
    // In continuous mode the seventh conversion ends exactly at this time and still counts,
    // because run_to includes events at its end time; an eighth would end one conversion later.
    run_for(7 * kConversion);
    EXPECT_EQ(channels, c.channels) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, RegularSequences,
                         ::testing::Values(SequenceCase{"single: SQ1 once", 0, 0, 2, {1}},
                                           SequenceCase{"L without SCAN: SQ1 only", 0, 0, 2, {1}},
                                           SequenceCase{"scan: SQ1-SQ3", kScan, 0, 2, {1, 2, 3}},
                                           SequenceCase{
                                               "continuous: SQ1 again and again", 0, kCont, 0, {1, 1, 1, 1, 1, 1, 1}},
                                           SequenceCase{"scan and continuous", kScan, kCont, 2, {1, 2, 3, 1, 2, 3, 1}}),
                         lumidrift::case_names::named_by(&SequenceCase::what));

TEST_F(SequenceFixture, ScanSetsEocAtTheEndOfTheSequence) {
    w(chip.adc1, kCr1, kScan | (1u << 5));  // EOCIE
    w(chip.adc1, kSqr1, 2u << 20);
    const Picoseconds t0 = start();
    run_to(t0 + 2 * kConversion);
    EXPECT_EQ(r(chip.adc1, kSr) & kEoc, 0u);
    EXPECT_EQ(peek_register(chip.adc1, "DR"), 200u) << "DR holds each result in turn";
    run_to(t0 + 3 * kConversion);
    EXPECT_EQ(r(chip.adc1, kSr) & kEoc, kEoc);
    EXPECT_TRUE(irq.high(Adc::kIrq));
    EXPECT_EQ(r(chip.adc1, kDr), 300u);
}

// The codes fit the voltage in the row's name times 4096 / 3.3, rounded: 1.172 x 4096 / 3.3 =
// 1454.7, so 1455. The sensor rows fall by 4.3 mV per degree: 85 C gives 1.43 - 60 x 0.0043 =
// 1.172 V. A channel that cannot deliver reads 0 and counts one error.
struct InternalCase {
    const char* what;
    unsigned channel;
    bool tsvrefe;
    double celsius;
    std::uint32_t code;
    std::size_t errors;
};

class InternalChannels : public SequenceFixture, public ::testing::WithParamInterface<InternalCase> {};

TEST_P(InternalChannels, Code) {
    const auto& c = GetParam();
    chip.adc1.set_die_temperature(c.celsius);
    w(chip.adc1, kSqr3, c.channel);
    if (c.tsvrefe) w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kTsvrefe);
    // Waits out the sensor's start-up time; a sample taken sooner is reported, as the next test
    // shows.
    run_for(Adc::kSensorStartup);
    start();
    run_for(kConversion);
    EXPECT_EQ(r(chip.adc1, kDr), c.code) << c.what;
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), c.errors) << c.what;
    EXPECT_TRUE(channels.empty()) << "the board's inputs are not asked";
}

TEST_F(SequenceFixture, SensorSampledBeforeItsStartUpIsReported) {
    w(chip.adc1, kSqr3, Adc::kTemperatureChannel);
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kTsvrefe);
    // Starts at once after TSVREFE is set. The early sample is only reported, and the data is the
    // code of the 25 C row although no die temperature is set here.
    start();
    run_for(kConversion);
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), 1u);
    EXPECT_EQ(r(chip.adc1, kDr), 1775u) << "the settled value";
}

INSTANTIATE_TEST_SUITE_P(Table, InternalChannels,
                         ::testing::Values(InternalCase{"internal reference 1.20 V", 17, true, 25, 1489, 0},
                                           InternalCase{"temperature sensor at 25 C: 1.43 V", 16, true, 25, 1775, 0},
                                           InternalCase{"at 85 C: 1.172 V", 16, true, 85, 1455, 0},
                                           InternalCase{"at -40 C: 1.7095 V", 16, true, -40, 2122, 0},
                                           InternalCase{"sensor off without TSVREFE", 16, false, 25, 0, 1},
                                           InternalCase{"no channel 18", 18, true, 25, 0, 1}),
                         lumidrift::case_names::named_by(&InternalCase::what));

// The offset comes off the first result only: 400 - 600 = -200 is stored as 0xFF38. Left alignment
// shifts by three bits instead of four, which leaves the top bit for the sign: 300 x 8 = 2400.
struct InjectedCase {
    const char* what;
    std::uint32_t jofr1;
    bool left;
    std::uint32_t jdr1, jdr2;  // JSQ3 = channel 4, JSQ4 = channel 5
};

class InjectedSequence : public SequenceFixture, public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedSequence, ResultsLessTheirOffset) {
    const auto& c = GetParam();
    w(chip.adc1, kCr1, kJeocie);
    w(chip.adc1, kJsqr, (1u << 20) | (4u << 10) | (5u << 15));  // JL = 1: JSQ3, JSQ4
    w(chip.adc1, kJofr1, c.jofr1);
    const std::uint32_t cr2 = r(chip.adc1, kCr2) | kJswtrig | (c.left ? 1u << 11 : 0);
    w(chip.adc1, kCr2, cr2);
    w(chip.adc1, kCr2, cr2 | kJswstart);
    EXPECT_EQ(r(chip.adc1, kCr2) & kJswstart, 0u) << "JSWSTART clears when the sequence starts";
    // Only the first of the two conversions has ended here, so JEOC must still be clear.
    run_for(kConversion);
    EXPECT_EQ(r(chip.adc1, kSr) & kJeoc, 0u) << "JEOC marks the end of the sequence";
    run_for(kConversion);
    EXPECT_EQ(r(chip.adc1, kSr) & (kJeoc | (1u << 3)), kJeoc | (1u << 3)) << "JEOC and JSTRT";
    EXPECT_TRUE(irq.high(Adc::kIrq));
    EXPECT_EQ(channels, (std::vector<unsigned>{4, 5})) << c.what;
    EXPECT_EQ(r(chip.adc1, kJdr1), c.jdr1) << c.what;
    EXPECT_EQ(r(chip.adc1, kJdr1 + 4), c.jdr2) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, InjectedSequence,
                         ::testing::Values(InjectedCase{"no offset", 0, false, 400, 500},
                                           InjectedCase{"offset on the first", 100, false, 300, 500},
                                           InjectedCase{"negative result, sign extended", 600, false, 0xFF38, 500},
                                           InjectedCase{"left-aligned below the sign bit", 100, true, 300 * 8,
                                                        500 * 8}),
                         lumidrift::case_names::named_by(&InjectedCase::what));

TEST_F(SequenceFixture, InjectedSequenceInterruptsARegularConversion) {
    w(chip.adc1, kJsqr, 4u << 15);  // JL = 0: JSQ4
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kJswtrig);
    const Picoseconds t0 = start();
    // Half a conversion is 3250 ns, just before the regular sampling would end at 3375 ns.
    run_for(kConversion / 2);
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kJswstart);
    const Picoseconds injected = sched.now();
    // The injected conversion takes the first 6500 ns and the restarted regular one the next 6500
    // ns, so channel 1 is recorded 13 us after the request and not a picosecond earlier.
    run_to(injected + 2 * kConversion - 1);
    EXPECT_EQ(channels, (std::vector<unsigned>{4}));
    run_to(injected + 2 * kConversion);
    EXPECT_EQ(channels, (std::vector<unsigned>{4, 1})) << "the regular conversion starts again after it";
    // 3.25 us before the interruption plus 13 us after it make 16.25 us from t0. That is more than
    // two conversions, because the interrupted work is thrown away.
    EXPECT_GT(sched.now(), t0 + 2 * kConversion);
}

// JAUTO runs the injected sequence with no injected trigger set: the two regular ranks give
// channels 1 and 2, then JSQ4 gives 7.
TEST_F(SequenceFixture, AutoInjectionFollowsTheRegularSequence) {
    w(chip.adc1, kCr1, kJauto | kScan);
    w(chip.adc1, kSqr1, 1u << 20);
    w(chip.adc1, kJsqr, 7u << 15);
    start();
    run_for(3 * kConversion);
    EXPECT_EQ(channels, (std::vector<unsigned>{1, 2, 7}));
    EXPECT_EQ(r(chip.adc1, kSr) & (kEoc | kJeoc), kEoc | kJeoc);
}

// Channel 1 reads 100 on either path, and a result equal to a limit is still inside: HT 99 or LT
// 101 raises the flag, HT = LT = 100 does not.
struct WatchdogCase {
    const char* what;
    std::uint32_t cr1;  // AWDEN/JAWDEN, AWDSGL, AWDCH
    std::uint32_t ht, lt;
    bool injected;
    bool flag;
};

class AnalogWatchdog : public SequenceFixture, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(AnalogWatchdog, FlagAndInterrupt) {
    const auto& c = GetParam();
    w(chip.adc1, kCr1, c.cr1 | kAwdie);
    w(chip.adc1, kHtr, c.ht);
    w(chip.adc1, kLtr, c.lt);
    if (c.injected) {
        // JSQ4 = channel 1, the same channel as SQ1, so the injected rows compare the same value.
        w(chip.adc1, kJsqr, 1u << 15);
        w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kJswtrig);
        w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kJswstart);
    } else {
        start();
    }
    run_for(kConversion);
    EXPECT_EQ((r(chip.adc1, kSr) & kAwd) != 0, c.flag) << c.what;
    // AWDIE is the only interrupt enable set, so the line must equal the flag.
    EXPECT_EQ(irq.high(Adc::kIrq), c.flag) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnalogWatchdog,
    ::testing::Values(WatchdogCase{"above HT", kAwden, 99, 0, false, true},
                      WatchdogCase{"inside the window", kAwden, 100, 100, false, false},
                      WatchdogCase{"below LT", kAwden, 0xFFF, 101, false, true},
                      WatchdogCase{"disabled", 0, 99, 0, false, false},
                      WatchdogCase{"single channel: the guarded one", kAwden | kAwdsgl | 1, 99, 0, false, true},
                      WatchdogCase{"single channel: another one", kAwden | kAwdsgl | 2, 99, 0, false, false},
                      WatchdogCase{"injected needs JAWDEN", kAwden, 99, 0, true, false},
                      WatchdogCase{"injected with JAWDEN", kJawden, 99, 0, true, true}),
    lumidrift::case_names::named_by(&WatchdogCase::what));

struct TriggerCase {
    const char* what;
    bool injected;
    std::uint32_t select;     // EXTSEL or JEXTSEL
    unsigned timer;           // TIMn
    std::uint32_t cr2;        // of the timer (MMS)
    std::size_t conversions;  // ended in 50 us with the timer's period at 12.5 us
    std::size_t not_modelled;
};

class TimerTriggers : public SequenceFixture, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TimerTriggers, ConversionsPerTimerPeriod) {
    const auto& c = GetParam();
    Timer* const timers[] = {&chip.tim1, &chip.tim2, &chip.tim3, &chip.tim4};
    Timer& t = *timers[c.timer - 1];
    w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | 0x5u);  // TIM2 and TIM4 clocks
    w(t, 0x04, c.cr2);
    w(t, 0x2C, 99);      // ARR: 100 ticks at 8 MHz
    w(t, 0x18, 0x1010);  // CC1, CC2: active on match
    w(t, 0x1C, 0x1000);  // CC4: active on match
    w(t, 0x34, 50);      // CCR1
    w(t, 0x38, 50);      // CCR2
    w(t, 0x40, 50);      // CCR4
    w(chip.adc1, kJsqr, 1u << 15);
    const std::uint32_t cr2 = r(chip.adc1, kCr2) & ~(7u << 17);
    w(chip.adc1, kCr2, c.injected ? cr2 | (c.select << 12) | (1u << 15) : cr2 | (c.select << 17) | kExttrig);
    w(t, 0x00, 1);  // CEN
    run_for(50 * kPsPerUs);
    EXPECT_EQ(channels.size(), c.conversions) << c.what;
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), c.not_modelled) << c.what;
    w(chip.adc1, kCr2, cr2);  // the trigger off again
    run_for(kConversion);     // the one in progress ends
    channels.clear();
    run_for(50 * kPsPerUs);
    EXPECT_TRUE(channels.empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimerTriggers,
    ::testing::Values(TriggerCase{"TIM1_CC1: at 6.25, 18.75, 31.25 (43.75) us", false, 0, 1, 0, 3, 0},
                      TriggerCase{"TIM1_CC2", false, 1, 1, 0, 3, 0}, TriggerCase{"TIM2_CC2", false, 3, 2, 0, 3, 0},
                      TriggerCase{"TIM3_TRGO on update: at 12.5, 25, 37.5 (50) us", false, 4, 3, 2u << 4, 3, 0},
                      TriggerCase{"TIM4_CC4", false, 5, 4, 0, 3, 0},
                      TriggerCase{"TIM3_TRGO follows MMS: reset (UG only)", false, 4, 3, 0, 0, 0},
                      TriggerCase{"TIM1_TRGO (injected) on update", true, 0, 1, 2u << 4, 3, 0},
                      TriggerCase{"TIM1_CC4 (injected)", true, 1, 1, 0, 3, 0},
                      TriggerCase{"TIM2_TRGO (injected) on update", true, 2, 2, 2u << 4, 3, 0},
                      TriggerCase{"TIM2_CC1 (injected)", true, 3, 2, 0, 3, 0},
                      TriggerCase{"TIM3_CC4 (injected)", true, 4, 3, 0, 3, 0},
                      TriggerCase{"TIM4_TRGO (injected) on OC1REF: its one rise", true, 5, 4, 4u << 4, 1, 0},
                      TriggerCase{"TIM4_TRGO (injected) follows MMS: enable, once", true, 5, 4, 1u << 4, 1, 0}),
    lumidrift::case_names::named_by(&TriggerCase::what));

// EXTSEL/JEXTSEL 110 take EXTI line 11 (regular) or 15 (injected): an edge the line detects starts
// the group, whatever IMR says.
struct ExtiTriggerCase {
    const char* name;
    bool injected;
    unsigned line;  // the pin of port A raised, and the line armed
    std::size_t conversions;
};

class ExtiTriggers : public SequenceFixture, public ::testing::WithParamInterface<ExtiTriggerCase> {};

TEST_P(ExtiTriggers, AnEdgeOnTheLineStartsTheGroup) {
    const auto& c = GetParam();
    constexpr unsigned kExtiSelect = 6;
    constexpr std::uint32_t kRtsr = 0x08, kSwier = 0x10, kPr = 0x14;
    w(chip.adc1, kJsqr, 1u << 15);
    const std::uint32_t cr2 = r(chip.adc1, kCr2) & ~(7u << 17);
    w(chip.adc1, kCr2, c.injected ? cr2 | (kExtiSelect << 12) | (1u << 15) : cr2 | (kExtiSelect << 17) | kExttrig);
    w(chip.exti, kRtsr, 1u << c.line);
    w(chip.afio, 0x04, 4u << 24);  // SWJ_CFG: PA15 is no debug pin
    chip.port('A').set_input(c.line, true);
    run_for(2 * kConversion);
    EXPECT_EQ(channels.size(), c.conversions);
    EXPECT_EQ(r(chip.adc1, kSr) & (kEoc | kJeoc), c.conversions ? (c.injected ? kJeoc : kEoc) : 0u);
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), 0u);
    channels.clear();
    w(chip.exti, kPr, 1u << c.line);
    w(chip.exti, kSwier, 1u << c.line);  // the software trigger of the line, too
    run_for(2 * kConversion);
    EXPECT_EQ(channels.size(), c.conversions);
}

INSTANTIATE_TEST_SUITE_P(Adc, ExtiTriggers,
                         ::testing::Values(ExtiTriggerCase{"RegularFromLine11", false, 11, 1},
                                           ExtiTriggerCase{"InjectedFromLine15", true, 15, 1},
                                           ExtiTriggerCase{"RegularNotFromLine15", false, 15, 0},
                                           ExtiTriggerCase{"InjectedNotFromLine11", true, 11, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumidrift::sim::test
