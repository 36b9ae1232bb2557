// Transmitter frames on the TX line, the capture, the receiver flags and the interrupt line; the
// three USARTs on their buses, interrupts and pins.
#include "fixture.hpp"
#include "lumidrift/sim/register_names.hpp"

namespace lumidrift::sim::test {
namespace {

// Drives the modelled USART2 through its registers and receive(), and checks the TX line, the
// captured frames, the SR flags and the interrupt line. The shared setup sets clocks, baud rate
// and CR1 and waits out the idle frame, so those tests start with a quiet transmitter. Simulated
// time moves in the run_for calls, so checks made before one see what a register write does at
// once. Several flags clear on an SR read followed by a DR read, which makes the order of reads,
// and the choice between r() and peek(), part of the tests.
constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C;
constexpr std::uint32_t kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kOre = 1u << 3, kIdle = 1u << 4;

// USART2 as the firmware leaves it: 115200 baud nominal from PCLK1 = 4 MHz (BRR 0x23), 8N1, TE, RE, UE.
struct UsartFixture : ChipFixture {
    // The clocks come first because bit times derive from PCLK1: BRR 0x23 is 35 cycles of 4 MHz,
    // 8.75 us a bit. Without the closing wait of one frame, 87.5 us, a test's first character
    // would queue behind the idle frame and its start bit would miss t0.
    void SetUp() override {
        enable_all_clocks();
        configure_clocks();
        w(chip.usart2, kBrr, 0x23);
        w(chip.usart2, kCr1, 0x200C);
        run_for(chip.usart2.frame_time());  // the idle frame that enabling the transmitter sends
    }
};

TEST_F(UsartFixture, TxLineIdlesHighAndCarriesAFrame) {
    const DigitalSource& tx = chip.usart2.tx();
    EXPECT_TRUE(tx.level_at(sched.now()));
    EXPECT_FALSE(tx.next_change_after(sched.now()));
    const Picoseconds bit = chip.usart2.bit_time();
    EXPECT_EQ(bit, 8'750 * kPsPerNs) << "35 PCLK1 cycles";

    const Picoseconds t0 = sched.now();
    w(chip.usart2, kDr, 0x55);  // 0101 0101, LSB first: start 0, then 1 0 1 0 1 0 1 0, stop 1
    EXPECT_EQ(r(chip.usart2, kSr) & kTc, 0u);
    // The window opens 1 ps early so that the falling edge at t0 itself is counted. 0x55 flips the
    // line at each bit: one edge for the start bit, eight for the data and one for the stop bit
    // make ten.
    const auto e = edges(tx, t0 - 1, t0 + 11 * bit);
    ASSERT_EQ(e.size(), 10u);
    EXPECT_EQ(e.front(), std::make_pair(t0, false)) << "start bit";
    EXPECT_EQ(e.back(), std::make_pair(t0 + 9 * bit, true)) << "stop bit";
    run_for(10 * bit);
    ASSERT_EQ(chip.usart2.transmitted().size(), 1u);
    EXPECT_EQ(chip.usart2.transmitted()[0].data, 0x55);
    EXPECT_EQ(chip.usart2.transmitted()[0].start, t0);
    EXPECT_EQ(r(chip.usart2, kSr) & (kTc | kTxe), kTc | kTxe);
}

TEST_F(UsartFixture, EveryTransmitObserverIsToldWhenTheStopBitEnds) {
    std::vector<std::pair<char, Picoseconds>> first, second;
    const Subscription a = chip.usart2.on_transmit(
        [&](const Usart::Frame& f) { first.emplace_back(static_cast<char>(f.data), sched.now()); });
    const Subscription b = chip.usart2.on_transmit([&](const Usart::Frame& f) {
        EXPECT_EQ(chip.usart2.transmitted().size(), second.size() + 1) << "the frame is captured first";
        second.emplace_back(static_cast<char>(f.data), sched.now());
    });
    const Picoseconds t0 = sched.now();
    w(chip.usart2, kDr, 'x');
    run_for(12 * chip.usart2.bit_time());
    const std::vector<std::pair<char, Picoseconds>> told{{'x', t0 + chip.usart2.frame_time()}};
    EXPECT_EQ(first, told);
    EXPECT_EQ(second, told);
}

TEST_F(UsartFixture, SecondCharacterWaitsInTheDataRegister) {
    w(chip.usart2, kDr, 'a');
    w(chip.usart2, kDr, 'b');
    // The first character has already left DR for the line, so it is the second that keeps TXE
    // low.
    EXPECT_EQ(r(chip.usart2, kSr) & kTxe, 0u);
    run_for(30 * chip.usart2.bit_time());
    ASSERT_EQ(chip.usart2.transmitted().size(), 2u);
    EXPECT_EQ(chip.usart2.transmitted()[1].start, chip.usart2.transmitted()[0].start + 10 * chip.usart2.bit_time());
}

TEST_F(UsartFixture, ReceivedCharactersSetRxneThenOverrun) {
    chip.usart2.receive('x');
    EXPECT_EQ(r(chip.usart2, kSr) & (kRxne | kOre), kRxne);
    EXPECT_TRUE(diag.empty());
    chip.usart2.receive('y');
    EXPECT_EQ(r(chip.usart2, kSr) & (kRxne | kOre), kRxne | kOre);
    EXPECT_EQ(peek_register(chip.usart2, "DR"), std::uint32_t{'x'}) << "a dump shows the received character";
    EXPECT_EQ(r(chip.usart2, kDr), std::uint32_t{'x'}) << "the first character stays, the second is lost";
    ASSERT_EQ(diag.entries().size(), 1u) << "the lost character is reported";
    EXPECT_EQ(diag.entries()[0].reg, "SR.ORE");
    EXPECT_EQ(r(chip.usart2, kSr) & (kRxne | kOre), 0u) << "SR then DR read clears both";
    EXPECT_TRUE(irq.changes.empty()) << "no interrupt is enabled";
}

TEST_F(UsartFixture, ReceiveInterruptWhenEnabled) {
    w(chip.usart2, kCr1, 0x202C);  // RXNEIE
    chip.usart2.receive('z');
    EXPECT_TRUE(irq.high(chip.usart2.irq()));
    r(chip.usart2, kDr);
    EXPECT_FALSE(irq.high(chip.usart2.irq()));
}

TEST_F(UsartFixture, ReceiverOffIgnoresTraffic) {
    w(chip.usart2, kCr1, 0x2008);
    chip.usart2.receive('q');
    EXPECT_EQ(r(chip.usart2, kSr) & kRxne, 0u);
    ASSERT_EQ(diag.entries().size(), 1u) << "the lost character is reported";
    EXPECT_EQ(diag.entries()[0].reg, "CR1.RE");
}

// Built on ChipFixture because the setup of UsartFixture already sets TE and uses up the idle
// frame this test is about.
TEST_F(ChipFixture, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    enable_all_clocks();
    configure_clocks();
    w(chip.usart2, kBrr, 0x23);
    w(chip.usart2, kCr1, 0x2000);  // UE alone: no idle frame yet
    run_for(1 * kPsPerMs);
    const Picoseconds enabled = sched.now();
    w(chip.usart2, kCr1, 0x2008);  // TE
    w(chip.usart2, kDr, 'A');
    EXPECT_EQ(r(chip.usart2, kSr) & kTxe, 0u) << "the character waits behind the idle frame";
    const Picoseconds frame = chip.usart2.frame_time();
    EXPECT_EQ(frame, 10 * chip.usart2.bit_time()) << "8N1";
    EXPECT_FALSE(chip.usart2.tx().next_change_after(enabled)) << "the line stays high through the idle frame";
    run_for(frame);
    // Asked for after the idle frame has run: before that the line reported no coming change,
    // although the character was already waiting.
    const auto e = edges(chip.usart2.tx(), enabled + frame - 1, enabled + 3 * frame);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front(), std::make_pair(enabled + frame, false)) << "start bit after a frame of ones";
    run_for(2 * frame);
    ASSERT_EQ(chip.usart2.transmitted().size(), 1u) << "the idle frame is no character";
    EXPECT_EQ(chip.usart2.transmitted()[0].start, enabled + frame);
}

TEST_F(UsartFixture, IdleLineAfterAFrameSetsIdleUntilSrThenDrRead) {
    const Picoseconds frame = chip.usart2.frame_time();
    chip.usart2.receive('a');
    run_for(frame / 2);
    chip.usart2.receive('b');  // back to back: no idle between them
    run_for(frame - 1);
    EXPECT_EQ(peek_register(chip.usart2, "SR").value() & kIdle, 0u);
    run_for(1);
    EXPECT_EQ(peek_register(chip.usart2, "SR").value() & kIdle, kIdle) << "one quiet frame after the last character";
    r(chip.usart2, kDr);
    EXPECT_EQ(r(chip.usart2, kSr) & kIdle, kIdle) << "a DR read alone does not clear it";
    r(chip.usart2, kDr);
    EXPECT_EQ(r(chip.usart2, kSr) & kIdle, 0u) << "SR then DR read clears it";
    run_for(10 * frame);
    EXPECT_EQ(r(chip.usart2, kSr) & kIdle, 0u) << "set again only after another character";
}

TEST_F(UsartFixture, IdleInterruptWhenEnabled) {
    // 0x201C is the fixture's 0x200C plus bit 4.
    w(chip.usart2, kCr1, 0x201C);  // IDLEIE
    chip.usart2.receive('i');
    EXPECT_FALSE(irq.high(chip.usart2.irq()));
    run_for(chip.usart2.frame_time());
    EXPECT_TRUE(irq.high(chip.usart2.irq()));
    r(chip.usart2, kSr);
    r(chip.usart2, kDr);
    EXPECT_FALSE(irq.high(chip.usart2.irq()));
}

// What DR shows of a received character: with PCE its most significant bit (bit 8 with M = 1,
// bit 7 with M = 0) is the parity bit the frame carried.
struct ReceivedFrame {
    const char* name;
    std::uint32_t frame_bits;  // CR1's M, PCE and PS
    std::uint16_t sent;
    std::uint32_t dr;
};
class ReceivedData : public UsartFixture, public ::testing::WithParamInterface<ReceivedFrame> {};

constexpr std::uint32_t kM = 1u << 12, kPce = 1u << 10, kPs = 1u << 9;

TEST_P(ReceivedData, DrHoldsTheFrameWithItsParityBit) {
    w(chip.usart2, kCr1, 0x200C | GetParam().frame_bits);
    chip.usart2.receive(GetParam().sent);
    EXPECT_EQ(r(chip.usart2, kDr), GetParam().dr);
}

INSTANTIATE_TEST_SUITE_P(Usart, ReceivedData,
                         ::testing::Values(ReceivedFrame{"NineBitsEvenParitySetsBit8", kM | kPce, 0x61, 0x161},
                                           ReceivedFrame{"NineBitsOddParity", kM | kPce | kPs, 0x61, 0x061},
                                           ReceivedFrame{"NineBitsEvenParityOfAnEvenByte", kM | kPce, 0x03, 0x003},
                                           ReceivedFrame{"EightBitsParityReplacesBit7", kPce, 0xC1, 0x41},
                                           ReceivedFrame{"EightBitsOddParity", kPce | kPs, 0x41, 0xC1},
                                           ReceivedFrame{"NineDataBits", kM, 0x1A5, 0x1A5},
                                           ReceivedFrame{"EightDataBits", 0, 0x1A5, 0xA5}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the three USARTs -----------------------------------------------------------------------------

constexpr std::uint32_t kAfioMapr = 0x04;
constexpr std::uint32_t kUeTeTxeie = 0x2088;

// Each USART with its bus clock, interrupt and TX pin under a remap. After configure_clocks()
// PCLK2 runs at 8 MHz and PCLK1 at 4 MHz, so one BRR gives USART1 half the bit time of the others.
struct PortCase {
    const char* name;
    unsigned number;
    unsigned irq;
    Picoseconds bit;  // at BRR 0x23
    std::uint32_t mapr;
    char port;
    unsigned pin;
};

class UsartPorts : public ChipFixture, public ::testing::WithParamInterface<PortCase> {
protected:
    void SetUp() override {
        enable_all_clocks();
        configure_clocks();
    }
    void alternate_push_pull(char port, unsigned pin) {
        GpioPort& p = chip.port(port);
        const std::uint32_t cr = pin < 8 ? 0x00 : 0x04;
        w(p, cr, (r(p, cr) & ~(0xFu << 4 * (pin % 8))) | (0xBu << 4 * (pin % 8)));
    }
};

TEST_P(UsartPorts, SendsOnItsOwnPinAtItsBusClockAndRaisesItsInterrupt) {
    const PortCase& c = GetParam();
    Usart& u = *chip.usart(c.number);
    w(chip.afio, kAfioMapr, c.mapr);
    alternate_push_pull(c.port, c.pin);
    w(u, kBrr, 0x23);
    w(u, kCr1, kUeTeTxeie);
    EXPECT_EQ(u.bit_time(), c.bit) << c.name;
    for (unsigned n = 1; n <= 3; ++n)
        EXPECT_EQ(irq.high(chip.usart(n)->irq()), n == c.number) << c.name << ": TXE with TXEIE, USART" << n;
    EXPECT_EQ(u.irq(), c.irq);
    run_for(u.frame_time());  // the idle frame
    const Picoseconds t0 = sched.now();
    w(u, kDr, 0x55);
    GpioPort& port = chip.port(c.port);
    EXPECT_TRUE(port.driven_by_peripheral(c.pin)) << c.name;
    EXPECT_FALSE(port.level(c.pin, t0)) << c.name << ": the start bit";
    EXPECT_EQ(port.next_change(c.pin, t0), t0 + c.bit) << c.name << ": data bit 0 is 1";
    run_for(u.frame_time());
    ASSERT_EQ(u.transmitted().size(), 1u) << c.name;
    EXPECT_EQ(u.transmitted()[0].data, 0x55);
    EXPECT_TRUE(diag.empty()) << diag.entries().front().message;
}

INSTANTIATE_TEST_SUITE_P(Table, UsartPorts,
                         ::testing::Values(PortCase{"Usart1OnPa9", 1, 37, 4'375 * kPsPerNs, 0, 'A', 9},
                                           PortCase{"Usart1RemappedToPb6", 1, 37, 4'375 * kPsPerNs, 1u << 2, 'B', 6},
                                           PortCase{"Usart2OnPa2", 2, 38, 8'750 * kPsPerNs, 0, 'A', 2},
                                           PortCase{"Usart3OnPb10", 3, 39, 8'750 * kPsPerNs, 0, 'B', 10},
                                           PortCase{"Usart3PartialRemapToPc10", 3, 39, 8'750 * kPsPerNs, 1u << 4, 'C',
                                                    10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipFixture, Usart3RemapsThatReachNoPinAreFirmwareErrors) {
    enable_all_clocks();
    for (std::uint32_t remap : {2u, 3u}) {
        diag.clear();
        w(chip.afio, kAfioMapr, remap << 4);
        ASSERT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u) << remap;
        EXPECT_NE(diag.entries()[0].message.find("USART3_REMAP"), std::string::npos);
    }
    EXPECT_FALSE(chip.carries({3, 8}, chip.usart3.tx())) << "PD8 is not bonded out";
    w(chip.afio, kAfioMapr, 2u << 4);
    EXPECT_TRUE(chip.carries({1, 10}, chip.usart3.tx())) << "10 leaves TX on PB10";
}

// PA9 carries LED2's TIM1 CH2 and USART1 TX: the transmitter drives the pin only while UE and TE
// are set, so a timer alone on it is no conflict; both at once are.
TEST_F(ChipFixture, Usart1TransmitterTakesPa9OnlyWhileEnabled) {
    enable_all_clocks();
    configure_clocks();
    GpioPort& a = chip.port('A');
    w(a, 0x04, (r(a, 0x04) & ~0xF0u) | 0xB0u);  // PA9 alternate push-pull
    Timer& t = chip.tim1;
    w(t, 0x2C, 255);     // ARR
    w(t, 0x18, 0x6000);  // CH2 PWM mode 1, no preload
    w(t, 0x38, 100);     // CCR2
    w(t, 0x20, 0x10);    // CC2E
    w(t, 0x44, 0x8000);  // MOE
    w(t, 0x00, 1);
    run_for(10 * kPsPerUs);
    EXPECT_TRUE(a.level(9)) << "the timer's pulse";
    EXPECT_TRUE(a.next_change(9, sched.now())) << "the timer's edges";
    w(chip.usart1, kBrr, 0x45);
    w(chip.usart1, kCr1, 0x2000);  // UE alone: the transmitter stays off
    EXPECT_TRUE(diag.empty()) << diag.entries().front().message;
    w(chip.usart1, kCr1, 0x2008);  // TE
    ASSERT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
    EXPECT_NE(diag.entries()[0].message.find("PA9 carries TIM1_CH2 and USART1_TX"), std::string::npos)
        << diag.entries()[0].message;
}

}  // namespace
}  // namespace lumidrift::sim::test
