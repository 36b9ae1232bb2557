// The LED meters against the LEDs' own edges, and the pin stream's stretches they are made from.
#include <map>

#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

using Edges = std::map<std::pair<char, unsigned>, std::vector<std::pair<Picoseconds, bool>>>;

// What a meter over every edge gives: the last rise to rise and the high time within it.
MeasuredDuty from_edges(const std::vector<std::pair<Picoseconds, bool>>& e) {
    std::vector<Picoseconds> rises;
    for (auto [t, l] : e)
        if (l) rises.push_back(t);
    if (rises.size() < 2) return {};
    const Picoseconds a = rises[rises.size() - 2], b = rises.back();
    Picoseconds fall = a;
    for (auto [t, l] : e)
        if (!l && t > a && t < b) fall = t;
    return {b - a, fall - a, true};
}

// With nothing else listening the meters take the PWM pins as stretches (no edges computed);
// what they measure is what the edges of a board that computes them all say.
TEST(LedMeters, MeasureFromStretchesWhatTheEdgesSay) {
    Board::Options o;
    o.knob = 3000;
    Board alone(o), watched(o);
    ASSERT_TRUE(alone.load(LUMIDRIFT_FIRMWARE_ELF));
    ASSERT_TRUE(watched.load(LUMIDRIFT_FIRMWARE_ELF));
    Edges edges;
    const Subscription all = watched.on_pin_change([&](Picoseconds t, char port, unsigned pin, bool level) {
        edges[{port, pin}].emplace_back(t, level);
    });
    std::size_t changes = 0, stretches = 0;
    const Subscription spans = alone.pin_stream().on_pin_span([&](const PinSpan& s) {
        if (std::find(kLedPins.begin(), kLedPins.end(), BoardPin{s.port, s.pin}) == kLedPins.end()) return;
        ++(s.wave ? stretches : changes);
    });
    for (const Picoseconds t : {3 * kMs, 1 * kMs + 7, 20 * kMs}) {
        alone.run_for(t);
        watched.run_for(t);
        for (unsigned led = 0; led < kLedCount; ++led) {
            const MeasuredDuty seen = alone.led_duty(led),
                               want = from_edges(edges[{kLedPins[led].port, kLedPins[led].pin}]);
            EXPECT_EQ(seen.period, want.period) << "LED" << led << " at " << alone.machine().now();
            EXPECT_EQ(seen.high, want.high) << "LED" << led;
            EXPECT_EQ(watched.led_duty(led).high, want.high) << "LED" << led << " beside an edge listener";
        }
    }
    EXPECT_GT(stretches, 5u * 2);
    EXPECT_LT(changes, 5u * 4) << "the LEDs' edges went one by one";
}

}  // namespace
}  // namespace lumidrift::sim::test
