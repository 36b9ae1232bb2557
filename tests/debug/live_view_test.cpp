#include "lumidrift/sim/debug/live_view.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../case_name.hpp"

namespace lumidrift::sim::debug {
namespace {

// Columns a line takes on a terminal: UTF-8 code points, escape sequences not counted.
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
            continue;
        }
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

constexpr std::string_view kFull = "\u2588";

class LiveFrameFits : public ::testing::TestWithParam<LiveFrame> {};

TEST_P(LiveFrameFits, InEightyColumns) {
    const auto lines = render_frame_lines(GetParam());
    ASSERT_EQ(lines.size(), kLiveFrameLines);
    for (const auto& l : lines) EXPECT_LT(columns(l), 80u) << l;
    EXPECT_LT(render_frame_plain(GetParam()).size(), 80u);
}

INSTANTIATE_TEST_SUITE_P(Frames, LiveFrameFits,
                         ::testing::Values(LiveFrame{0, 0, {0, 10, 40, 130, 255}},
                                           LiveFrame{3 * kPsPerS, 4095, {255, 130, 40, 10, 0}},
                                           LiveFrame{~0ull, 65535, {65535, 300, 256, 0, 1}}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("knob " + std::to_string(i.param.knob), i.index);
                         });

struct BarCase {
    std::uint16_t duty;
    std::size_t full_blocks;  // of 40 cells
    std::string_view lamp;    // shade of the four-cell lamp
};

class LiveBars : public ::testing::TestWithParam<BarCase> {};

TEST_P(LiveBars, BlocksFollowTheDuty) {
    const auto lines = render_frame_lines({0, 0, {GetParam().duty, 0, 0, 0, 0}});
    const std::string& led0 = lines[2];
    EXPECT_EQ(count(led0, kFull), GetParam().full_blocks + (GetParam().lamp == kFull ? 4 : 0)) << led0;
    std::string lamp = "\u2595";
    for (int i = 0; i < 4; ++i) lamp += GetParam().lamp;
    EXPECT_NE(led0.find(lamp + "\u258F"), std::string::npos) << led0;
    EXPECT_NE(led0.find(std::to_string(GetParam().duty)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Duties, LiveBars,
                         ::testing::Values(BarCase{0, 0, " "}, BarCase{1, 0, "\u2591"}, BarCase{64, 10, "\u2591"},
                                           BarCase{128, 20, "\u2592"}, BarCase{192, 30, "\u2593"},
                                           BarCase{255, 39, "\u2588"}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("duty " + std::to_string(i.param.duty), i.index);
                         });

TEST(LiveView, HeaderShowsTimeAndKnob) {
    const auto lines = render_frame_lines({1'234'567 * kPsPerUs, 4095, {}});
    EXPECT_NE(lines[0].find("board time    1.234567 s"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("4095 / 4095"), std::string::npos);
    EXPECT_EQ(count(lines[1], kFull), 40u);
    EXPECT_NE(lines[1].find("100.0 %"), std::string::npos);
}

TEST(LiveView, PlainLine) {
    EXPECT_EQ(render_frame_plain({2'500 * kPsPerUs, 2048, {127, 70, 60, 70, 128}}),
              "t=0.002500s knob=2048 led0=127 led1=70 led2=60 led3=70 led4=128");
}

TEST(LiveView, TerminalRedrawsInPlace) {
    std::ostringstream out;
    LiveView view(out, true);
    view.show({0, 0, {}});
    const std::string first = out.str();
    EXPECT_EQ(first.find("\x1b[7A"), std::string::npos);
    EXPECT_EQ(count(first, "\n"), kLiveFrameLines);
    view.show({kPsPerMs, 0, {}});  // same values: still redrawn, the time moved
    const std::string second = out.str().substr(first.size());
    EXPECT_EQ(second.rfind("\x1b[7A", 0), 0u);
    EXPECT_EQ(count(second, "\x1b[2K"), kLiveFrameLines);
    view.finish();
    EXPECT_NE(out.str().find("\x1b[?25h"), std::string::npos) << "cursor shown again";
}

TEST(LiveView, PipeGetsPlainLinesOnlyWhenSomethingChanged) {
    std::ostringstream out;
    LiveView view(out, false);
    view.show({0, 100, {6, 12, 40, 127, 249}});
    view.show({2 * kPsPerMs, 100, {6, 12, 40, 127, 249}});
    view.show({4 * kPsPerMs, 101, {6, 12, 40, 127, 249}});
    view.finish(0.25);
    const auto lines = split_lines(out.str());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("t=0.000000s knob=100", 0), 0u);
    EXPECT_EQ(lines[1].rfind("t=0.004000s knob=101", 0), 0u);
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
    EXPECT_EQ(view.stats().summary().frames, 3u);
}

TEST(LiveView, SummaryFitsOneScreenAndFlagsBrokenPairs) {
    LiveStats stats;
    stats.add({1 * kPsPerMs, 0, {0, 10, 40, 130, 255}});
    stats.add({2 * kPsPerMs, 4095, {255, 130, 40, 10, 0}});
    stats.add({3 * kPsPerMs, 2048, {127, 70, 60, 70, 127}});  // 127 + 127 != 255
    auto s = stats.summary();
    s.wall_seconds = 0.001;
    EXPECT_EQ(s.knob_min, 0);
    EXPECT_EQ(s.knob_max, 4095);
    EXPECT_EQ(s.duty_max[2], 60);
    EXPECT_DOUBLE_EQ(s.duty_mean[0], (0 + 255 + 127) / 3.0);
    EXPECT_EQ(s.pairs_ok, 2u);
    const std::string text = render_summary(s);
    const auto lines = split_lines(text);
    EXPECT_LE(lines.size(), 24u);
    for (const auto& l : lines) EXPECT_LT(columns(l), 80u) << l;
    EXPECT_NE(text.find("in 2 of 3 frames  <-- CHECK"), std::string::npos) << text;
    EXPECT_NE(text.find("2.0 x real time"), std::string::npos) << text;
    EXPECT_NE(text.find("LED2  PA9     40     60"), std::string::npos) << text;
    EXPECT_NE(render_summary(LiveSummary{}).find("nothing was shown"), std::string::npos);
}

}  // namespace
}  // namespace lumidrift::sim::debug
