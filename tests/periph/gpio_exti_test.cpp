// Pin levels from the port configuration, and EXTI edges, pending bits and the interrupt line.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// A peripheral output held at a fixed level.
struct Steady : DigitalSource {
    bool level = false;
    bool level_at(Picoseconds) const override { return level; }
    std::optional<Picoseconds> next_change_after(Picoseconds) const override { return std::nullopt; }
};

struct PinCase {
    const char* what;
    std::uint32_t nibble;  // CNF:MODE of pin 4
    bool odr;
    std::optional<bool> board;
    bool alternate;
    bool level;
    bool idr;
};

class PinLevel : public ChipFixture, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinLevel, FollowsTheConfiguration) {
    const auto& c = GetParam();
    enable_all_clocks();
    GpioPort& b = chip.port('B');
    Steady alt;
    alt.level = c.alternate;
    b.connect_alternate(4, &alt);
    w(b, 0x00, (0x4444'4444u & ~0xF0000u) | (c.nibble << 16));
    w(b, 0x0C, c.odr ? 0x10 : 0);
    b.set_input(4, c.board);
    EXPECT_EQ(b.level(4), c.level) << c.what;
    EXPECT_EQ((r(b, 0x08) >> 4) & 1u, c.idr ? 1u : 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinLevel,
    ::testing::Values(PinCase{"analog: digital path off", 0x0, true, true, false, false, false},
                      PinCase{"floating input shows the board", 0x4, false, true, false, true, true},
                      PinCase{"undriven floating input reads low", 0x4, true, std::nullopt, false, false, false},
                      PinCase{"pull-up from ODR", 0x8, true, std::nullopt, false, true, true},
                      PinCase{"pull-down from ODR", 0x8, false, std::nullopt, false, false, false},
                      PinCase{"board overrides the pull", 0x8, true, false, false, false, false},
                      PinCase{"push-pull drives ODR", 0x2, true, false, false, true, true},
                      PinCase{"push-pull low", 0x3, false, true, true, false, false},
                      PinCase{"open drain released", 0x6, true, true, false, true, true},
                      PinCase{"open drain pulls low", 0x6, false, true, false, false, false},
                      PinCase{"alternate function follows the peripheral", 0xA, false, std::nullopt, true, true, true},
                      PinCase{"alternate function low", 0xA, true, std::nullopt, false, false, false},
                      PinCase{"alternate open drain low", 0xE, true, true, false, false, false}));

TEST_F(ChipFixture, BitSetResetRegisters) {
    enable_all_clocks();
    GpioPort& a = chip.port('A');
    w(a, 0x10, 0x0000'0021);
    EXPECT_EQ(r(a, 0x0C), 0x21u);
    w(a, 0x10, 0x0021'0001);  // set and reset of pin 0 together: set wins; pin 5 reset
    EXPECT_EQ(r(a, 0x0C), 0x01u);
    w(a, 0x14, 0xFFFF'0001);
    EXPECT_EQ(r(a, 0x0C), 0x00u);
    EXPECT_EQ(r(a, 0x10), 0u);
    EXPECT_EQ(r(a, 0x14), 0u);
}

// PC13 as the firmware sets it: floating input, EXTI line 13 from port C on the rising edge.
struct ButtonLine : ChipFixture {
    void SetUp() override {
        enable_all_clocks();
        w(chip.afio, 0x14, 0x0020);
        w(chip.exti, 0x08, 0x2000);  // RTSR
        w(chip.exti, 0x00, 0x2000);  // IMR
        chip.port('C').set_input(13, false);
    }
    std::uint32_t pr() { return r(chip.exti, 0x14); }
};

TEST_F(ButtonLine, RisingEdgeSetsPendingAndRaisesIrq40UntilCleared) {
    chip.port('C').set_input(13, true);
    EXPECT_EQ(pr(), 0x2000u);
    EXPECT_TRUE(irq.high(40));
    w(chip.exti, 0x14, 0x2000);
    EXPECT_EQ(pr(), 0u);
    EXPECT_FALSE(irq.high(40));
}

TEST_F(ButtonLine, FallingEdgeAndSteadyLevelGiveNothing) {
    chip.port('C').set_input(13, true);
    w(chip.exti, 0x14, 0x2000);
    irq.changes.clear();
    chip.port('C').set_input(13, false);
    chip.port('C').set_input(13, false);
    run_for(10 * kPsPerMs);
    EXPECT_EQ(pr(), 0u);
    EXPECT_TRUE(irq.changes.empty());
}

TEST_F(ButtonLine, EdgesWhilePendingKeepOneRequest) {
    for (int i = 0; i < 3; ++i) {
        chip.port('C').set_input(13, true);
        chip.port('C').set_input(13, false);
    }
    EXPECT_EQ(pr(), 0x2000u);
    EXPECT_EQ(irq.changes.size(), 1u) << "one level rise until PR is cleared";
}

TEST_F(ButtonLine, OtherPortsAndMaskedLinesDoNotInterrupt) {
    chip.port('A').set_input(13, true);  // line 13 listens to port C
    EXPECT_EQ(pr(), 0u);
    w(chip.exti, 0x00, 0);
    chip.port('C').set_input(13, true);
    EXPECT_EQ(pr(), 0x2000u) << "the edge is still recorded";
    EXPECT_FALSE(irq.high(40)) << "but the masked line raises no interrupt";
    w(chip.exti, 0x14, 0x0001);  // clearing another line leaves line 13 pending
    EXPECT_EQ(pr(), 0x2000u);
}

TEST_F(ButtonLine, FallingTriggerAndSoftwareTrigger) {
    w(chip.exti, 0x0C, 0x2000);
    chip.port('C').set_input(13, true);
    w(chip.exti, 0x14, 0x2000);
    chip.port('C').set_input(13, false);
    EXPECT_EQ(pr(), 0x2000u);
    w(chip.exti, 0x14, 0x2000);
    w(chip.exti, 0x10, 0x0001);  // SWIER line 0
    EXPECT_EQ(pr(), 0x0001u);
    EXPECT_FALSE(irq.high(6)) << "line 0 is masked";
    w(chip.exti, 0x14, 0x0001);
    EXPECT_EQ(r(chip.exti, 0x10), 0u) << "SWIER bit clears with its pending bit";
}

TEST(ExtiLines, SharedVectors) {
    EXPECT_EQ(Exti::irq_of_line(0), 6u);
    EXPECT_EQ(Exti::irq_of_line(4), 10u);
    EXPECT_EQ(Exti::irq_of_line(5), 23u);
    EXPECT_EQ(Exti::irq_of_line(9), 23u);
    EXPECT_EQ(Exti::irq_of_line(10), 40u);
    EXPECT_EQ(Exti::irq_of_line(15), 40u);
}

}  // namespace
}  // namespace lumidrift::sim::test
