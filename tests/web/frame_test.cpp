#include "frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lumidrift/sim/web/session.hpp"

namespace lumidrift::sim::web {
namespace {

using nlohmann::json;

constexpr Picoseconds kUs = kPsPerUs;

json parsed(const Frame& f) { return json::parse(*f.text); }

std::vector<BoardPin> default_strip() { return {kDefaultStripPins.begin(), kDefaultStripPins.end()}; }

TEST(FrameBuilder, AFrameHoldsTheLevelsAtItsStartTheEdgesAfterItAndTheLedsDuty) {
    FrameBuilder b(default_strip(), 100);
    b.open(1000 * kUs);
    // led0 (PA6) high from 10 to 35 us and from 90 us on, ld2 up and down; PB4 is on neither.
    b.pin_changed(1010 * kUs, kLedPins[0], true, true);
    b.pin_changed(1020 * kUs, kLd2Pin, true, true);
    b.pin_changed(1030 * kUs, {'B', 4}, true, true);
    b.pin_changed(1035 * kUs, kLedPins[0], false, true);
    b.pin_changed(1040 * kUs, kLd2Pin, false, true);
    b.pin_changed(1090 * kUs, kLedPins[0], true, true);
    const Frame f = b.close(1100 * kUs, json{{"state", {{"t", 1}}}}, {});
    const json j = parsed(f);
    EXPECT_EQ(j["ev"], "frame");
    EXPECT_EQ(j["from"], 1'000'000);
    EXPECT_EQ(j["to"], 1'100'000);
    EXPECT_EQ(j["levels"], json::array({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(j["edges"], json::parse("[[10000,35000,90000],[],[],[],[],[20000,40000],[]]"));
    EXPECT_TRUE(j["cut"].is_null());
    EXPECT_NEAR(j["duty"][0].get<double>(), 0.35, 1e-12) << "10..35 us and 90..100 us high";
    EXPECT_EQ(j["duty"][1], 0.0);
    EXPECT_EQ(j["state"]["t"], 1);
    EXPECT_EQ(j["console"], json::object());
    EXPECT_EQ(j["console_dropped"], json::object());

    // The next frame opens where this one closed, with the levels there; led0 stays high.
    const json next = parsed(b.close(1200 * kUs, json::object(), {}));
    EXPECT_EQ(next["from"], 1'100'000);
    EXPECT_EQ(next["levels"], json::array({1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(next["edges"][0], json::array());
    EXPECT_EQ(next["duty"][0], 1.0);
}

TEST(FrameBuilder, EdgesBeyondTheCapCutTheFrameAndUnwatchedOnesAreNotKept) {
    FrameBuilder b(default_strip(), 2);
    b.open(0);
    for (int i = 1; i <= 4; ++i) b.pin_changed(i * kUs, kButtonPin, i % 2 == 1, true);
    json j = parsed(b.close(10 * kUs, json::object(), {}));
    EXPECT_EQ(j["edges"][6], json::array({1000, 2000}));
    EXPECT_EQ(j["cut"], 3000) << "where the third edge would have gone";
    EXPECT_EQ(j["levels"][6], 0);

    // Nobody watches: no edges, but the levels and the LEDs' duties go on.
    b.pin_changed(11 * kUs, kButtonPin, true, false);
    b.pin_changed(15 * kUs, kLedPins[4], true, false);
    j = parsed(b.close(20 * kUs, json::object(), {}));
    EXPECT_EQ(j["edges"][6], json::array());
    EXPECT_TRUE(j["cut"].is_null());
    EXPECT_NEAR(j["duty"][4].get<double>(), 0.5, 1e-12);
    EXPECT_EQ(*b.level(kButtonPin), true);
}

TEST(FrameBuilder, OpeningAgainForgetsTheOpenFramesEdgesAndTakesTheLevelsHeld) {
    FrameBuilder b(default_strip(), 100);
    b.open(0);
    b.pin_changed(5 * kUs, kLedPins[2], true, true);
    b.open(50 * kUs);
    const json j = parsed(b.close(100 * kUs, json::object(), {}));
    EXPECT_EQ(j["from"], 50'000);
    EXPECT_EQ(j["levels"][2], 1);
    EXPECT_EQ(j["edges"][2], json::array());
    EXPECT_EQ(j["duty"][2], 1.0);
}

TEST(FrameBuilder, AStripOfItsOwnPinsInItsOrderAndTheLedsApart) {
    FrameBuilder b({{'B', 4}, {'A', 6}}, 100);
    b.open(0);
    b.pin_changed(2 * kUs, {'B', 4}, true, true);
    b.pin_changed(4 * kUs, kLedPins[3], true, true);  // PA8: an LED the strip does not show
    const json j = parsed(b.close(8 * kUs, json::object(), {}));
    EXPECT_EQ(j["edges"], json::parse("[[2000],[]]"));
    EXPECT_EQ(j["duty"][3], 0.5);
    EXPECT_FALSE(b.level({'C', 1}).has_value());
    EXPECT_THROW(FrameBuilder({{'B', 4}, {'B', 4}}, 1), std::invalid_argument);
}

TEST(ConsoleText, AppendingKeepsTheLatestWithinTheBoundAndCountsWhatWent) {
    using Channel = ConsoleText::Channel;
    struct Case {
        const char* what;
        std::vector<Channel> before, later;
        std::size_t bound;
        std::vector<Channel> after;
    };
    const Case cases[] = {
        {"text follows text", {{"serial", "ab", 0}}, {{"serial", "cd", 0}}, 16, {{"serial", "abcd", 0}}},
        {"channels by name, new ones last",
         {{"serial", "a", 0}, {"itm:0", "x", 0}},
         {{"rtt:0", "r", 0}, {"itm:0", "y", 0}},
         16,
         {{"serial", "a", 0}, {"itm:0", "xy", 0}, {"rtt:0", "r", 0}}},
        {"the oldest go past the bound",
         {{"serial", "abcdef", 2}},
         {{"serial", "ghij", 1}},
         4,
         {{"serial", "ghij", 9}}},
        {"whole characters go", {{"serial", "a\xC3\xA9"}}, {{"serial", "bc"}}, 3, {{"serial", "bc", 3}}},
        {"drops alone count", {}, {{"semihosting", "", 7}}, 4, {{"semihosting", "", 7}}},
    };
    for (const Case& c : cases) {
        ConsoleText t{c.before};
        t.append(ConsoleText{c.later}, c.bound);
        EXPECT_EQ(t.channels, c.after) << c.what;
    }
}

TEST(ConsoleText, AFrameTakesTheTextOfFramesSkippedBeforeItsOwn) {
    FrameBuilder b(default_strip(), 100);
    b.open(0);
    const Frame f = b.close(kUs, json{{"state", {{"t", 7}}}}, ConsoleText{{{"serial", "3", 0}, {"itm:1", "\xFF", 0}}});
    const json own = parsed(f);
    EXPECT_EQ(own["console"], json({{"serial", "3"}, {"itm:1", "\xEF\xBF\xBD"}})) << "bytes not UTF-8 as U+FFFD";
    const ConsoleText skipped{{{"serial", "12", 0}, {"rtt:0", "", 40}}};
    json j = json::parse(*f.with_earlier(skipped));
    EXPECT_EQ(j["console"], json({{"serial", "123"}, {"itm:1", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(j["console_dropped"], json({{"rtt:0", 40}}));
    j.erase("console");
    j.erase("console_dropped");
    json rest = own;
    rest.erase("console");
    rest.erase("console_dropped");
    EXPECT_EQ(j, rest) << "the rest of the frame as it was";
}

}  // namespace
}  // namespace lumidrift::sim::web
