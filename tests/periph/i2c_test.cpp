// The I2C controllers as master: START, address, data bytes and STOP as firmware polls them, the
// receiver's ACK/POS/STOP rules for one, two and more bytes, no acknowledge (AF), the interrupts,
// and the SCL period from CCR.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kDr = 0x10, kSr1 = 0x14, kSr2 = 0x18, kCcr = 0x1C;
constexpr std::uint32_t kPe = 1u << 0, kStart = 1u << 8, kStop = 1u << 9, kAck = 1u << 10, kPos = 1u << 11;
constexpr std::uint32_t kSb = 1u << 0, kAddr = 1u << 1, kBtf = 1u << 2, kRxne = 1u << 6, kTxe = 1u << 7, kAf = 1u << 10;
constexpr std::uint32_t kMsl = 1u << 0, kBusy = 1u << 1, kTra = 1u << 2;
constexpr std::uint32_t kIterren = 1u << 8, kItevten = 1u << 9, kItbufen = 1u << 10;
constexpr std::uint32_t kFs = 1u << 15, kDuty = 1u << 14;
constexpr std::uint32_t kI2c1En = 1u << 21;
constexpr std::uint32_t kFreq8 = 8, kCcr100k = 40;  // 100 kHz from PCLK1 = 8 MHz: SCL period 10 us
constexpr Picoseconds kPeriod = 10 * kPsPerUs;
constexpr std::uint8_t kTarget = 0x50;

// A target that acknowledges its address, records what it is sent and sends 0x10, 0x11, ...
struct Recorder : I2cTarget {
    std::vector<std::uint8_t> written;
    std::vector<bool> answers;  // the controller's acknowledges of the bytes read
    std::uint8_t next = 0x10;
    int stops = 0, reads = 0;
    bool address(std::uint8_t a, bool) override { return a == kTarget; }
    bool write(std::uint8_t b) override {
        written.push_back(b);
        return true;
    }
    std::uint8_t read() override {
        ++reads;
        return next++;
    }
    void read_answered(bool ack) override { answers.push_back(ack); }
    void stop() override { ++stops; }
};

struct I2cFixture : ChipFixture {
    I2cFixture() {
        enable_all_clocks();
        w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | kI2c1En);
        i2c.set_bus(&target);
        w(i2c, kCr2, kFreq8);
        w(i2c, kCcr, kCcr100k);
        w(i2c, kCr1, kPe);
    }
    I2c& i2c = chip.i2c1;
    Recorder target;

    // Polls SR1 as firmware does, a quarter period at a time; false if `flags` never show.
    bool wait_for(std::uint32_t flags) {
        for (int i = 0; i < 400; ++i) {
            if (r(i2c, kSr1) & flags) return true;
            run_for(kPeriod / 4);
        }
        return false;
    }
    // START, then the address byte once SB is up; true when ADDR came.
    bool begin(std::uint8_t address_byte) {
        w(i2c, kCr1, r(i2c, kCr1) | kStart);
        if (!wait_for(kSb)) return false;
        w(i2c, kDr, address_byte);
        return wait_for(kAddr | kAf) && (r(i2c, kSr1) & kAddr);
    }
    void clear_addr() {
        r(i2c, kSr1);
        r(i2c, kSr2);
    }
};

