// ADC2 beside ADC1: its own conversions, the interrupt they share, the triggers they share, and the
// dual modes in which ADC1's triggers start ADC2.
#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr2 = 0x10, kDr = 0x4C;
constexpr std::uint32_t kAdon = 1u << 0, kEoc = 1u << 1, kJeoc = 1u << 2, kEocie = 1u << 5;
constexpr std::uint32_t kSwtrig = (7u << 17) | (1u << 20), kSwstart = 1u << 22;
constexpr std::uint32_t kJswtrig = (7u << 12) | (1u << 15), kJswstart = 1u << 21;
constexpr std::uint32_t kApb2enr = 0x18, kAdc2en = 1u << 10;
constexpr Picoseconds kConversion = 6'500 * kPsPerNs;  // 13.5 + 12.5 cycles at 4 MHz

std::uint32_t dualmod(std::uint32_t m) { return m << 16; }

struct DualFixture : ChipFixture {
    std::array<unsigned, 2> conversions{};

    void SetUp() override {
        enable_all_clocks();
        w(chip.rcc, kApb2enr, r(chip.rcc, kApb2enr) | kAdc2en);
        for (unsigned n = 0; n < 2; ++n) {
            adc(n).set_analog_input([this, n](unsigned ch, Picoseconds) -> std::uint16_t {
                ++conversions[n];
                return static_cast<std::uint16_t>(100 * (n + 1) + ch);
            });
            w(adc(n), kSmpr2, 2u);
            w(adc(n), kCr2, kAdon | kSwtrig | kJswtrig);
        }
        run_for(Adc::kStabilisation);
    }
    Adc& adc(unsigned n) { return n == 0 ? chip.adc1 : chip.adc2; }
    void trigger(bool injected) {
        w(chip.adc1, kCr2, r(chip.adc1, kCr2) | (injected ? kJswstart : kSwstart));
        run_for(2 * kConversion);
    }
};

TEST_F(DualFixture, Adc2ConvertsOnItsOwnAndSharesTheInterrupt) {
    w(chip.adc2, kCr1, kEocie);
    w(chip.adc1, kCr1, kEocie);
    w(chip.adc2, kCr2, r(chip.adc2, kCr2) | kSwstart);
    run_for(2 * kConversion);
    EXPECT_EQ(conversions, (std::array<unsigned, 2>{0, 1}));
    EXPECT_EQ(r(chip.adc2, kSr) & kEoc, kEoc);
    EXPECT_TRUE(irq.high(Adc::kIrq));
    w(chip.adc1, kCr2, r(chip.adc1, kCr2) | kSwstart);
    run_for(2 * kConversion);
    EXPECT_EQ(r(chip.adc2, kDr), 200u);
    EXPECT_TRUE(irq.high(Adc::kIrq)) << "ADC1's EOC still holds the line";
    EXPECT_EQ(r(chip.adc1, kDr), 100u) << "no dual mode: ADC1's DR has no ADC2 data";
    EXPECT_FALSE(irq.high(Adc::kIrq));
    EXPECT_TRUE(diag.empty()) << diag.entries().front().message;
}

// Both ADCs on TIM3's TRGO (update every 12.5 us): each converts at each trigger.
TEST_F(DualFixture, BothTakeTheSameTimerTrigger) {
    for (unsigned n = 0; n < 2; ++n) w(adc(n), kCr2, kAdon | (4u << 17) | (1u << 20));  // EXTSEL = TIM3_TRGO
    w(chip.tim3, 0x04, 2u << 4);                                                        // MMS = update
    w(chip.tim3, 0x2C, 99);
    w(chip.tim3, 0x00, 1);
    run_for(50 * kPsPerUs);
    EXPECT_EQ(conversions, (std::array<unsigned, 2>{3, 3}));
    w(chip.adc2, kCr2, kAdon);  // ADC2's trigger off: ADC1 keeps its own
    run_for(50 * kPsPerUs);
    EXPECT_EQ(conversions, (std::array<unsigned, 2>{7, 4})) << "ADC2 ends the conversion the 50 us trigger began";
}

