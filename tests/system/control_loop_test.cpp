// The control loop: what each pass stores, in which order, and when passes run.
#include <algorithm>

#include "../case_name.hpp"
#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// Runs the firmware image on a simulated board and checks what a control pass samples, computes
// and stores, and when. The knob is set first, run_passes drives the machine until the wanted pass
// has stored its last LED value, and the recorded passes are compared with expected numbers. One
// test bypasses the loop and calls mapValue in the image directly; another uses the bus write log
// and the instruction trace to see the order inside a pass. Passes count from reset, so a later
// run_passes(2) means two in total, not two more.
struct Worked {
    std::uint16_t sample;
    std::array<std::uint16_t, 5> led;
};

class WorkedValues : public FirmwareTest, public ::testing::WithParamInterface<Worked> {
    void configure(Board& b) override { b.set_knob(GetParam().sample); }
};

TEST_P(WorkedValues, PassStoresTheFiveValues) {
    const auto& c = GetParam();
    run_passes(2);
    for (std::size_t i = 0; i < 2; ++i) {
        const PassRecord& p = passes()[i];
        EXPECT_EQ(p.sample, c.sample);
        // The recorded value is an optional, and an empty one compares unequal, so a missing store
        // fails here as well as a wrong one.
        for (unsigned led = 0; led < 5; ++led)
            EXPECT_EQ(p.led[led], c.led[led]) << "sample " << c.sample << " LED" << led;
    }
    // The recorder's view is checked against the timers' compare registers, which still hold what
    // the last pass stored.
    for (unsigned led = 0; led < 5; ++led)
        EXPECT_EQ(reg(kLedCompare[led].block, kLedCompare[led].reg), c.led[led]) << "LED" << led;
}

INSTANTIATE_TEST_SUITE_P(Table, WorkedValues,
                         ::testing::Values(Worked{0, {0, 10, 40, 130, 255}}, Worked{1, {0, 10, 40, 130, 255}},
                                           Worked{17, {1, 10, 40, 130, 254}}, Worked{103, {6, 13, 41, 127, 249}},
                                           Worked{1024, {63, 40, 50, 100, 192}}, Worked{1365, {85, 50, 53, 90, 170}},
                                           Worked{2047, {127, 69, 60, 71, 128}}, Worked{2048, {127, 70, 60, 70, 128}},
                                           Worked{2049, {127, 70, 60, 70, 128}}, Worked{2730, {170, 90, 54, 50, 85}},
                                           Worked{3072, {191, 100, 50, 40, 64}}, Worked{3992, {248, 126, 42, 14, 7}},
                                           Worked{4094, {254, 129, 41, 11, 1}}, Worked{4095, {255, 130, 40, 10, 0}}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("sample " + std::to_string(i.param.sample),
                                                                     i.index);
                         });

// mapValue of the image, called directly for every sample.
TEST_F(FirmwareTest, PairsAddUpForEverySample) {
    // call borrows the current stack pointer, so the core is first brought to main, where the
    // startup code is done.
    ASSERT_EQ(m().run_until_symbol("main", 10 * kMs).reason, RunStop::AddressReached);
    auto map = [&](std::uint32_t in, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        const Call r = call("mapValue", {in, a, b, c, d});
        // The lambda returns a value, so a fatal ASSERT cannot be used in it.
        EXPECT_TRUE(r.returned) << r.stop.message;
        return r.r0 & 0xFFFF;
    };
    // Failures are counted and only the first is described, which keeps a broken mapping from
    // printing thousands of messages.
    int bad = 0;
    std::string first_bad;
    for (std::uint32_t s = 0; s <= 4095; ++s) {
        const std::uint32_t l0 = map(s, 0, 4095, 0, 255), l1 = map(s, 0, 4095, 10, 130);
        const std::uint32_t l3 = map(s, 0, 4095, 130, 10), l4 = map(s, 0, 4095, 255, 0);
        // Both halves span 2047 steps, so 2047 and 2048 each give the peak of 60.
        const std::uint32_t l2 = s < 2048 ? map(s, 0, 2047, 40, 60) : map(s, 2048, 4095, 60, 40);
        // The centre LED: 40 at both ends, 41 just below the top, 60 on its plateau past the middle.
        const bool centre_ok = l2 >= 40 && l2 <= 60 && ((s > 102 && s < 4095) || l2 == 40) &&
                               (s < 3993 || s == 4095 || l2 == 41) && (s < 2047 || s > 2150 || l2 == 60);
        // Each pair shares one cut fraction, so its sum stays exact: sample 1024 gives 63 + 192 =
        // 255 and 40 + 100 = 140.
        if (l0 + l4 != 255 || l1 + l3 != 140 || !centre_ok) {
            if (!bad++)
                first_bad = std::to_string(s) + " -> " + std::to_string(l0) + " " + std::to_string(l1) + " " +
                            std::to_string(l2) + " " + std::to_string(l3) + " " + std::to_string(l4);
        }
    }
    EXPECT_EQ(bad, 0) << "first bad sample " << first_bad;
}