TEST_F(I2cFixture, MasterTransmitterSendsBytesAndStops) {
    const Picoseconds t0 = sched.now();
    w(i2c, kCr1, kPe | kStart);
    run_for(kPeriod - 1);
    EXPECT_EQ(r(i2c, kSr1), 0u);
    run_for(1);
    EXPECT_EQ(r(i2c, kSr1), kSb) << "one SCL period for the START";
    EXPECT_EQ(r(i2c, kSr2), kMsl | kBusy);
    EXPECT_EQ(r(i2c, kCr1), kPe) << "the controller clears START";
    w(i2c, kDr, kTarget << 1);
    EXPECT_EQ(r(i2c, kSr1), 0u) << "SR1 read then DR write cleared SB";
    ASSERT_TRUE(wait_for(kAddr));
    EXPECT_EQ(sched.now() - t0, 10 * kPeriod) << "the address byte and its acknowledge: nine periods";
    EXPECT_EQ(r(i2c, kSr1), kAddr | kTxe);
    EXPECT_EQ(r(i2c, kSr2), kMsl | kBusy | kTra);
    EXPECT_EQ(r(i2c, kSr1), kTxe) << "the SR2 read cleared ADDR";
    w(i2c, kDr, 0x05);
    EXPECT_EQ(r(i2c, kSr1), kTxe) << "the first byte went to the shift register at once";
    w(i2c, kDr, 0x66);
    EXPECT_EQ(r(i2c, kSr1), 0u);
    const Picoseconds sending = sched.now();
    ASSERT_TRUE(wait_for(kBtf));
    EXPECT_EQ(r(i2c, kSr1), kTxe | kBtf);
    EXPECT_GE(sched.now() - sending, 18 * kPeriod - kPeriod / 4);
    EXPECT_EQ(target.written, (std::vector<std::uint8_t>{0x05, 0x66}));
    w(i2c, kCr1, kPe | kStop);
    run_for(kPeriod);
    EXPECT_EQ(r(i2c, kSr2), 0u) << "the bus is free again";
    EXPECT_EQ(r(i2c, kSr1), 0u);
    EXPECT_EQ(r(i2c, kCr1), kPe);
    EXPECT_EQ(target.stops, 1);
    EXPECT_TRUE(diag.entries().empty()) << diag.entries()[0].message;
}

TEST_F(I2cFixture, NobodyAcknowledgesTheAddress) {
    w(i2c, kCr2, kFreq8 | kIterren);
    EXPECT_FALSE(begin(0x42 << 1 | 1));
    EXPECT_EQ(r(i2c, kSr1), kAf);
    EXPECT_TRUE(irq.high(i2c.error_irq()));
    EXPECT_EQ(r(i2c, kSr2), kMsl | kBusy) << "the master keeps the bus until it sends STOP";
    w(i2c, kCr1, kPe | kStop);
    w(i2c, kSr1, ~kAf);
    EXPECT_FALSE(irq.high(i2c.error_irq()));
    run_for(kPeriod);
    EXPECT_EQ(r(i2c, kSr2), 0u);
    EXPECT_EQ(target.reads, 0);
    // Without anything on the bus at all the same happens.
    i2c.set_bus(nullptr);
    EXPECT_FALSE(begin(kTarget << 1));
    EXPECT_EQ(r(i2c, kSr1), kAf);
}

// The receiver sequences of the reference manual for one, two (POS) and more bytes.
class I2cReception : public I2cFixture, public ::testing::WithParamInterface<unsigned> {};

TEST_P(I2cReception, ReadsExactlyTheBytesAndNacksTheLast) {
    const unsigned n = GetParam();
    std::vector<std::uint32_t> got;
    if (n == 1) {
        ASSERT_TRUE(begin(kTarget << 1 | 1));
        w(i2c, kCr1, kPe);  // ACK clear before ADDR is cleared
        clear_addr();
        w(i2c, kCr1, kPe | kStop);
        ASSERT_TRUE(wait_for(kRxne));
        got.push_back(r(i2c, kDr));
    } else if (n == 2) {
        w(i2c, kCr1, kPe | kAck | kPos);
        ASSERT_TRUE(begin(kTarget << 1 | 1));
        clear_addr();
        w(i2c, kCr1, kPe | kPos);  // ACK clear: the second byte gets no acknowledge
        ASSERT_TRUE(wait_for(kBtf));
        w(i2c, kCr1, kPe | kPos | kStop);
        got.push_back(r(i2c, kDr));
        got.push_back(r(i2c, kDr));
    } else {
        w(i2c, kCr1, kPe | kAck);
        ASSERT_TRUE(begin(kTarget << 1 | 1));
        clear_addr();
        while (got.size() < n - 3) {
            ASSERT_TRUE(wait_for(kRxne));
            got.push_back(r(i2c, kDr));
        }
        ASSERT_TRUE(wait_for(kBtf));  // N-2 in DR, N-1 in the shift register
        w(i2c, kCr1, kPe);
        got.push_back(r(i2c, kDr));
        ASSERT_TRUE(wait_for(kBtf));  // N-1 in DR, N in the shift register
        w(i2c, kCr1, kPe | kStop);
        got.push_back(r(i2c, kDr));
        ASSERT_TRUE(wait_for(kRxne));
        got.push_back(r(i2c, kDr));
    }
    std::vector<std::uint32_t> expected;
    for (unsigned i = 0; i < n; ++i) expected.push_back(0x10 + i);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(target.answers.size(), n) << "the target was asked for no byte beyond the last";
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(target.answers[i], i + 1 < n) << "byte " << i;
    run_for(2 * kPeriod);
    EXPECT_EQ(r(i2c, kSr2), 0u);
    EXPECT_EQ(r(i2c, kSr1), 0u);
    EXPECT_EQ(target.stops, 1);
    EXPECT_TRUE(diag.entries().empty()) << diag.entries()[0].message;
}

