// Timers linked to each other and to pins: one timer's TRGO clocking, starting, gating or
// resetting another through the internal trigger inputs, and input capture from pin levels,
// PWM input mode included.
#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kCcmr1 = 0x18, kCcer = 0x20,
                        kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34, kCcr2 = 0x38, kBdtr = 0x44;
constexpr std::uint32_t kCen = 1, kUif = 1u << 0, kCc1if = 1u << 1, kCc2if = 1u << 2, kTif = 1u << 6, kCc1of = 1u << 9;
constexpr std::uint32_t kMmsEnable = 1u << 4, kMmsUpdate = 2u << 4, kMmsOc1Ref = 4u << 4;
constexpr std::uint32_t kSmsReset = 4, kSmsGated = 5, kSmsTrigger = 6, kSmsExternal = 7;
constexpr std::uint32_t kTsTi2 = 6u << 4;
constexpr std::uint32_t ts(unsigned itr) { return itr << 4; }  // SMCR.TS = ITRn
constexpr Picoseconds kTick = 125 * kPsPerNs;                  // 8 MHz timer clocks after configure_clocks()

struct TimerLinks : ChipFixture {
    void SetUp() override {
        enable_all_clocks();
        configure_clocks();
        w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | 0x7u);  // TIM2-TIM4
    }
    Timer& tim(unsigned n) {
        Timer* const t[] = {&chip.tim1, &chip.tim2, &chip.tim3, &chip.tim4};
        return *t[n - 1];
    }
    void expect_no_diagnostics() { EXPECT_TRUE(diag.empty()) << diag.entries().front().message; }
};

// Every link of the internal trigger table: the slave counts the master's update events.
struct ChainCase {
    const char* name;
    unsigned master, slave, itr;
};

class Chains : public TimerLinks, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(Chains, SlaveInExternalClockModeCountsTheMastersUpdates) {
    const ChainCase& c = GetParam();
    Timer &m = tim(c.master), &s = tim(c.slave);
    w(m, kCr2, kMmsUpdate);
    w(m, kArr, 99);  // an update every 12.5 us
    w(s, kSmcr, ts(c.itr) | kSmsExternal);
    w(s, kArr, 6);
    w(s, kDier, 1);  // UIE
    w(s, kCr1, kCen);
    w(m, kCr1, kCen);
    run_for(10 * 100 * kTick + kTick / 2);
    EXPECT_EQ(r(s, kCnt), 10u - 7u) << "ten updates: a wrap at the seventh";
    EXPECT_EQ(r(s, kSr) & (kUif | kTif), kUif | kTif);
    EXPECT_TRUE(irq.high(s.instance().irq_up));
    // The prescaler divides the external clock as it does the internal one.
    w(s, kPsc, 1);
    w(s, 0x14, 1);  // UG: PSC in force, the counter from 0
    run_for(6 * 100 * kTick);
    EXPECT_EQ(r(s, kCnt), 3u);
    expect_no_diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Table, Chains,
                         ::testing::Values(ChainCase{"Tim2ToTim3", 2, 3, 1}, ChainCase{"Tim1ToTim2", 1, 2, 0},
                                           ChainCase{"Tim4ToTim3", 4, 3, 3}, ChainCase{"Tim3ToTim4", 3, 4, 2},
                                           ChainCase{"Tim2ToTim1", 2, 1, 1}, ChainCase{"Tim4ToTim1", 4, 1, 3}),
                         lumidrift::case_names::named_by(&ChainCase::name));

TEST_F(TimerLinks, TriggerModeStartsTheSlaveWithTheMaster) {
    w(chip.tim2, kCr2, kMmsEnable);
    w(chip.tim3, kSmcr, ts(1) | kSmsTrigger);
    run_for(10 * kTick);
    EXPECT_EQ(r(chip.tim3, kCr1) & kCen, 0u);
    w(chip.tim2, kCr1, kCen);
    run_for(400 * kTick);
    EXPECT_EQ(r(chip.tim3, kCr1) & kCen, kCen) << "the trigger set CEN";
    EXPECT_EQ(r(chip.tim3, kCnt), 400u);
    EXPECT_EQ(r(chip.tim3, kSr) & kTif, kTif);
    expect_no_diagnostics();
}