TEST_F(FirmwareTest, StoresComeInLedOrderAfterAllFiveComputations) {
    board->set_knob(1024);
    run_first_pass();
    m().enable_bus_write_log(true);
    std::vector<Picoseconds> map_calls;
    const std::uint32_t map_entry = sym("mapValue");
    m().set_trace_hook([&](std::uint32_t pc, std::span<const std::uint8_t>, Picoseconds t) {
        if (pc == map_entry) map_calls.push_back(t);
    });
    run_passes(2);
    // The hook refers to locals of this test, so it is removed once the passes are recorded.
    m().set_trace_hook({});
    const Picoseconds start = passes()[1].time;
    std::vector<BusWrite> stores;
    for (const auto& w : m().bus_writes())
        if (w.time_ps >= start && std::any_of(std::begin(kLedCompare), std::end(kLedCompare),
                                              [&](const auto& c) { return c.address == w.address; }))
            stores.push_back(w);
    // Fatal, because the lines below index five entries. A register written twice in the pass
    // would also fail here.
    ASSERT_EQ(stores.size(), 5u);
    for (unsigned led = 0; led < 5; ++led) {
        EXPECT_EQ(stores[led].address, kLedCompare[led].address) << "store " << led;
        EXPECT_EQ(stores[led].size, 4u) << "one 32-bit store";
    }
    const auto in_pass = std::count_if(map_calls.begin(), map_calls.end(), [&](Picoseconds t) { return t >= start; });
    EXPECT_EQ(in_pass, 5);
    for (Picoseconds t : map_calls)
        if (t >= start) {
            EXPECT_LT(t, stores[0].time_ps) << "a computation after the first store";
        }
}

TEST_F(FirmwareTest, PassesTwoMillisecondsApartFromTheSecondOn) {
    board->set_knob(3000);
    run_passes(12);
    const auto& p = passes();
    const Picoseconds first_gap = p[1].time - p[0].time;
    EXPECT_GT(first_gap, 1 * kMs) << "the first wait lasts more than one tick";
    EXPECT_LE(first_gap, 2 * kMs + 50 * kUs) << "and at most two, plus the pass's own work";
    // Starts at the second gap: the first depends on where in a tick the loop began, while later
    // waits begin just after a tick and so take two whole ones.
    for (std::size_t i = 2; i < p.size(); ++i) {
        const Picoseconds gap = p[i].time - p[i - 1].time;
        EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(2 * kMs), static_cast<double>(5 * kUs))
            << "pass " << i;
    }
    EXPECT_LT(p[0].time, 2 * kMs) << "bring-up and the first start take well under two ticks";
    // The firmware uses nothing the models leave out, and nothing the chip would refuse.
    for (const auto& d : m().diagnostics().entries()) ADD_FAILURE() << d.block << ": " << d.message;
}

TEST_F(FirmwareTest, KnobMovementReachesTheRegistersWithinTwoMilliseconds) {
    board->set_knob_schedule({{0, 0}, {7'300 * kUs, 4095}});
    run_for(12 * kMs);
    const auto& p = passes();
    const auto it = std::find_if(p.begin(), p.end(), [](const PassRecord& r) { return r.sample == 4095; });
    ASSERT_NE(it, p.end());
    EXPECT_LE(it->time - 7'300 * kUs, 2 * kMs);
    // The pass before exists, since the first one runs long before 7.3 ms; it must still show the
    // old position.
    EXPECT_EQ(std::prev(it)->sample, 0);
    EXPECT_EQ(it->led[0], 255);
    EXPECT_EQ(it->led[4], 0);
}

}  // namespace
}  // namespace lumidrift::sim::test