struct DualCase {
    const char* name;
    std::uint32_t mode;  // DUALMOD
    bool injected;       // the group ADC1's software trigger starts
    unsigned triggers;
    std::array<unsigned, 2> conversions;  // of ADC1 and ADC2
};

class DualModes : public DualFixture, public ::testing::WithParamInterface<DualCase> {};

TEST_P(DualModes, Adc1sTriggersStartAdc2) {
    const DualCase& c = GetParam();
    w(chip.adc1, kCr1, dualmod(c.mode));
    for (unsigned i = 0; i < c.triggers; ++i) trigger(c.injected);
    EXPECT_EQ(conversions, c.conversions);
    const std::uint32_t flag = c.injected ? kJeoc : kEoc;
    for (unsigned n = 0; n < 2; ++n) EXPECT_EQ(r(adc(n), kSr) & flag, c.conversions[n] ? flag : 0u) << "ADC" << n + 1;
    EXPECT_TRUE(diag.empty()) << diag.entries().front().message;
}

INSTANTIATE_TEST_SUITE_P(Table, DualModes,
                         ::testing::Values(DualCase{"Independent", 0, false, 1, {1, 0}},
                                           DualCase{"RegularSimultaneous", 6, false, 1, {1, 1}},
                                           DualCase{"RegularSimultaneousNotInjected", 6, true, 1, {1, 0}},
                                           DualCase{"InjectedSimultaneous", 5, true, 1, {1, 1}},
                                           DualCase{"InjectedSimultaneousNotRegular", 5, false, 1, {1, 0}},
                                           DualCase{"CombinedRegular", 1, false, 1, {1, 1}},
                                           DualCase{"CombinedInjected", 1, true, 1, {1, 1}},
                                           DualCase{"AlternateTrigger", 9, true, 3, {2, 1}},
                                           DualCase{"AlternateTriggerNotRegular", 9, false, 1, {1, 0}},
                                           DualCase{"RegularSimultaneousAndAlternate", 2, true, 4, {2, 2}},
                                           DualCase{"RegularSimultaneousAndAlternateRegular", 2, false, 1, {1, 1}}),
                         lumidrift::case_names::named_by(&DualCase::name));

TEST_F(DualFixture, DualModeDataRegisterCarriesAdc2sResultAbove) {
    w(chip.adc1, kCr1, dualmod(6));
    trigger(false);
    EXPECT_EQ(r(chip.adc1, kDr), (200u << 16) | 100u);
    EXPECT_EQ(r(chip.adc2, kDr), 200u);
}

struct DualConfigCase {
    const char* name;
    unsigned adc;  // 0: ADC1, 1: ADC2
    std::uint32_t mode;
    Diagnostic::Kind kind;
};

class DualConfigs : public DualFixture, public ::testing::WithParamInterface<DualConfigCase> {};

TEST_P(DualConfigs, AreReported) {
    const DualConfigCase& c = GetParam();
    w(adc(c.adc), kCr1, dualmod(c.mode));
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_EQ(diag.entries().front().kind, c.kind);
    EXPECT_NE(diag.entries().front().message.find("DUALMOD"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, DualConfigs,
                         ::testing::Values(DualConfigCase{"ReservedInAdc2", 1, 6, Diagnostic::Kind::FirmwareError},
                                           DualConfigCase{"ReservedValue", 0, 10, Diagnostic::Kind::FirmwareError},
                                           DualConfigCase{"FastInterleaved", 0, 7, Diagnostic::Kind::NotModelled},
                                           DualConfigCase{"SlowInterleavedWithInjected", 0, 4,
                                                          Diagnostic::Kind::NotModelled}),
                         lumidrift::case_names::named_by(&DualConfigCase::name));

}  // namespace
}  // namespace lumidrift::sim::test
