// TIM2 and TIM4, the general-purpose timers besides TIM3: their interrupts, clock gates and pins
// (default and remapped), and the pin TIM2 CH3 shares with USART2's transmitter.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20,
                        kArr = 0x2C, kCcr1 = 0x34;
constexpr std::uint32_t kApb1enr = 0x1C, kTim2en = 1u << 0, kTim4en = 1u << 2;
constexpr std::uint32_t kAfioMapr = 0x04;
constexpr Picoseconds kTick = 125 * kPsPerNs;  // 8 MHz timer clock after configure_clocks()

struct GeneralTimers : ChipFixture {
    void SetUp() override {
        enable_all_clocks();
        configure_clocks();
        w(chip.rcc, kApb1enr, r(chip.rcc, kApb1enr) | kTim2en | kTim4en);
    }
    Timer& timer(unsigned n) { return n == 2 ? chip.tim2 : chip.tim4; }
    // PWM mode 1 on all four channels, ARR 255, each CCR 100, counting from now.
    Picoseconds start_pwm(Timer& t) {
        w(t, kArr, 255);
        w(t, kCcmr1, 0x6868);
        w(t, kCcmr2, 0x6868);
        for (unsigned ch = 0; ch < 4; ++ch) w(t, kCcr1 + 4 * ch, 100);
        w(t, kCcer, 0x1111);
        w(t, kEgr, 1);
        const Picoseconds t0 = sched.now();
        w(t, kCr1, 1);
        return t0;
    }
    void alternate_push_pull(char port, unsigned pin) {
        GpioPort& p = chip.port(port);
        const std::uint32_t cr = pin < 8 ? 0x00 : 0x04;
        w(p, cr, (r(p, cr) & ~(0xFu << 4 * (pin % 8))) | (0xAu << 4 * (pin % 8)));
    }
};

TEST_F(GeneralTimers, EachHasItsOwnUpdateInterruptAndClockGate) {
    for (unsigned n : {2u, 4u}) {
        Timer& t = timer(n);
        const unsigned irq_no = n == 2 ? Timer::kTim2Irq : Timer::kTim4Irq;
        w(t, kArr, 9);
        w(t, kDier, 1);
        w(t, kCr1, 1);
        run_for(10 * kTick);
        EXPECT_TRUE(irq.high(irq_no)) << "TIM" << n;
        EXPECT_EQ(r(t, kSr) & 1u, 1u) << "TIM" << n;
        w(t, kSr, 0);
        EXPECT_FALSE(irq.high(irq_no)) << "TIM" << n;
        w(t, kCr1, 0);
    }
    EXPECT_FALSE(irq.high(Timer::kTim3Irq));
    w(chip.rcc, kApb1enr, r(chip.rcc, kApb1enr) & ~kTim2en);
    EXPECT_EQ(r(chip.tim2, kArr), 0u) << "a block whose clock is off reads 0";
    EXPECT_TRUE(diag.empty()) << diag.entries().front().message;
}

struct PinCase {
    const char* what;
    unsigned timer;
    std::uint32_t mapr;
    unsigned channel;
    char port;
    unsigned pin;
};

class GeneralTimerPins : public GeneralTimers, public ::testing::WithParamInterface<PinCase> {};

TEST_P(GeneralTimerPins, AlternateFunctionPinCarriesTheChannel) {
    const auto& c = GetParam();
    w(chip.afio, kAfioMapr, c.mapr);
    alternate_push_pull(c.port, c.pin);
    const Picoseconds t0 = start_pwm(timer(c.timer));
    run_to(t0 + 256 * kTick + 10 * kTick);
    GpioPort& port = chip.port(c.port);
    EXPECT_TRUE(port.driven_by_peripheral(c.pin)) << c.what;
    EXPECT_TRUE(port.level(c.pin)) << c.what;
    EXPECT_EQ(port.next_change(c.pin, sched.now()), t0 + 256 * kTick + 100 * kTick) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, GeneralTimerPins,
                         ::testing::Values(PinCase{"TIM2 CH1 on PA0", 2, 0, 1, 'A', 0},
                                           PinCase{"TIM2 CH2 on PA1", 2, 0, 2, 'A', 1},
                                           PinCase{"TIM2 CH4 on PA3", 2, 0, 4, 'A', 3},
                                           PinCase{"TIM2 remap 10: CH3 on PB10", 2, 2u << 8, 3, 'B', 10},
                                           PinCase{"TIM2 remap 10: CH4 on PB11", 2, 2u << 8, 4, 'B', 11},
                                           PinCase{"TIM4 CH1 on PB6", 4, 0, 1, 'B', 6},
                                           PinCase{"TIM4 CH4 on PB9", 4, 0, 4, 'B', 9}),
                         [](const auto& info) {
                             std::string s = info.param.what;
                             for (char& ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// USART2's enabled transmitter holds its idle line high; with TIM2 CH3 on the same pin the ORed
// level stays high, and both at once are reported.
TEST_F(GeneralTimers, Tim2Ch3SharesPa2WithTheUsart2Transmitter) {
    alternate_push_pull('A', 2);
    w(chip.usart2, 0x08, 0x23);    // BRR
    w(chip.usart2, 0x0C, 0x2008);  // UE, TE
    const Picoseconds t0 = start_pwm(chip.tim2);
    run_to(t0 + 256 * kTick + 200 * kTick);  // TIM2 CH3 low here
    EXPECT_FALSE(chip.tim2.output_level(3, sched.now()));
    EXPECT_TRUE(chip.port('A').level(2));
    EXPECT_FALSE(chip.port('A').next_change(2, sched.now())) << "a line held high does not change";
    ASSERT_FALSE(diag.empty());
    EXPECT_EQ(diag.entries().back().block, "AFIO");
    EXPECT_NE(diag.entries().back().message.find("TIM2_CH3 and USART2_TX"), std::string::npos)
        << diag.entries().back().message;
}

TEST_F(GeneralTimers, Tim4RemapToPortDIsAFirmwareError) {
    w(chip.afio, kAfioMapr, 1u << 12);
    ASSERT_FALSE(diag.empty());
    EXPECT_EQ(diag.entries().back().kind, Diagnostic::Kind::FirmwareError);
    EXPECT_NE(diag.entries().back().message.find("PD12-PD15"), std::string::npos);
    alternate_push_pull('B', 6);
    start_pwm(chip.tim4);
    EXPECT_FALSE(chip.port('B').driven_by_peripheral(6)) << "the channels left PB6-PB9";
}

}  // namespace
}  // namespace lumidrift::sim::test
