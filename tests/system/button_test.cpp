// B1 on PC13: rising edges interrupt once each and change nothing else.
#include "../case_name.hpp"
#include "firmware_fixture.hpp"
#include "lumidrift/sim/register_names.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr unsigned kExti15_10 = 40;

// Runs with the given presses; B1 pulls PC13 low while pressed, so the release is the rising edge.
struct ButtonCase {
    const char* what;
    std::vector<ButtonPress> presses;
    std::uint64_t interrupts;
};

class Button : public FirmwareTest, public ::testing::WithParamInterface<ButtonCase> {
    void configure(Board& b) override {
        b.set_knob(1365);
        b.add_button_presses(GetParam().presses);
    }
};

TEST_P(Button, OneInterruptPerRisingEdge) {
    const auto& c = GetParam();
    run_for(20 * kMs);
    EXPECT_EQ(m().exception_count(exc::irq(kExti15_10)), c.interrupts) << c.what;
    EXPECT_EQ(reg("EXTI", "PR"), 0u) << "pending bit 13 acknowledged";
    EXPECT_EQ(reg("NVIC", "ISPR1"), 0u);
    // Nothing else changed: the loop's values, LD2, the tick.
    for (const auto& p : passes()) EXPECT_EQ(p.led, (std::array<std::optional<std::uint16_t>, 5>{85, 50, 53, 90, 170}));
    EXPECT_FALSE(board->ld2());
    EXPECT_GE(tick(), 19u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Button,
    ::testing::Values(ButtonCase{"steady level", {}, 0},
                      ButtonCase{"press held: falling edge only", {{5 * kMs, 30 * kMs, 0}}, 0},
                      ButtonCase{"press and release", {{5 * kMs, 7 * kMs, 0}}, 1},
                      ButtonCase{"two presses", {{3 * kMs, 4 * kMs, 0}, {9 * kMs, 12 * kMs, 0}}, 2},
                      ButtonCase{"bounce 1: 1 + 2 rising transitions", {{5 * kMs, 9 * kMs, 1}}, 3},
                      ButtonCase{"bounce 3: 3 + 4 rising transitions", {{5 * kMs, 9 * kMs, 3}}, 7}),
    lumidrift::case_names::named_by(&ButtonCase::what));

TEST_F(FirmwareTest, HandlerClearsOnlyLine13) {
    board->add_button_press({4 * kMs, 6 * kMs, 0});
    run_for(5 * kMs);
    // A pending bit of a masked line that no handler serves.
    const RegisterSpec& pr = *find_register(chip().exti, "PR");
    chip().exti.regs().set(pr, chip().exti.regs().stored(pr) | 1u << 12);
    const std::uint32_t ticks = tick();
    m().clear_exception_log();
    run_for(1500 * kUs);
    EXPECT_EQ(m().exception_count(exc::irq(kExti15_10)), 1u);
    EXPECT_EQ(reg("EXTI", "PR"), 1u << 12) << "line 12 left pending, line 13 cleared";
    EXPECT_GE(tick() - ticks, 1u);
    // The handler ran and returned to thread mode.
    EXPECT_EQ(m().ipsr(), 0u);
}

}  // namespace
}  // namespace lumidrift::sim::test
