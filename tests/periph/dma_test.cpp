// DMA1 without a CPU: the controller on a bus of its own, a kilobyte of RAM and the chip's blocks.
#include <cstring>

#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kIsr = 0x00, kIfcr = 0x04;
constexpr std::uint32_t ccr(unsigned ch) { return 0x08 + 20 * (ch - 1); }
constexpr std::uint32_t cndtr(unsigned ch) { return ccr(ch) + 4; }
constexpr std::uint32_t cpar(unsigned ch) { return ccr(ch) + 8; }
constexpr std::uint32_t cmar(unsigned ch) { return ccr(ch) + 12; }

// CCR bits.
constexpr std::uint32_t kEn = 1u << 0, kTcie = 1u << 1, kHtie = 1u << 2, kTeie = 1u << 3, kDirFromMemory = 1u << 4,
                        kCirc = 1u << 5, kPinc = 1u << 6, kMinc = 1u << 7, kMem2mem = 1u << 14;
constexpr std::uint32_t psize(unsigned bits) { return (bits == 8 ? 0u : bits == 16 ? 1u : 2u) << 8; }
constexpr std::uint32_t msize(unsigned bits) { return (bits == 8 ? 0u : bits == 16 ? 1u : 2u) << 10; }
constexpr std::uint32_t pl(unsigned level) { return level << 12; }
// ISR flags of channel `ch`.
constexpr std::uint32_t gif(unsigned ch) { return 1u << (4 * (ch - 1)); }
constexpr std::uint32_t tcif(unsigned ch) { return 2u << (4 * (ch - 1)); }
constexpr std::uint32_t htif(unsigned ch) { return 4u << (4 * (ch - 1)); }
constexpr std::uint32_t teif(unsigned ch) { return 8u << (4 * (ch - 1)); }

constexpr std::uint32_t kRam = 0x2000'0000, kRamSize = 0x400;
constexpr std::uint32_t kSrc = kRam, kDst = kRam + 0x100;
constexpr Picoseconds kItem = 3 * kPsPerS / 8'000'000;  // three HCLK cycles at 8 MHz

struct DmaFixture : ChipFixture {
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);

    DmaFixture() {
        w(chip.rcc, 0x14, 0x15);  // DMA1EN, with the SRAM and flash interface clocks of reset
        chip.dma1.set_bus({[this](std::uint32_t a, unsigned n) -> std::optional<std::uint32_t> {
                               if (a - kRam < kRamSize) {
                                   std::uint32_t v = 0;
                                   std::memcpy(&v, ram.data() + (a - kRam), n);
                                   return v;
                               }
                               if (RegisterPeripheral* p = block_at(a)) return p->read(a - p->base(), n);
                               return std::nullopt;
                           },
                           [this](std::uint32_t a, std::uint32_t v, unsigned n) {
                               if (a - kRam < kRamSize) {
                                   std::memcpy(ram.data() + (a - kRam), &v, n);
                                   return true;
                               }
                               RegisterPeripheral* p = block_at(a);
                               if (p) p->write(a - p->base(), v, n);
                               return p != nullptr;
                           }});
    }
    RegisterPeripheral* block_at(std::uint32_t a) {
        for (RegisterPeripheral* p : chip.all())
            if (a - p->base() < p->size()) return p;
        return nullptr;
    }
    void fill(std::uint32_t addr, std::vector<std::uint8_t> bytes) {
        std::memcpy(ram.data() + (addr - kRam), bytes.data(), bytes.size());
    }
    std::vector<std::uint8_t> bytes(std::uint32_t addr, std::size_t n) const {
        return {ram.begin() + (addr - kRam), ram.begin() + (addr - kRam + n)};
    }
    void setup(unsigned ch, std::uint32_t peripheral, std::uint32_t memory, std::uint32_t count) {
        auto& d = chip.dma1;
        w(d, cpar(ch), peripheral);
        w(d, cmar(ch), memory);
        w(d, cndtr(ch), count);
    }
    std::uint32_t isr() { return r(chip.dma1, kIsr); }
};

// The packing rules: each side moves items of its own size; a narrower source is zero-extended,
// a wider one keeps its low bytes.
struct PackingCase {
    unsigned source_bits, destination_bits;
    std::vector<std::uint8_t> destination;  // after four items from B0 B1 B2 ... B7 ...
};

class DmaPacking : public DmaFixture, public ::testing::WithParamInterface<PackingCase> {};

