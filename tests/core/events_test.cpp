// WFE and the event register on small images: what sets it (SEV, exception entry and return, a
// newly pending exception with SEVONPEND) lets a WFE pass, and a WFE sleeps through an exception
// the masks hold back.
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

struct EventCase {
    const char* name;
    std::uint32_t mode;
    std::uint32_t mask;         // mode 2: 0 PRIMASK, 1 BASEPRI
    std::uint32_t sevonpend;    // mode 2: SCR.SEVONPEND
    std::uint32_t before_tick;  // WFEs passed before the first SysTick tick (1 ms)
    std::uint32_t after;        // ... and by 3 ms
};

class Wfe : public ::testing::TestWithParam<EventCase> {};

TEST_P(Wfe, PassesOnlyWithAnEventRegistered) {
    const EventCase& c = GetParam();
    Machine m;
    load(m, "events");
    set_word(m, "mode", c.mode);
    set_word(m, "mask", c.mask);
    set_word(m, "sevonpend", c.sevonpend);
    ASSERT_EQ(m.run_for(900_us).reason, RunStop::TimeReached);
    EXPECT_EQ(word(m, "stage"), c.before_tick);
    ASSERT_EQ(m.run_for(2100_us).reason, RunStop::TimeReached);
    EXPECT_EQ(word(m, "stage"), c.after);
    EXPECT_EQ(word(m, "ticks"), 0u) << "no SysTick handler runs";
    EXPECT_LT(m.instructions(), 100u) << "the core ran on instead of sleeping";
}

INSTANTIATE_TEST_SUITE_P(Events, Wfe,
                         ::testing::Values(EventCase{"SevThenWfe", 0, 0, 0, 1, 1},
                                           EventCase{"WfeAfterExceptionReturn", 1, 0, 0, 1, 1},
                                           EventCase{"PrimaskWithSevonpend", 2, 0, 1, 0, 1},
                                           EventCase{"PrimaskWithoutSevonpend", 2, 0, 0, 0, 0},
                                           EventCase{"BasepriWithSevonpend", 2, 1, 1, 0, 1},
                                           EventCase{"BasepriWithoutSevonpend", 2, 1, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A SEV sets the event register: the loop whose WFE it lets pass runs on, the core never sleeps.
TEST(Sev, LetsEveryWfePass) {
    Machine m;
    load(m, "events");
    set_word(m, "mode", 3);
    ASSERT_EQ(m.run_for(30_ms).reason, RunStop::TimeReached);
    EXPECT_GT(word(m, "stage"), 10'000u) << "the loop slept";
}

}  // namespace
}  // namespace lumidrift::sim::test