TEST_F(TimerLinks, GatedModeCountsWhileTheMastersLevelIsHigh) {
    // TIM2's OC1REF high for 25 of every 100 ticks gates TIM3.
    w(chip.tim2, kCr2, kMmsOc1Ref);
    w(chip.tim2, kArr, 99);
    w(chip.tim2, kCcmr1, 0x0060);  // PWM mode 1
    w(chip.tim2, kCcr1, 25);
    w(chip.tim3, kSmcr, ts(1) | kSmsGated);
    w(chip.tim3, kCr1, kCen);
    run_for(10 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 10u) << "OC1REF is high while TIM2 stands at 0, below CCR1";
    w(chip.tim2, kCr1, kCen);
    run_for(10 * 100 * kTick + 50 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 10u + 11u * 25u);
    EXPECT_EQ(r(chip.tim3, kSr) & kTif, kTif);

    // On the counter enable instead: TIM3 counts while TIM2 runs.
    w(chip.tim2, kCr1, 0);
    w(chip.tim2, kCr2, kMmsEnable);
    w(chip.tim3, kCnt, 0);
    run_for(100 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 0u);
    w(chip.tim2, kCr1, kCen);
    run_for(300 * kTick);
    w(chip.tim2, kCr1, 0);
    run_for(100 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 300u);
    expect_no_diagnostics();
}

TEST_F(TimerLinks, ResetModeRestartsTheSlaveAtEachMasterUpdate) {
    w(chip.tim2, kCr2, kMmsUpdate);
    w(chip.tim2, kArr, 99);
    w(chip.tim3, kSmcr, ts(1) | kSmsReset);
    w(chip.tim3, kCr1, kCen);
    w(chip.tim2, kCr1, kCen);
    run_for(3 * 100 * kTick + 30 * kTick);
    EXPECT_EQ(r(chip.tim3, kCnt), 30u);
    EXPECT_EQ(r(chip.tim3, kSr) & (kUif | kTif), kUif | kTif) << "the reset is an update event";
    w(chip.tim3, kSr, 0);
    w(chip.tim3, kCr1, kCen | (1u << 2));  // URS: the reset sets no UIF
    run_for(100 * kTick);
    EXPECT_EQ(r(chip.tim3, kSr) & (kUif | kTif), kTif);
    expect_no_diagnostics();
}

