// The CRC unit: CRC-32 (0x04C11DB7, MSB first, from 0xFFFFFFFF) over words written to DR.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kDr = 0x00, kIdr = 0x04, kCr = 0x08;

struct CrcFixture : ChipFixture {};

TEST_F(CrcFixture, WordsFeedTheCrcFromItsResetValue) {
    EXPECT_EQ(r(chip.crc, kDr), 0xFFFF'FFFFu);
    w(chip.crc, kDr, 0x1234'5678);
    EXPECT_EQ(r(chip.crc, kDr), 0xDF8A'8A2Bu) << "the value the reference manual's unit gives for one word";
    // A second word goes on from the first result, not from the reset value.
    w(chip.crc, kDr, 0x1234'5678);
    EXPECT_EQ(r(chip.crc, kDr), Crc::step(0xDF8A'8A2Bu, 0x1234'5678));
    EXPECT_NE(r(chip.crc, kDr), 0xDF8A'8A2Bu);
}

TEST_F(CrcFixture, ResetBitRestartsAndReadsZero) {
    w(chip.crc, kDr, 0xCAFE'F00D);
    w(chip.crc, kCr, 1);
    EXPECT_EQ(r(chip.crc, kDr), 0xFFFF'FFFFu);
    EXPECT_EQ(r(chip.crc, kCr), 0u);
    EXPECT_TRUE(diag.entries().empty());
}

TEST_F(CrcFixture, IdrKeepsOneByteAcrossACrcReset) {
    w(chip.crc, kIdr, 0x1A5);
    w(chip.crc, kCr, 1);
    EXPECT_EQ(r(chip.crc, kIdr), 0xA5u);
    chip.crc.reset();
    EXPECT_EQ(r(chip.crc, kIdr), 0u);
}

TEST_F(CrcFixture, NarrowDrWriteIsReported) {
    chip.crc.write(kDr, 0xAB, 1);
    EXPECT_EQ(r(chip.crc, kDr), Crc::step(0xFFFF'FFFFu, 0xAB));
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_EQ(diag.entries()[0].kind, Diagnostic::Kind::NotModelled);
    EXPECT_NE(diag.entries()[0].message.find("32-bit words"), std::string::npos);
}

}  // namespace
}  // namespace lumidrift::sim::test
