// The SPI controllers: master frames timed from the bus clock, the double buffer's flags, what the
// bus answers with and without a part, mode fault, overrun, the SCK/MOSI waveform and slave mode.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C;
constexpr std::uint32_t kCpha = 1u << 0, kCpol = 1u << 1, kMstr = 1u << 2, kSpe = 1u << 6, kLsbFirst = 1u << 7,
                        kSsi = 1u << 8, kSsm = 1u << 9, kDff = 1u << 11;
constexpr unsigned kBrShift = 3;
constexpr std::uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kModf = 1u << 5, kOvr = 1u << 6, kBsy = 1u << 7;
constexpr std::uint32_t kRxneie = 1u << 6, kErrie = 1u << 5;
constexpr std::uint32_t kSpi1En = 1u << 12, kSpi2En = 1u << 14;
constexpr std::uint32_t kMaster = kMstr | kSsm | kSsi | kSpe;

struct SpiFixture : ChipFixture {
    SpiFixture() {
        enable_all_clocks();
        w(chip.rcc, 0x18, r(chip.rcc, 0x18) | kSpi1En);
        w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | kSpi2En);
    }
    Spi& spi = chip.spi1;
    std::vector<std::uint16_t> sent;
    void loopback() {
        spi.set_exchange([this](std::uint16_t mosi, unsigned) -> std::optional<std::uint16_t> {
            sent.push_back(mosi);
            return mosi;
        });
    }
};

TEST_F(SpiFixture, MasterFrameLastsBitsTimesTheScKPeriodAndComesBack) {
    loopback();
    w(spi, kCr2, kRxneie);
    w(spi, kCr1, kMaster | (2u << kBrShift));  // SCK = PCLK2 / 8 = 1 MHz
    w(spi, kDr, 0x1A5);
    EXPECT_EQ(r(spi, kSr), kTxe | kBsy) << "the frame went to the shift register at once";
    EXPECT_EQ(spi.frame_time(), 8 * kPsPerUs);
    run_for(8 * kPsPerUs - 1);
    EXPECT_EQ(r(spi, kSr) & kRxne, 0u);
    run_for(1);
    EXPECT_EQ(r(spi, kSr), kTxe | kRxne);
    EXPECT_TRUE(irq.high(spi.irq()));
    EXPECT_EQ(r(spi, kDr), 0xA5u) << "an 8-bit frame keeps the written low byte";
    EXPECT_EQ(r(spi, kSr), kTxe);
    EXPECT_FALSE(irq.high(spi.irq()));
    EXPECT_EQ(sent, (std::vector<std::uint16_t>{0xA5}));
    EXPECT_TRUE(diag.entries().empty());
}

TEST_F(SpiFixture, SecondControllerRunsFromTheApb1ClockWith16BitFrames) {
    configure_clocks();  // PCLK1 = 4 MHz, PCLK2 = 8 MHz
    chip.spi2.set_exchange([](std::uint16_t mosi, unsigned bits) -> std::optional<std::uint16_t> {
        EXPECT_EQ(bits, 16u);
        return static_cast<std::uint16_t>(~mosi);
    });
    w(chip.spi2, kCr1, kMaster | kDff);  // SCK = PCLK1 / 2
    w(chip.spi2, kDr, 0x1234);
    EXPECT_EQ(chip.spi2.frame_time(), 8 * kPsPerUs);
    run_for(8 * kPsPerUs);
    EXPECT_EQ(r(chip.spi2, kDr), 0xEDCBu);
}

TEST_F(SpiFixture, WithoutAPartEveryBitIsTheMisoPinsLevel) {
    struct Case {
        std::optional<bool> drive;  // what the board drives on PA6
        std::uint32_t expected;
    };
    for (const Case c : {Case{std::nullopt, 0x00}, Case{true, 0xFF}, Case{false, 0x00}}) {
        chip.port('A').set_input(6, c.drive);
        w(spi, kCr1, kMaster);
        w(spi, kDr, 0x5A);
        run_for(spi.frame_time());
        EXPECT_EQ(r(spi, kDr), c.expected);
        w(spi, kCr1, 0);
    }
}

TEST_F(SpiFixture, BufferedFrameFollowsAndAnUnreadOneOverruns) {
    loopback();
    w(spi, kCr2, kErrie);
    w(spi, kCr1, kMaster);
    w(spi, kDr, 0x11);
    w(spi, kDr, 0x22);
    EXPECT_EQ(r(spi, kSr), kBsy) << "the second frame waits in the transmit buffer";
    run_for(spi.frame_time());
    EXPECT_EQ(r(spi, kSr), kTxe | kBsy | kRxne) << "and follows the first at once";
    run_for(spi.frame_time());
    EXPECT_EQ(r(spi, kSr), kTxe | kRxne | kOvr);
    EXPECT_TRUE(irq.high(spi.irq()));
    EXPECT_EQ(r(spi, kDr), 0x11u) << "the frame that came too late is lost";
    EXPECT_EQ(r(spi, kSr), kTxe | kOvr) << "the SR read after the DR read still shows OVR";
    EXPECT_EQ(r(spi, kSr), kTxe) << "and clears it";
    EXPECT_FALSE(irq.high(spi.irq()));
    EXPECT_EQ(sent, (std::vector<std::uint16_t>{0x11, 0x22}));
}