// PWM input mode: TIM1's CH1N on PA7 (partial remap) is TIM3's CH2 input. TI2's rising edge
// captures the period into CCR2 and resets the counter, its falling edge the high time into CCR1.
TEST_F(TimerLinks, PwmInputMeasuresAnotherTimersOutputAtThePin) {
    w(chip.afio, 0x04, 1u << 6);  // TIM1_REMAP = 01
    GpioPort& a = chip.port('A');
    w(a, 0x00, (r(a, 0x00) & ~0xF000'0000u) | 0xB000'0000u);  // PA7: alternate push-pull
    Timer& t1 = chip.tim1;
    w(t1, kArr, 799);
    w(t1, kCcmr1, 0x0060);  // PWM mode 1
    w(t1, kCcr1, 200);
    w(t1, kCcer, 1u << 2);   // CC1NE
    w(t1, kBdtr, 1u << 15);  // MOE

    Timer& t3 = chip.tim3;
    w(t3, kCcmr1, 0x0102);  // CC1S = 10 (TI2), CC2S = 01 (TI2)
    w(t3, kCcer, 0x0013);   // CC1E, CC1P (falling), CC2E (rising)
    w(t3, kSmcr, kTsTi2 | kSmsReset);
    w(t3, kCr1, kCen);
    w(t1, kCr1, kCen);
    run_for(3 * 800 * kTick + 100 * kTick);
    EXPECT_EQ(r(t3, kCcr2), 800u) << "the period in ticks";
    EXPECT_EQ(r(t3, kCcr1), 200u) << "the high time";
    EXPECT_EQ(r(t3, kCnt), 100u) << "reset at the last rising edge";
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_NE(diag.entries().front().message.find("TIM1_REMAP = 01"), std::string::npos) << "the break input only";
}

// External clock mode 1 on a pin: TIM4 counts the edges a board drives on PB6 (TI1) or PB7 (TI2).
struct PinClockCase {
    const char* name;
    std::uint32_t smcr;
    std::uint32_t ccer;  // CCxP picks the edge of TI1FP1 and TI2FP2
    unsigned pin;
    std::uint32_t count;  // after three rises and two falls
};

class PinClocks : public TimerLinks, public ::testing::WithParamInterface<PinClockCase> {};

TEST_P(PinClocks, CounterTicksAtTheSelectedEdges) {
    const PinClockCase& c = GetParam();
    Timer& t = chip.tim4;
    GpioPort& b = chip.port('B');
    b.set_input(c.pin, false);
    w(t, kCcer, c.ccer);
    w(t, kSmcr, c.smcr | kSmsExternal);
    w(t, kCr1, kCen);
    for (int i = 0; i < 5; ++i) {
        run_for(1000 * kTick);
        b.set_input(c.pin, i % 2 == 0);
    }
    run_for(1000 * kTick);
    EXPECT_EQ(r(t, kCnt), c.count);
    expect_no_diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Table, PinClocks,
                         ::testing::Values(PinClockCase{"BothEdgesOfTi1", 4u << 4, 0, 6, 5},
                                           PinClockCase{"RisingEdgesOfTi1", 5u << 4, 0, 6, 3},
                                           PinClockCase{"FallingEdgesOfTi1", 5u << 4, 1u << 1, 6, 2},
                                           PinClockCase{"FallingEdgesOfTi2", kTsTi2, 1u << 5, 7, 2},
                                           PinClockCase{"Ti2NotTi1", kTsTi2, 0, 6, 0}),
                         lumidrift::case_names::named_by(&PinClockCase::name));

// A channel on TRC captures the counter at each edge of the trigger input, here TIM2's updates.
TEST_F(TimerLinks, ChannelOnTrcCapturesAtTheMastersTrigger) {
    w(chip.tim2, kCr2, kMmsUpdate);
    w(chip.tim2, kArr, 99);
    w(chip.tim3, kSmcr, ts(1));    // slave mode off: TRC still follows TS
    w(chip.tim3, kCcmr1, 0x0003);  // CC1S = TRC
    w(chip.tim3, kCcer, 1);
    w(chip.tim3, kCr1, kCen);
    run_for(30 * kTick);
    w(chip.tim2, kCr1, kCen);
    run_for(2 * 100 * kTick + 10 * kTick);
    EXPECT_EQ(r(chip.tim3, kCcr1), 30u + 200u);
    EXPECT_EQ(r(chip.tim3, kSr) & kCc1of, kCc1of) << "two captures, none read between";
    expect_no_diagnostics();
}

// Edges a board drives on PB6 (TIM4_CH1), in ticks of TIM4's counter from 0.
struct CaptureCase {
    const char* name;
    unsigned channel;    // the channel read
    std::uint32_t ccmr;  // CCMR1
    std::uint32_t ccer;
    std::vector<std::uint32_t> captured;  // values read at each look
};

class Captures : public TimerLinks, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Captures, ValuesReadFromTheCaptureRegister) {
    const CaptureCase& c = GetParam();
    Timer& t = chip.tim4;
    GpioPort& b = chip.port('B');
    b.set_input(6, false);
    w(t, kCcmr1, c.ccmr);
    w(t, kCcer, c.ccer);
    const Picoseconds t0 = sched.now();
    w(t, kCr1, kCen);
    const std::uint32_t ccr = kCcr1 + 4 * (c.channel - 1), flag = 1u << c.channel;
    // Rises at 100, 300 (a pulse of 10 ticks), 500; a look after each pulse.
    const std::vector<std::pair<std::uint32_t, bool>> edges = {{100, true},  {150, false}, {300, true},
                                                               {310, false}, {500, true},  {600, false}};
    const std::vector<std::uint32_t> looks = {200, 400, 700};
    std::vector<std::uint32_t> got;
    std::size_t e = 0;
    for (std::uint32_t look : looks) {
        for (; e < edges.size() && edges[e].first < look; ++e) {
            run_to(t0 + edges[e].first * kTick);
            b.set_input(6, edges[e].second);
        }
        run_to(t0 + look * kTick);
        if (r(t, kSr) & flag) got.push_back(r(t, ccr));
        EXPECT_EQ(r(t, kSr) & flag, 0u) << "reading the value clears the flag";
    }
    EXPECT_EQ(got, c.captured);
    expect_no_diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Captures,
    ::testing::Values(CaptureCase{"RisingEdges", 1, 0x0001, 0x0001, {100, 300, 500}},
                      CaptureCase{"FallingEdges", 1, 0x0001, 0x0003, {150, 310, 600}},
                      CaptureCase{"EverySecondEdge", 1, 0x0005, 0x0001, {300}},  // IC1PSC = /2
                      CaptureCase{"EveryFourthEdge", 1, 0x0009, 0x0001, {}},
                      // IC1F = 0101: 8 samples at f_DTS / 2, 16 ticks; the 10-tick pulse is dropped.
                      CaptureCase{"FilterDelaysAndDropsShortPulses", 1, 0x0051, 0x0001, {116, 516}},
                      CaptureCase{"FilterOfTwoSamplesPassesThePulse", 1, 0x0011, 0x0001, {102, 302, 502}},
                      CaptureCase{"ChannelTwoOnTi1", 2, 0x0200, 0x0030, {150, 310, 600}},
                      CaptureCase{"CaptureDisabled", 1, 0x0001, 0x0000, {}},
                      CaptureCase{"ChannelTwoOnItsOwnPin", 2, 0x0100, 0x0010, {}}),
    lumidrift::case_names::named_by(&CaptureCase::name));