TEST_P(DmaPacking, MemoryToMemoryMovesItemsBySize) {
    const PackingCase& c = GetParam();
    std::vector<std::uint8_t> src(16);
    for (unsigned i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(0xB0 + i);
    fill(kSrc, src);
    fill(kDst, std::vector<std::uint8_t>(16, 0xEE));
    setup(1, kSrc, kDst, 4);  // DIR = 0: from the peripheral address to the memory address
    w(chip.dma1, ccr(1), kMem2mem | kPinc | kMinc | psize(c.source_bits) | msize(c.destination_bits) | kEn);
    run_for(4 * kItem);
    EXPECT_EQ(bytes(kDst, c.destination.size()), c.destination);
    EXPECT_EQ(r(chip.dma1, cndtr(1)), 0u);
    EXPECT_EQ(isr() & (gif(1) | tcif(1) | htif(1)), gif(1) | tcif(1) | htif(1));
    EXPECT_EQ(r(chip.dma1, ccr(1)) & kEn, kEn) << "a finished channel stays enabled";
    EXPECT_TRUE(diag.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DmaPacking,
    ::testing::Values(PackingCase{8, 8, {0xB0, 0xB1, 0xB2, 0xB3, 0xEE}},
                      PackingCase{8, 16, {0xB0, 0, 0xB1, 0, 0xB2, 0, 0xB3, 0, 0xEE}},
                      PackingCase{8, 32, {0xB0, 0, 0, 0, 0xB1, 0, 0, 0, 0xB2, 0, 0, 0, 0xB3, 0, 0, 0}},
                      PackingCase{16, 8, {0xB0, 0xB2, 0xB4, 0xB6, 0xEE}},
                      PackingCase{32, 8, {0xB0, 0xB4, 0xB8, 0xBC, 0xEE}},
                      PackingCase{32, 16, {0xB0, 0xB1, 0xB4, 0xB5, 0xB8, 0xB9, 0xBC, 0xBD, 0xEE}},
                      PackingCase{16, 32, {0xB0, 0xB1, 0, 0, 0xB2, 0xB3, 0, 0, 0xB4, 0xB5, 0, 0, 0xB6, 0xB7, 0, 0}}));

TEST_F(DmaFixture, ItemsTakeThreeBusCyclesEach) {
    fill(kSrc, {1, 2, 3, 4});
    setup(1, kSrc, kDst, 4);
    w(chip.dma1, ccr(1), kMem2mem | kPinc | kMinc | kEn);
    run_for(4 * kItem - 1);
    EXPECT_EQ(r(chip.dma1, cndtr(1)), 1u);
    run_for(1);
    EXPECT_EQ(r(chip.dma1, cndtr(1)), 0u);
}

TEST_F(DmaFixture, FixedAddressesWithoutIncrement) {
    fill(kSrc, {7, 8, 9});
    setup(1, kSrc, kDst, 3);
    w(chip.dma1, ccr(1), kMem2mem | kPinc | kEn);  // MINC clear: every item to the same byte
    run_for(3 * kItem);
    EXPECT_EQ(bytes(kDst, 2), (std::vector<std::uint8_t>{9, 0}));
}

TEST_F(DmaFixture, HalfAndCompleteFlagsRaiseTheChannelInterruptAndIfcrClearsThem) {
    setup(3, kSrc, kDst, 4);
    w(chip.dma1, ccr(3), kMem2mem | kPinc | kMinc | kHtie | kEn);
    run_for(2 * kItem);
    EXPECT_EQ(isr(), gif(3) | htif(3));
    EXPECT_TRUE(irq.high(Dma::kFirstIrq + 2));
    run_for(2 * kItem);
    EXPECT_EQ(isr(), gif(3) | htif(3) | tcif(3));
    w(chip.dma1, kIfcr, tcif(3));  // CTCIF3 leaves HTIF3, and GIF3 with it
    EXPECT_EQ(isr(), gif(3) | htif(3));
    EXPECT_TRUE(irq.high(Dma::kFirstIrq + 2));
    w(chip.dma1, kIfcr, htif(3));
    EXPECT_EQ(isr(), 0u) << "GIF3 goes with the last flag of its channel";
    EXPECT_FALSE(irq.high(Dma::kFirstIrq + 2));
    EXPECT_EQ(r(chip.dma1, kIfcr), 0u);

    setup(5, kSrc, kDst, 2);
    w(chip.dma1, ccr(5), kMem2mem | kTcie | kEn);
    run_for(2 * kItem);
    EXPECT_TRUE(irq.high(Dma::kFirstIrq + 4));
    w(chip.dma1, kIfcr, gif(5));  // CGIF5 clears every flag of the channel
    EXPECT_EQ(isr(), 0u);
    EXPECT_FALSE(irq.high(Dma::kFirstIrq + 4));
}

TEST_F(DmaFixture, CircularModeReloadsCountAndAddresses) {
    auto request = chip.dma1.request_line(2);
    fill(kSrc, {0x11, 0x22, 0x33});
    setup(2, kDst, kSrc, 3);
    w(chip.dma1, ccr(2), kDirFromMemory | kCirc | kMinc | kTcie | kEn);  // three bytes to one place, again and again
    std::vector<std::uint8_t> seen;
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < 7; ++i) {
        request(true);
        run_for(kItem);
        seen.push_back(ram[kDst - kRam]);
        counts.push_back(r(chip.dma1, cndtr(2)));
    }
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11}));
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 1, 3, 2, 1, 3, 2}));
    EXPECT_EQ(isr() & tcif(2), tcif(2));
    EXPECT_EQ(chip.dma1.items_moved(2), 7u);
    run_for(10 * kItem);
    EXPECT_EQ(chip.dma1.items_moved(2), 7u) << "one item per request";
}