TEST_F(SpiFixture, NssLowUnderAMasterIsAModeFault) {
    w(spi, kCr1, kMstr | kSsm | kSpe);  // SSI = 0: the internal NSS is low
    EXPECT_EQ(r(spi, kSr), kTxe | kModf);
    EXPECT_EQ(r(spi, kCr1), kSsm) << "SPE and MSTR cleared";
    w(spi, kCr1, kMaster);
    EXPECT_EQ(r(spi, kSr), kTxe) << "an SR read then a CR1 write clears MODF";
    EXPECT_EQ(r(spi, kCr1), kMaster);
    // Without SSM the master watches the NSS pin: PA4 high keeps it master.
    w(spi, kCr1, 0);
    chip.port('A').set_input(4, true);
    w(spi, kCr1, kMstr | kSpe);
    EXPECT_EQ(r(spi, kSr) & kModf, 0u);
}

TEST_F(SpiFixture, SckAndMosiCarryTheFrameBitByBit) {
    struct Case {
        std::uint32_t mode;
        bool idle;
        Picoseconds first_edge;  // in half SCK periods after the frame starts
    };
    for (const Case c :
         {Case{0, false, 1}, Case{kCpha, false, 0}, Case{kCpol, true, 1}, Case{kCpol | kCpha, true, 0}}) {
        run_for(kPsPerUs);
        w(spi, kCr1, kMaster | c.mode | (1u << kBrShift));  // SCK = 2 MHz, half period 250 ns
        const Picoseconds start = sched.now(), half = 250 * kPsPerNs;
        EXPECT_EQ(spi.sck().level_at(start), c.idle);
        w(spi, kDr, 0xB1);  // 1011 0001, MSB first
        const auto sck = edges(spi.sck(), start - 1, start + spi.frame_time() + 1);
        ASSERT_EQ(sck.size(), 16u);
        EXPECT_EQ(sck.front().first, start + c.first_edge * half);
        EXPECT_EQ(sck.back().second, c.idle);
        std::vector<bool> bits;
        for (unsigned i = 0; i < 8; ++i) bits.push_back(spi.mosi().level_at(start + (2 * i + 1) * half));
        EXPECT_EQ(bits, (std::vector<bool>{1, 0, 1, 1, 0, 0, 0, 1}));
        run_for(spi.frame_time());
        r(spi, kDr);
        w(spi, kCr1, 0);
    }
    w(spi, kCr1, kMaster | kLsbFirst);
    const Picoseconds start = sched.now(), half = spi.frame_time() / 16;
    w(spi, kDr, 0x01);
    EXPECT_TRUE(spi.mosi().level_at(start + half)) << "LSB first sends bit 0 first";
    EXPECT_FALSE(spi.mosi().level_at(start + 3 * half));
}

