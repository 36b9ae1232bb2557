// Converter power-up, start rules, conversion timing, data register and the faults.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr2 = 0x10, kSqr3 = 0x34, kDr = 0x4C;
constexpr std::uint32_t kAdon = 1u << 0, kSwtrig = (7u << 17) | (1u << 20), kSwstart = 1u << 22;
constexpr std::uint32_t kEoc = 1u << 1, kStrt = 1u << 4;

// ADC1 as the firmware configures it: 13.5-cycle sampling of channel 0 at 4 MHz, software trigger.
struct AdcFixture : ChipFixture {
    std::vector<Picoseconds> sampled_at;
    std::uint16_t level = 1234;

    void SetUp() override {
        enable_all_clocks();
        chip.adc1.set_analog_input([this](unsigned ch, Picoseconds t) -> std::uint16_t {
            sampled_at.push_back(t);
            return ch == 0 ? level : 0;
        });
        w(chip.adc1, kCr2, 7u << 17);
        w(chip.adc1, kSmpr2, 2u);
        w(chip.adc1, kSqr3, 0);
    }
    void power_up() {
        w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kAdon);
        run_for(Adc::kStabilisation);
    }
    Picoseconds start() {
        w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kSwtrig | kSwstart);
        return sched.now();
    }
};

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
                                           SampleTimeCase{3, 10'250 * kPsPerNs}, SampleTimeCase{7, 63 * kPsPerUs}));

TEST_F(AdcFixture, EachStartGivesExactlyOneConversion) {
    power_up();
    start();
    run_for(10 * kPsPerUs);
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
        StartCase{"SWSTART with another EXTSEL", kAdon | (1u << 20), kAdon | (1u << 20) | kSwstart, false}));

TEST_F(AdcFixture, WakingWriteDoesNotConvert) {
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kAdon);
    EXPECT_EQ(r(chip.adc1, kCr2) & kAdon, kAdon) << "ADON reads back at once";
    run_for(100 * kPsPerUs);
    EXPECT_TRUE(sampled_at.empty());
    EXPECT_TRUE(chip.adc1.powered(sched.now()));
}

TEST_F(AdcFixture, StartBeforeStabilisationWaitsAndIsReported) {
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kAdon);
    const Picoseconds woke = sched.now();
    start();
    run_for(20 * kPsPerUs);
    ASSERT_EQ(sampled_at.size(), 1u);
    EXPECT_EQ(sampled_at[0], woke + Adc::kStabilisation + 3'375 * kPsPerNs);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

TEST_F(AdcFixture, LeftAlignmentAndClampedInput) {
    power_up();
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
    w(chip.adc1, kCr1, 1u << 5);  // EOCIE
    EXPECT_TRUE(irq.high(Adc::kIrq));
    r(chip.adc1, kDr);
    EXPECT_FALSE(irq.high(Adc::kIrq));
}

}  // namespace
}  // namespace lumidrift::sim::test
