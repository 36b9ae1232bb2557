#include <gtest/gtest.h>

#include "lumidrift/sim/peripheral.hpp"

using namespace lumidrift::sim;

namespace {

struct WriteCase {
    const char* what;
    Access access;
    std::uint32_t stored;
    std::uint32_t written;
    std::uint32_t read_back;
};

class AccessKinds : public ::testing::TestWithParam<WriteCase> {};

TEST_P(AccessKinds, WriteThenRead) {
    const auto& c = GetParam();
    RegisterSpec decl{"R", 0, 0, c.access, {}, 0x0000'00FFu};
    const auto eff = apply_write(decl, c.stored, c.written);
    EXPECT_EQ(read_value(decl, eff.after), c.read_back) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, AccessKinds,
                         ::testing::Values(WriteCase{"rw takes the value", Access::rw, 0x0F, 0xA5, 0xA5},
                                           WriteCase{"rw drops unimplemented bits", Access::rw, 0x00, 0x1FF, 0xFF},
                                           WriteCase{"ro ignores writes", Access::ro, 0x3C, 0xFF, 0x3C},
                                           WriteCase{"wo reads 0", Access::wo, 0x00, 0x5A, 0x00},
                                           WriteCase{"rc_w0: 0 clears, 1 keeps", Access::rc_w0, 0x0F, 0xF5, 0x05},
                                           WriteCase{"rc_w0 never sets", Access::rc_w0, 0x00, 0xFF, 0x00},
                                           WriteCase{"rc_w1: 1 clears, 0 keeps", Access::rc_w1, 0x0F, 0x05, 0x0A},
                                           WriteCase{"rc_w1 never sets", Access::rc_w1, 0x00, 0xF0, 0x00}));

TEST(AccessKinds, WriteOnlyValueIsKeptForInspection) {
    RegisterSpec decl{"MAPR", 4, 0, Access::rw, {{"SWJ_CFG", 24, 3, Access::wo}, {"REMAP", 0, 4, Access::rw}}};
    const auto eff = apply_write(decl, 0, 0x0200'0003u);
    EXPECT_EQ(eff.after, 0x0200'0003u);
    EXPECT_EQ(read_value(decl, eff.after), 0x3u);
}

TEST(AccessKinds, ByteLanesLimitTheWrite) {
    RegisterSpec decl{"SR", 0, 0, Access::rc_w0, {}, 0xFFFF};
    // A byte write to the upper byte must not clear flags of the lower byte.
    const auto eff = apply_write(decl, 0xFFFF, 0x0000, 0xFF00);
    EXPECT_EQ(eff.after, 0x00FFu);
}

struct NullIrq : InterruptController {
    void set_irq_level(unsigned, bool) override {}
    void pulse_irq(unsigned) override {}
};

struct Fixture : ::testing::Test {
    Scheduler sched;
    ClockTree clocks;
    NullIrq irq;
    Diagnostics diag;
    RegisterPeripheral block{
        "BLK",
        0x4000'0000,
        0x400,
        {{"CR",
          0x00,
          0x83,
          Access::rw,
          {{"ON", 0, 1, Access::rw}, {"RDY", 1, 1, Access::ro}, {"TRIM", 3, 5, Access::rw, false}}},
         {"SR", 0x04, 0x0C, Access::rc_w0, {}, 0x0F}},
        {sched, clocks, irq, diag}};
};

TEST_F(Fixture, ResetValuesAndReservedBits) {
    EXPECT_EQ(block.read(0x00, 4), 0x83u);
    block.write(0x00, 0xFFFF'FFFF, 4);
    EXPECT_EQ(block.read(0x00, 4), 0xFBu) << "bit 2 and bits above 7 are reserved";
    block.write(0x00, 0, 4);
    EXPECT_EQ(block.read(0x00, 4), 0x02u) << "RDY is read-only";
}

TEST_F(Fixture, SubWordAccesses) {
    EXPECT_EQ(block.read(0x04, 1), 0x0Cu);
    block.write(0x05, 0x00, 1);  // a byte outside the flags changes nothing
    EXPECT_EQ(block.read(0x04, 4), 0x0Cu);
    block.write(0x04, 0xF7, 1);
    EXPECT_EQ(block.read(0x04, 4), 0x04u);
}

TEST_F(Fixture, UnknownOffsetIsAFirmwareErrorAndUnmodelledFieldIsReported) {
    block.write(0x20, 1, 4);
    EXPECT_EQ(block.read(0x20, 4), 0u);
    block.write(0x00, 0x83 | (5u << 3), 4);
    ASSERT_EQ(diag.entries().size(), 2u);
    EXPECT_EQ(diag.entries()[0].kind, Diagnostic::Kind::FirmwareError);
    EXPECT_EQ(diag.entries()[1].kind, Diagnostic::Kind::NotModelled);
    EXPECT_NE(diag.entries()[1].message.find("TRIM"), std::string::npos);
}

TEST_F(Fixture, ClockGateReadsZeroAndDropsWrites) {
    bool on = false;
    block.set_clock_gate([&] { return on; });
    block.write(0x00, 0, 4);
    EXPECT_EQ(block.read(0x00, 4), 0u);
    on = true;
    EXPECT_EQ(block.read(0x00, 4), 0x83u) << "the write while gated was lost";
}

}  // namespace