TEST_F(TimerLinks, ACaptureOverAnUnreadOneSetsTheOvercaptureFlag) {
    Timer& t = chip.tim4;
    GpioPort& b = chip.port('B');
    w(t, kCcmr1, 0x0001);
    w(t, kCcer, 0x0001);
    w(t, kDier, 1u << 1);  // CC1IE
    w(t, kCr1, kCen);
    for (int i = 0; i < 2; ++i) {
        run_for(50 * kTick);
        b.set_input(6, true);
        run_for(50 * kTick);
        b.set_input(6, false);
    }
    EXPECT_EQ(r(t, kSr) & (kCc1if | kCc1of), kCc1if | kCc1of);
    EXPECT_TRUE(irq.high(Timer::kTim4Irq));
    EXPECT_EQ(r(t, kCcr1), 150u);
    EXPECT_EQ(r(t, kSr) & (kCc1if | kCc1of), kCc1of) << "the read clears CC1IF only";
    EXPECT_FALSE(irq.high(Timer::kTim4Irq));
    w(t, kSr, ~kCc1of);
    EXPECT_EQ(r(t, kSr) & kCc1of, 0u);
    w(t, kCcr1, 7);
    EXPECT_EQ(r(t, kCcr1), 150u) << "read-only while the channel captures";
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
    EXPECT_EQ(r(t, kSr) & kCc2if, 0u);
}

struct ConfigCase {
    const char* name;
    std::uint32_t smcr;
    std::uint32_t ccmr1, ccer_first;  // CCER written before CCMR1
    Diagnostic::Kind kind;
    const char* text;
};

class SlaveConfigs : public TimerLinks, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(SlaveConfigs, ReportedWhereSimulatorOrChipDiffers) {
    const ConfigCase& c = GetParam();
    w(chip.tim2, kCcer, c.ccer_first);
    w(chip.tim2, kCcmr1, c.ccmr1);
    w(chip.tim2, kSmcr, c.smcr);
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_EQ(diag.entries().front().kind, c.kind);
    EXPECT_NE(diag.entries().front().message.find(c.text), std::string::npos) << diag.entries().front().message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlaveConfigs,
    ::testing::Values(
        ConfigCase{"EncoderMode", 3, 0, 0, Diagnostic::Kind::NotModelled, "encoder mode"},
        ConfigCase{"ExternalTriggerInput", 0x70 | kSmsReset, 0, 0, Diagnostic::Kind::NotModelled, "ETRF"},
        ConfigCase{"TimerTheChipHasNot", ts(1) | kSmsReset, 0, 0, Diagnostic::Kind::FirmwareError, "TIM5 or TIM8"},
        ConfigCase{"GatedOnPulses", ts(2) | kSmsGated, 0, 0, Diagnostic::Kind::NotModelled, "keeps the gate closed"},
        ConfigCase{"SelectionWhileEnabled", 0, 0x0001, 0x0001, Diagnostic::Kind::FirmwareError, "clear CC1E first"},
        ConfigCase{"FastEnableOfAnOutput", 0, 0x0004, 0, Diagnostic::Kind::NotModelled, "OC1FE"}),
    lumidrift::case_names::named_by(&ConfigCase::name));

}  // namespace
}  // namespace lumidrift::sim::test