INSTANTIATE_TEST_SUITE_P(Bytes, I2cReception, ::testing::Values(1u, 2u, 3u, 5u));

TEST_F(I2cFixture, EventInterruptFollowsTheFlagsAndTheBufferEnable) {
    w(i2c, kCr2, kFreq8 | kItevten);
    w(i2c, kCr1, kPe | kStart);
    run_for(kPeriod);
    EXPECT_TRUE(irq.high(i2c.event_irq())) << "SB";
    r(i2c, kSr1);
    w(i2c, kDr, kTarget << 1);
    EXPECT_FALSE(irq.high(i2c.event_irq()));
    run_for(9 * kPeriod);
    EXPECT_TRUE(irq.high(i2c.event_irq())) << "ADDR";
    clear_addr();
    EXPECT_FALSE(irq.high(i2c.event_irq())) << "TxE alone needs ITBUFEN";
    w(i2c, kCr2, kFreq8 | kItevten | kItbufen);
    EXPECT_TRUE(irq.high(i2c.event_irq()));
}

TEST_F(I2cFixture, LinesGoWhereTheRemapPutsThemWhileEnabled) {
    EXPECT_TRUE(chip.carries({1, 6}, i2c.scl()));
    EXPECT_TRUE(chip.carries({1, 7}, i2c.sda()));
    w(chip.afio, 0x04, 2u);  // I2C1_REMAP
    EXPECT_TRUE(chip.carries({1, 8}, i2c.scl()));
    EXPECT_TRUE(chip.carries({1, 9}, i2c.sda()));
    EXPECT_FALSE(chip.carries({1, 6}, i2c.scl()));
    w(i2c, kCr1, 0);
    EXPECT_FALSE(chip.carries({1, 8}, i2c.scl())) << "disabled, the controller leaves its pins to others";
}

TEST_F(I2cFixture, SclPeriodFollowsCcrDutyAndTheBusClock) {
    struct Case {
        std::uint32_t ccr;
        std::uint32_t pclk1;
        Picoseconds period;
    };
    w(i2c, kCr1, 0);
    for (const Case c : {Case{40, 8'000'000, 10 * kPsPerUs}, Case{180, 36'000'000, 10 * kPsPerUs},
                         Case{kFs | 30, 36'000'000, 2500 * kPsPerNs},
                         Case{kFs | kDuty | 4, 36'000'000, 2'777'778}}) {  // 25 x 4 cycles, to the ps
        Clocks clk = clocks.get();
        clk.pclk1 = c.pclk1;
        clocks.set(clk);
        w(i2c, kCcr, c.ccr);
        EXPECT_EQ(i2c.scl_period(), c.period) << std::hex << c.ccr;
    }
}

TEST_F(I2cFixture, MisconfiguredTimingIsReported) {
    w(i2c, kCr1, 0);
    w(i2c, kCr2, 36);  // but PCLK1 is 8 MHz
    w(i2c, kCcr, 2);
    w(i2c, kCr1, kPe | kStart);
    ASSERT_EQ(diag.entries().size(), 2u);
    EXPECT_EQ(diag.entries()[0].reg, "CR2.FREQ");
    EXPECT_EQ(diag.entries()[1].reg, "CCR");
}

}  // namespace
}  // namespace lumidrift::sim::test