TEST_F(DmaFixture, ARequestWaitsForTheChannelAndADroppedOneIsGone) {
    auto request = chip.dma1.request_line(4);
    setup(4, kSrc, kDst, 5);
    request(true);
    run_for(5 * kItem);
    EXPECT_EQ(chip.dma1.items_moved(4), 0u) << "the channel is disabled";
    w(chip.dma1, ccr(4), kEn);
    run_for(kItem);
    EXPECT_EQ(chip.dma1.items_moved(4), 1u);
    request(true);
    request(false);
    run_for(5 * kItem);
    EXPECT_EQ(chip.dma1.items_moved(4), 1u);
}

struct PriorityCase {
    std::uint32_t level_low_channel, level_high_channel;
    unsigned first;  // the channel that finishes its block first
};

class DmaPriority : public DmaFixture, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(DmaPriority, HigherLevelFirstThenLowerChannel) {
    const PriorityCase& c = GetParam();
    setup(2, kSrc, kDst, 4);
    setup(6, kSrc, kDst + 0x10, 4);
    w(chip.dma1, ccr(6), kMem2mem | pl(c.level_high_channel) | kEn);
    w(chip.dma1, ccr(2), kMem2mem | pl(c.level_low_channel) | kEn);
    run_for(4 * kItem);
    const unsigned other = c.first == 2 ? 6 : 2;
    EXPECT_EQ(r(chip.dma1, cndtr(c.first)), 0u);
    EXPECT_EQ(r(chip.dma1, cndtr(other)), 4u);
    run_for(4 * kItem);
    EXPECT_EQ(r(chip.dma1, cndtr(other)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, DmaPriority,
                         ::testing::Values(PriorityCase{0, 0, 2}, PriorityCase{3, 3, 2}, PriorityCase{0, 1, 6},
                                           PriorityCase{2, 3, 6}, PriorityCase{3, 1, 2}));

TEST_F(DmaFixture, NothingAtTheAddressIsATransferError) {
    setup(7, 0x6000'0000, kDst, 3);
    w(chip.dma1, ccr(7), kMem2mem | kTeie | kEn);
    run_for(3 * kItem);
    EXPECT_EQ(isr(), gif(7) | teif(7));
    EXPECT_EQ(r(chip.dma1, ccr(7)) & kEn, 0u) << "the channel is disabled";
    EXPECT_EQ(r(chip.dma1, cndtr(7)), 3u);
    EXPECT_TRUE(irq.high(Dma::kFirstIrq + 6));
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_EQ(diag.entries()[0].kind, Diagnostic::Kind::FirmwareError);
    EXPECT_NE(diag.entries()[0].message.find("0x60000000"), std::string::npos);
}

TEST_F(DmaFixture, ChannelRegistersAreKeptWhileEnabled) {
    setup(1, kSrc, kDst, 0);
    w(chip.dma1, ccr(1), kMem2mem | kEn);
    run_for(3 * kItem);
    EXPECT_EQ(chip.dma1.items_moved(1), 0u) << "a count of 0 moves nothing";
    for (std::uint32_t reg : {cndtr(1), cpar(1), cmar(1)}) {
        const std::uint32_t before = r(chip.dma1, reg);
        w(chip.dma1, reg, 8);
        EXPECT_EQ(r(chip.dma1, reg), before);
    }
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 3u);
    w(chip.dma1, ccr(1), 0);
    w(chip.dma1, cndtr(1), 8);
    EXPECT_EQ(r(chip.dma1, cndtr(1)), 8u);
}

TEST_F(DmaFixture, CircularMemoryToMemoryIsReported) {
    setup(1, kSrc, kDst, 2);
    w(chip.dma1, ccr(1), kMem2mem | kCirc | kEn);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

TEST_F(DmaFixture, ClockOffMeansNoRegistersAndNoTransfers) {
    setup(1, kSrc, kDst, 2);
    w(chip.rcc, 0x14, 0x14);  // DMA1EN clear
    w(chip.dma1, ccr(1), kMem2mem | kEn);
    run_for(4 * kItem);
    w(chip.rcc, 0x14, 0x15);
    EXPECT_EQ(r(chip.dma1, ccr(1)), 0u) << "the write was lost";
    EXPECT_EQ(chip.dma1.items_moved(1), 0u);
}

// The blocks' requests, through the chip's request table.
TEST_F(DmaFixture, AdcScanInCircularModeFillsABuffer) {
    enable_all_clocks();
    chip.adc1.set_analog_input([](unsigned channel, Picoseconds) -> std::uint16_t { return 100 + channel; });
    auto& adc = chip.adc1;
    w(adc, 0x08, 1);  // ADON
    run_for(2 * kPsPerUs);
    w(adc, 0x04, 1u << 8);           // SCAN
    w(adc, 0x2C, 1u << 20);          // L = 1: two conversions
    w(adc, 0x34, 3u | (5u << 5));    // SQ1 = 3, SQ2 = 5
    setup(1, 0x4001'244C, kDst, 4);  // ADC1 DR
    w(chip.dma1, ccr(1), kCirc | kMinc | psize(16) | msize(16) | kTcie | kEn);
    w(adc, 0x08, 1u | 2u | (1u << 8));                                         // CONT, DMA
    w(adc, 0x08, 1u | 2u | (1u << 8) | (7u << 17) | (1u << 20) | (1u << 22));  // SWSTART
    run_for(200 * kPsPerUs);
    EXPECT_EQ(bytes(kDst, 8), (std::vector<std::uint8_t>{103, 0, 105, 0, 103, 0, 105, 0}));
    EXPECT_GT(chip.dma1.items_moved(1), 8u);
    EXPECT_EQ(isr() & tcif(1), tcif(1));
    EXPECT_TRUE(irq.high(Dma::kFirstIrq));
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), 0u);
}

TEST_F(DmaFixture, UsartSendsABufferOnTransmitRequests) {
    enable_all_clocks();
    auto& u = chip.usart2;
    w(u, 0x08, 0x45);                    // BRR: 115200 baud at 8 MHz
    w(u, 0x0C, (1u << 13) | (1u << 3));  // UE, TE
    fill(kSrc, {'d', 'm', 'a'});
    setup(7, 0x4000'4404, kSrc, 3);  // USART2 DR
    w(chip.dma1, ccr(7), kDirFromMemory | kMinc | kEn);
    w(u, 0x14, 1u << 7);  // DMAT
    run_for(2 * kPsPerMs);
    ASSERT_EQ(u.transmitted().size(), 3u);
    EXPECT_EQ(u.transmitted()[0].data, 'd');
    EXPECT_EQ(u.transmitted()[2].data, 'a');
    EXPECT_EQ(isr() & tcif(7), tcif(7));
    EXPECT_TRUE(diag.entries().empty());
}

// USART1 and USART3 request their own channels: TX on 4 and 2.
TEST_F(DmaFixture, EachUsartTransmitterRequestsItsChannel) {
    enable_all_clocks();
    fill(kSrc, {'u'});
    for (const auto& [number, channel] : {std::pair{1u, 4u}, std::pair{3u, 2u}}) {
        Usart& u = *chip.usart(number);
        w(u, 0x08, 0x45);
        w(u, 0x0C, (1u << 13) | (1u << 3));  // UE, TE
        setup(channel, u.base() + 0x04, kSrc, 1);
        w(chip.dma1, ccr(channel), kDirFromMemory | kMinc | kEn);
        w(u, 0x14, 1u << 7);  // DMAT
        run_for(2 * kPsPerMs);
        ASSERT_EQ(u.transmitted().size(), 1u) << "USART" << number;
        EXPECT_EQ(u.transmitted()[0].data, 'u');
        EXPECT_EQ(isr() & tcif(channel), tcif(channel)) << "USART" << number;
    }
    EXPECT_TRUE(diag.entries().empty());
}

// SPI1 full duplex by DMA (TX on channel 3, RX on 2) with the CRC: the last TX item ends the data,
// the CRC frame follows on its own and is not requested.
TEST_F(DmaFixture, SpiExchangesABufferAndAppendsItsCrc) {
    enable_all_clocks();
    w(chip.rcc, 0x18, r(chip.rcc, 0x18) | (1u << 12));  // SPI1EN
    auto& spi = chip.spi1;
    std::vector<std::uint16_t> sent;
    spi.set_exchange([&sent](std::uint16_t mosi, unsigned) -> std::optional<std::uint16_t> {
        sent.push_back(mosi);
        return static_cast<std::uint16_t>(mosi + 1);
    });
    fill(kSrc, {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    setup(2, 0x4001'300C, kDst, 9);
    w(chip.dma1, ccr(2), kMinc | pl(1) | kEn);
    setup(3, 0x4001'300C, kSrc, 9);
    w(chip.dma1, ccr(3), kDirFromMemory | kMinc | kEn);
    constexpr std::uint32_t kMaster = (1u << 2) | (1u << 6) | (1u << 8) | (1u << 9), kCrcen = 1u << 13;
    w(spi, 0x00, kMaster | kCrcen);
    w(spi, 0x04, 3u);  // TXDMAEN, RXDMAEN
    run_for(12 * spi.frame_time());
    EXPECT_EQ(bytes(kDst, 10), (std::vector<std::uint8_t>{'2', '3', '4', '5', '6', '7', '8', '9', ':', 0}));
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent.back(), 0xF4) << "CRC-8 (0x07) of \"123456789\"";
    EXPECT_EQ(isr() & (tcif(2) | tcif(3)), tcif(2) | tcif(3));
    EXPECT_EQ(r(spi, 0x08) & 0x91u, 0x11u) << "the CRC frame waits in DR (RXNE), mismatched (CRCERR), BSY clear";
    EXPECT_EQ(r(spi, 0x0C), 0xF5u);
    EXPECT_TRUE(diag.entries().empty());
}

// I2C1 master by DMA: the transmitter's bytes from memory (channel 6), the receiver's into memory
// (channel 7) with LAST, so that the byte the DMA takes last goes unacknowledged.
TEST_F(DmaFixture, I2cMasterMovesItsBytesAndLastEndsTheRead) {
    struct Target : I2cTarget {
        std::vector<std::uint8_t> written;
        std::vector<bool> answers;
        std::uint8_t next = 0x60;
        bool address(std::uint8_t a, bool) override { return a == 0x50; }
        bool write(std::uint8_t b) override {
            written.push_back(b);
            return true;
        }
        std::uint8_t read() override { return next++; }
        void read_answered(bool ack) override { answers.push_back(ack); }
        void stop() override {}
    } target;
    enable_all_clocks();
    w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | (1u << 21));  // I2C1EN
    auto& i2c = chip.i2c1;
    i2c.set_bus(&target);
    constexpr std::uint32_t kPe = 1u << 0, kStart = 1u << 8, kStop = 1u << 9, kAck = 1u << 10;
    constexpr std::uint32_t kDmaen = 1u << 11, kLast = 1u << 12, kSb = 1u << 0, kAddr = 1u << 1, kBtf = 1u << 2;
    w(i2c, 0x04, 8);    // FREQ
    w(i2c, 0x1C, 40);   // 100 kHz
    w(i2c, 0x00, kPe);  // PE
    const auto until = [&](std::uint32_t flags) {
        for (int i = 0; i < 4000 && !(r(i2c, 0x14) & flags); ++i) run_for(2 * kPsPerUs);
        return (r(i2c, 0x14) & flags) != 0;
    };
    const auto address = [&](std::uint8_t byte) {
        w(i2c, 0x00, r(i2c, 0x00) | kStart);
        ASSERT_TRUE(until(kSb));
        w(i2c, 0x10, byte);
        ASSERT_TRUE(until(kAddr));
        r(i2c, 0x14);
        r(i2c, 0x18);
    };
    fill(kSrc, {0x00, 0xC1, 0xC2});
    setup(6, 0x4000'5410, kSrc, 3);
    w(chip.dma1, ccr(6), kDirFromMemory | kMinc | kEn);
    w(i2c, 0x04, 8 | kDmaen);
    address(0xA0);
    ASSERT_TRUE(until(kBtf));
    EXPECT_EQ(target.written, (std::vector<std::uint8_t>{0x00, 0xC1, 0xC2}));
    EXPECT_EQ(isr() & tcif(6), tcif(6));

    setup(7, 0x4000'5410, kDst, 3);
    w(chip.dma1, ccr(7), kMinc | kEn);
    w(i2c, 0x04, 8 | kDmaen | kLast);
    w(i2c, 0x00, kPe | kAck);
    address(0xA1);  // a repeated START
    for (int i = 0; i < 100 && !(isr() & tcif(7)); ++i) run_for(10 * kPsPerUs);
    w(i2c, 0x00, r(i2c, 0x00) | kStop);
    run_for(100 * kPsPerUs);
    EXPECT_EQ(bytes(kDst, 4), (std::vector<std::uint8_t>{0x60, 0x61, 0x62, 0}));
    EXPECT_EQ(target.answers, (std::vector<bool>{true, true, false})) << "LAST: the third byte is not acknowledged";
    EXPECT_TRUE(diag.entries().empty());
}

TEST_F(DmaFixture, UsartReceiverFillsABufferAndItsReadsClearRxne) {
    enable_all_clocks();
    auto& u = chip.usart2;
    w(u, 0x08, 0x45);
    w(u, 0x0C, (1u << 13) | (1u << 2));  // UE, RE
    setup(6, 0x4000'4404, kDst, 3);
    w(chip.dma1, ccr(6), kMinc | kEn);
    w(u, 0x14, 1u << 6);  // DMAR
    for (std::uint16_t c : {'r', 'x', '!'}) {
        u.receive(c);
        run_for(100 * kPsPerUs);
        EXPECT_EQ(r(u, 0x00) & (1u << 5), 0u) << "the DMA's read of DR took the character";
    }
    EXPECT_EQ(bytes(kDst, 3), (std::vector<std::uint8_t>{'r', 'x', '!'}));
    EXPECT_EQ(u.overruns(), 0u);
    EXPECT_TRUE(diag.entries().empty());
}

TEST_F(DmaFixture, TimerUpdatesAndComparesRequestTheirChannels) {
    enable_all_clocks();
    w(chip.rcc, 0x1C, r(chip.rcc, 0x1C) | 1u);  // TIM2EN
    auto& t = chip.tim2;
    w(t, 0x28, 7);              // PSC: 1 MHz
    w(t, 0x2C, 99);             // ARR: an update every 100 us
    w(t, 0x14, 1);              // UG
    setup(2, kDst, kSrc, 100);  // TIM2_UP on channel 2
    w(chip.dma1, ccr(2), kDirFromMemory | kEn);
    setup(1, kDst, kSrc, 100);  // TIM2_CH3 on channel 1
    w(chip.dma1, ccr(1), kDirFromMemory | kEn);
    w(t, 0x3C, 50);                      // CCR3
    w(t, 0x1C, 0x10u);                   // CCMR2: OC3M = 001
    w(t, 0x0C, (1u << 8) | (1u << 11));  // UDE, CC3DE
    w(t, 0x00, 1);                       // CEN
    run_for(1000 * kPsPerUs + kPsPerUs);
    EXPECT_EQ(chip.dma1.items_moved(2), 10u);
    EXPECT_EQ(chip.dma1.items_moved(1), 10u);
    EXPECT_TRUE(diag.entries().empty());
}

TEST_F(DmaFixture, CompareDmaWithoutAChannelIsReported) {
    enable_all_clocks();
    w(chip.tim3, 0x0C, 1u << 10);  // CC2DE: TIM3 has no DMA request for channel 2
    ASSERT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
    EXPECT_NE(diag.entries()[0].message.find("TIM3"), std::string::npos);
}

}  // namespace
}  // namespace lumidrift::sim::test