TEST_F(SpiFixture, PinsCarryTheMasterWhereTheRemapPutsThem) {
    w(spi, kCr1, kMaster | kCpol);
    EXPECT_TRUE(chip.carries({0, 5}, spi.sck()));
    EXPECT_TRUE(chip.carries({0, 7}, spi.mosi()));
    w(chip.afio, 0x04, 1u | (2u << 24));  // SPI1_REMAP; serial-wire debug only, which frees PB3
    EXPECT_TRUE(chip.carries({1, 3}, spi.sck()));
    EXPECT_TRUE(chip.carries({1, 5}, spi.mosi()));
    EXPECT_FALSE(chip.carries({0, 5}, spi.sck()));
    w(chip.port('B'), 0x00, 0x0000'B000);  // PB3 alternate push-pull, 50 MHz
    EXPECT_TRUE(chip.port('B').level(3)) << "SCK idles at CPOL";
}

// What a typical driver writes at set-up is taken silently: a CRC polynomial (used only with
// CRCEN) and I2SCFGR cleared. Switching to I2S, which this chip lacks, is reported.
TEST_F(SpiFixture, CrcPolynomialAndI2sRegistersAreKept) {
    constexpr std::uint32_t kCrcpr = 0x10, kI2scfgr = 0x1C, kI2spr = 0x20, kI2smod = 1u << 11;
    w(spi, kCrcpr, 10);
    w(spi, kI2scfgr, 0);
    EXPECT_EQ(r(spi, kCrcpr), 10u);
    EXPECT_EQ(r(spi, kI2spr), 2u);
    EXPECT_TRUE(diag.entries().empty());
    w(spi, kI2scfgr, kI2smod);
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_EQ(diag.entries()[0].kind, Diagnostic::Kind::NotModelled);
    EXPECT_EQ(diag.entries()[0].reg, "I2SCFGR.I2SMOD");
}

// The hardware CRC over the data frames, against the standard check values: CRC-8 with polynomial
// 0x07 over "123456789" is 0xF4; 16-bit frames with 0x1021 give CRC-16/XMODEM of their bytes. The
// CRC frame goes out after the last data (CRCNEXT) and the one received is checked (CRCERR).
TEST_F(SpiFixture, CrcFollowsTheLastDataAndTheReceivedOneIsChecked) {
    constexpr std::uint32_t kCrcen = 1u << 13, kCrcnext = 1u << 12, kCrcpr = 0x10, kRxcrcr = 0x14, kTxcrcr = 0x18;
    constexpr std::uint32_t kCrcerr = 1u << 4;
    struct Case {
        std::uint32_t poly, dff;
        std::vector<std::uint16_t> frames;
        std::uint16_t crc;
        bool echo;  // the part sends each frame back (its CRC matches); otherwise it sends 0x0001
    };
    const std::vector<std::uint16_t> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    for (const Case& c : {Case{7, 0, digits, 0xF4, true}, Case{0x1021, kDff, {0x1234, 0x5678}, 0xB42C, true},
                          Case{7, 0, digits, 0xF4, false}}) {
        sent.clear();
        spi.set_exchange([this, &c](std::uint16_t mosi, unsigned) -> std::optional<std::uint16_t> {
            sent.push_back(mosi);
            return c.echo ? mosi : std::uint16_t{1};
        });
        w(spi, kCr1, 0);
        w(spi, kCrcpr, c.poly);
        w(spi, kCr1, kMaster | c.dff | kCrcen);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            while (!(r(spi, kSr) & kTxe)) run_for(spi.frame_time() / 4);
            w(spi, kDr, c.frames[i]);
            if (i + 1 == c.frames.size()) w(spi, kCr1, kMaster | c.dff | kCrcen | kCrcnext);
            if (r(spi, kSr) & kRxne) r(spi, kDr);
            run_for(spi.frame_time());
            if (r(spi, kSr) & kRxne) r(spi, kDr);
        }
        run_for(2 * spi.frame_time());
        EXPECT_EQ(r(spi, kTxcrcr), c.crc);
        ASSERT_EQ(sent.size(), c.frames.size() + 1) << "the data, then one CRC frame";
        EXPECT_EQ(sent.back(), c.crc);
        EXPECT_EQ(r(spi, kSr) & (kBsy | kCrcerr), c.echo ? 0u : kCrcerr);
        EXPECT_EQ(r(spi, kCr1) & kCrcnext, 0u) << "the CRC phase is over";
        EXPECT_EQ(r(spi, kRxcrcr), c.echo ? c.crc : 0x91u) << "CRC-8 of nine frames of 0x01";
    }
    w(spi, kCr1, kMaster | kCrcen);
    EXPECT_EQ(r(spi, kTxcrcr), 0xF4u) << "the CRC stands until CRCEN is set again";
    w(spi, kCr1, 0);
    w(spi, kCr1, kCrcen);
    EXPECT_EQ(r(spi, kTxcrcr) | r(spi, kRxcrcr), 0u) << "setting CRCEN clears both";
    EXPECT_TRUE(diag.entries().empty());
    w(spi, kCr1, kCrcen | kSpe);
    w(spi, kCr1, kSpe);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u) << "CRCEN changed while SPE is set";
}

TEST_F(SpiFixture, SlaveSendsItsCrcAfterTheLastData) {
    constexpr std::uint32_t kCrcen = 1u << 13, kCrcnext = 1u << 12, kCrcerr = 1u << 4;
    w(spi, kCr1, kSsm | kCrcen | kSpe);
    w(spi, kDr, 0x31);
    w(spi, kCr1, kSsm | kCrcen | kCrcnext | kSpe);
    EXPECT_EQ(spi.clock_as_slave(0x31), 0x31);
    r(spi, kDr);
    EXPECT_EQ(spi.clock_as_slave(0x97), 0x97) << "CRC-8 of '1'";
    EXPECT_EQ(r(spi, kSr) & kCrcerr, 0u);
    r(spi, kDr);
    w(spi, kCr1, kSsm | kCrcen | kCrcnext | kSpe);
    EXPECT_EQ(spi.clock_as_slave(0x00), 0x97) << "nothing written: at once the CRC phase";
    EXPECT_EQ(r(spi, kSr) & kCrcerr, kCrcerr);
}

TEST_F(SpiFixture, SlaveShiftsWhenTheBoardsMasterClocks) {
    EXPECT_EQ(spi.clock_as_slave(0x42), std::nullopt) << "disabled: nothing shifts";
    w(spi, kCr1, kSsm | kSpe);  // slave, SSI = 0 selects it
    w(spi, kDr, 0x99);
    EXPECT_EQ(r(spi, kSr), 0u) << "the frame waits for the master's clock";
    EXPECT_EQ(spi.clock_as_slave(0x42), 0x99);
    EXPECT_EQ(r(spi, kSr), kTxe | kRxne);
    EXPECT_EQ(r(spi, kDr), 0x42u);
    EXPECT_EQ(spi.clock_as_slave(0x43), 0) << "nothing written: the slave sends zeros";
    w(spi, kCr1, kSsm | kSsi | kSpe);
    EXPECT_EQ(spi.clock_as_slave(0x44), std::nullopt) << "NSS high: not selected";
}

}  // namespace
}  // namespace lumidrift::sim::test
