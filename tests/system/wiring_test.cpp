// The board's wiring declaration against the firmware on the board: each LED's pin carries the
// timer channel the declaration names, and that channel holds the LED's value of the pass; the
// board's pin names come from the same declaration.
#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

struct Wiring : FirmwareTest {
    void configure(Board& b) override { b.set_knob(1024); }
};

TEST_F(Wiring, EachLedsPinCarriesTheTimerChannelItsPassValueGoesTo) {
    ASSERT_EQ(m().run_for(20 * kMs).reason, RunStop::TimeReached);
    const auto pass = recorder->last_sampled();
    ASSERT_TRUE(pass);
    for (std::size_t i = 0; i < kLedCount; ++i) {
        const LedWiring& w = kLeds[i];
        Timer& t = w.timer == LedTimer::Tim1 ? chip().tim1 : chip().tim3;
        EXPECT_EQ(t.instance().name, kLedCompare[i].block) << w.label;
        EXPECT_EQ("CCR" + std::to_string(w.channel), kLedCompare[i].reg) << w.label;
        EXPECT_TRUE(chip().carries({static_cast<unsigned>(w.pin.port - 'A'), w.pin.pin}, t.output(w.channel)))
            << w.label << " on " << w.pin.name();
        ASSERT_TRUE(pass->led[i]) << w.label;
        EXPECT_EQ(t.active_compare(w.channel), *pass->led[i]) << w.label;
    }
}

struct NameCase {
    BoardPin pin;
    const char* name;
};

class BoardPinNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(BoardPinNames, LabelWhereTheBoardHasOne) {
    EXPECT_EQ(board_pin_name(GetParam().pin.port, GetParam().pin.pin), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, BoardPinNames,
                         ::testing::Values(NameCase{{'A', 6}, "led0"}, NameCase{{'A', 9}, "led2"},
                                           NameCase{{'A', 8}, "led3"}, NameCase{{'A', 10}, "led4"},
                                           NameCase{{'A', 5}, "ld2"}, NameCase{{'A', 2}, "usart_tx"},
                                           NameCase{{'A', 3}, "usart_rx"}, NameCase{{'C', 13}, "b1"},
                                           NameCase{{'A', 13}, "tms"}, NameCase{{'A', 4}, "pa4"},
                                           NameCase{{'B', 4}, "pb4"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumidrift::sim::test
