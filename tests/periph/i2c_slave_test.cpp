// The I2C controllers as slaves, driven by the board's scripted master on I2C1's pins (PB6, PB7):
// the own addresses, ADDR and clock stretching, the receiver's RxNE/BTF/STOPF and the
// transmitter's TxE/AF as firmware polls them.
#include "fixture.hpp"
#include "lumidrift/sim/board/i2c_master.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kDr = 0x10, kSr1 = 0x14, kSr2 = 0x18;
constexpr std::uint32_t kPe = 1u << 0, kEngc = 1u << 6, kAck = 1u << 10;
constexpr std::uint32_t kAddr = 1u << 1, kBtf = 1u << 2, kStopf = 1u << 4, kRxne = 1u << 6, kTxe = 1u << 7,
                        kAf = 1u << 10;
constexpr std::uint32_t kBusy = 1u << 1, kTra = 1u << 2, kGencall = 1u << 4, kDualf = 1u << 7;
constexpr std::uint32_t kOarBit14 = 1u << 14, kEndual = 1u << 0;
constexpr std::uint8_t kOwn = 0x3C, kSecond = 0x3D;
constexpr Picoseconds kSclPeriod = 10 * kPsPerUs;  // the master's 100 kHz

struct I2cSlaveFixture : ChipFixture {
    I2cSlaveFixture() {
        enable_all_clocks();
        w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | (1u << 21));  // I2C1EN
        w(chip.port('B'), 0x00, 0xFF44'4444);               // PB6, PB7 alternate-function open-drain
        w(i2c, kCr2, 8);
        w(i2c, kOar1, kOarBit14 | (kOwn << 1));
        w(i2c, kCr1, kPe | kAck);
    }
    I2c& i2c = chip.i2c1;
    I2cScriptedMaster master{chip, sched, diag, {1, {'B', 6}, {'B', 7}}};

    bool wait_for(std::uint32_t flags, Picoseconds step = kSclPeriod / 4) {
        for (int i = 0; i < 2000; ++i) {
            if (r(i2c, kSr1) & flags) return true;
            run_for(step);
        }
        return false;
    }
    std::uint32_t clear_addr() {
        r(i2c, kSr1);
        return r(i2c, kSr2);
    }
};

TEST_F(I2cSlaveFixture, ReceiverTakesTheBytesAndSeesTheStop) {
    master.add({.at = 10 * kPsPerUs, .address = kOwn, .write = {0x11, 0x22, 0x33}});
    ASSERT_TRUE(wait_for(kAddr));
    run_for(500 * kPsPerUs);  // firmware busy elsewhere: ADDR holds SCL meanwhile
    EXPECT_EQ(clear_addr() & (kBusy | kTra), kBusy) << "addressed for writing";
    std::vector<std::uint8_t> got;
    bool saw_btf = false;
    while (got.size() < 3 && wait_for(kRxne)) {
        run_for(25 * kSclPeriod);  // slow: the next byte waits in the shift register
        saw_btf = saw_btf || (r(i2c, kSr1) & kBtf);
        got.push_back(static_cast<std::uint8_t>(r(i2c, kDr)));
    }
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_TRUE(saw_btf);
    ASSERT_TRUE(wait_for(kStopf));
    w(i2c, kCr1, kPe | kAck);  // after the SR1 read: STOPF clears
    EXPECT_EQ(r(i2c, kSr1), 0u);
    EXPECT_EQ(r(i2c, kSr2), 0u);
    ASSERT_EQ(master.results().size(), 1u);
    EXPECT_TRUE(master.results()[0].address_acked);
    EXPECT_EQ(master.results()[0].written_acked, 3u);
    EXPECT_GT(master.results()[0].done, 500 * kPsPerUs) << "the master waited for the stretched clock";
    EXPECT_TRUE(diag.entries().empty());
}

TEST_F(I2cSlaveFixture, TransmitterSendsUntilTheMastersNack) {
    master.add({.at = 10 * kPsPerUs, .address = kOwn, .write = {}, .read = 3});
    ASSERT_TRUE(wait_for(kAddr));
    EXPECT_EQ(clear_addr() & (kBusy | kTra), kBusy | kTra) << "addressed for reading";
    std::uint8_t next = 0xA0;
    while (wait_for(kTxe | kAf) && !(r(i2c, kSr1) & kAf)) w(i2c, kDr, next++);
    EXPECT_EQ(r(i2c, kSr1) & kAf, kAf) << "the master's NACK after its last byte";
    w(i2c, kSr1, ~kAf);
    run_for(20 * kSclPeriod);
    ASSERT_EQ(master.results().size(), 1u);
    EXPECT_EQ(master.results()[0].read, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(r(i2c, kSr1) & kStopf, 0u) << "no STOPF after a NACK";
    EXPECT_EQ(r(i2c, kSr2), 0u);
}

// Which addresses the slave acknowledges, and what SR2 says of the match.
TEST_F(I2cSlaveFixture, OwnAddressesAndTheGeneralCall) {
    struct Case {
        std::uint32_t cr1, oar2;
        std::uint8_t address;
        bool acked;
        std::uint32_t sr2;  // DUALF, GENCALL as ADDR shows
    };
    const Case cases[] = {
        {kPe | kAck, 0, kOwn, true, 0},
        {kPe | kAck, 0, kSecond, false, 0},
        {kPe | kAck, kEndual | (kSecond << 1), kSecond, true, kDualf},
        {kPe | kAck, kSecond << 1, kSecond, false, 0},
        {kPe | kAck, 0, 0x00, false, 0},
        {kPe | kAck | kEngc, 0, 0x00, true, kGencall},
        {kPe, 0, kOwn, false, 0},
    };
    for (const Case& c : cases) {
        w(i2c, kCr1, c.cr1);
        w(i2c, kOar2, c.oar2);
        const std::size_t before = master.results().size();
        master.add({.at = sched.now(), .address = c.address, .write = {0x5A}});
        bool addressed = false;
        for (int i = 0; i < 40 && master.results().size() == before; ++i) {
            if (r(i2c, kSr1) & kAddr) {
                addressed = true;
                EXPECT_EQ(clear_addr() & (kDualf | kGencall), c.sr2) << unsigned(c.address);
            }
            if (r(i2c, kSr1) & kRxne) r(i2c, kDr);
            run_for(kSclPeriod);
        }
        ASSERT_EQ(master.results().size(), before + 1);
        EXPECT_EQ(master.results().back().address_acked, c.acked) << unsigned(c.address);
        EXPECT_EQ(addressed, c.acked) << unsigned(c.address);
        r(i2c, kSr1);
        w(i2c, kCr1, c.cr1);  // clears STOPF
    }
    EXPECT_TRUE(diag.entries().empty());
}

TEST_F(I2cSlaveFixture, TheMasterReachesTheChipOnlyOnOpenDrainPins) {
    w(chip.port('B'), 0x00, 0xBB44'4444);  // alternate-function push-pull
    master.add({.at = 10 * kPsPerUs, .address = kOwn, .write = {1}});
    run_for(30 * kSclPeriod);
    ASSERT_EQ(master.results().size(), 1u);
    EXPECT_FALSE(master.results()[0].address_acked);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

}  // namespace
}  // namespace lumidrift::sim::test
