// The board's stimulus text forms, its options and the passes file, without the firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "../case_name.hpp"
#include "../temp_dir.hpp"
#include "lumidrift/sim/board/options.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"

namespace lumidrift::sim {
namespace {

// Checks how text from the command line and from files becomes board inputs, and how the inputs
// and recorded passes come out again. Times are parsed to whole picoseconds and are the base of
// the knob schedules and button items; the option parser collects such values in BoardSettings,
// and apply_board_options then puts them on a Board. Parse errors are checked by their wording,
// because the line or item they name is what the user has to go on. The last tests ask the board
// directly for its knob values and button edges.
TEST(Times, UnitsAndDecimals) {
    EXPECT_EQ(parse_time("10ms"), 10 * kPsPerMs);
    EXPECT_EQ(parse_time("1500ns"), 1500 * kPsPerNs);
    EXPECT_EQ(parse_time("2.5us"), 2500 * kPsPerNs);
    // One picosecond is the finest step. A tenth of it, or 1.5ps below, is rejected instead of
    // rounded.
    EXPECT_EQ(parse_time("0.000000000001s"), 1u);
    EXPECT_EQ(parse_time("3s"), 3 * kPsPerS);
    // A unit is required and must follow the number directly; signs, exponents and unknown units
    // are refused. The last entry is well formed, but 10^20 s is 10^32 ps, far beyond 64 bits.
    for (const char* bad : {"", "10", "ms", "1.5", "10 ms", "1e3ms", "-1ms", "1..2ms", "10min", "0.0000000000001s",
                            "99999999999999999999s"})
        EXPECT_FALSE(parse_time(bad)) << bad;
    EXPECT_EQ(format_time(2 * kPsPerMs), "2ms");
    // The output is a whole number of some unit, so this prints as 1500ns and not as 1.5us.
    EXPECT_EQ(format_time(1500 * kPsPerNs), "1500ns");
    EXPECT_EQ(parse_time("125ps"), 125u);
    EXPECT_FALSE(parse_time("1.5ps"));
}

// The values with a few odd picoseconds, such as one second plus 1 ps, would fail if printing
// rounded to a larger unit.
TEST(Times, EveryPrintedTimeReadsBack) {
    for (const Picoseconds t : {Picoseconds{0}, Picoseconds{1}, kPsPerS + 1, 7 * kPsPerUs, kPsPerS * 3600 + 5})
        EXPECT_EQ(parse_time(format_time(t)), t) << format_time(t);
}

TEST(KnobValue, SampleOrVoltage) {
    EXPECT_EQ(*parse_knob_value("2048"), 2048);
    EXPECT_EQ(*parse_knob_value("3.3V"), 4095);
    EXPECT_EQ(*parse_knob_value("0V"), 0);
    EXPECT_EQ(*parse_knob_value("1.65V"), 2048);
    EXPECT_NE(parse_knob_value("4096").error().find("outside 0-4095"), std::string::npos);
    EXPECT_NE(parse_knob_value("3.4V").error().find("outside 0-3.3 V"), std::string::npos);
    EXPECT_FALSE(parse_knob_value("12a"));
    EXPECT_FALSE(parse_knob_value("-1"));
    EXPECT_FALSE(parse_knob_value("V"));
}

TEST(KnobSchedule, LinesCommentsAndBlankLines) {
    const auto r = parse_knob_schedule("# sweep\n0ms 0\n\n  5ms 2048   # half\n5ms 2100\n1s\t4095\n");
    ASSERT_TRUE(r) << r.error();
    const std::vector<KnobPoint> want = {{0, 0}, {5 * kPsPerMs, 2048}, {5 * kPsPerMs, 2100}, {kPsPerS, 4095}};
    EXPECT_EQ(*r, want);
    EXPECT_TRUE(parse_knob_schedule("")->empty());
}

struct BadSchedule {
    const char* text;
    const char* error;  // expected to appear in the message
};

class KnobScheduleErrors : public ::testing::TestWithParam<BadSchedule> {};

TEST_P(KnobScheduleErrors, NameTheLine) {
    const auto r = parse_knob_schedule(GetParam().text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(GetParam().error), std::string::npos) << r.error();
}

INSTANTIATE_TEST_SUITE_P(Table, KnobScheduleErrors,
                         ::testing::Values(BadSchedule{"0ms 1\n2048\n", "line 2: expected 'TIME SAMPLE'"},
                                           BadSchedule{"0ms 1 2\n", "line 1: expected 'TIME SAMPLE'"},
                                           BadSchedule{"# c\n10 5\n", "line 2: bad time '10'"},
                                           BadSchedule{"1ms 4096\n", "line 1: sample '4096' is outside 0-4095"},
                                           BadSchedule{"1ms x\n", "line 1: bad sample 'x'"},
                                           BadSchedule{"5ms 1\n\n4ms 2\n",
                                                       "line 3: time '4ms' goes back before 5ms of line 1"}),
                         lumidrift::case_names::named_by(&BadSchedule::text));

TEST(ButtonTimes, ItemsAndDefaults) {
    const auto r = parse_button_times("10ms-30ms, 50ms/3\n1s-1.5s");
    ASSERT_TRUE(r) << r.error();
    const std::vector<ButtonPress> want = {{10 * kPsPerMs, 30 * kPsPerMs, 0},
                                           {50 * kPsPerMs, 50 * kPsPerMs + kDefaultHold, 3},
                                           {kPsPerS, 1500 * kPsPerMs, 0}};
    EXPECT_EQ(*r, want);
}

TEST(ButtonTimes, ErrorsNameTheItem) {
    for (auto [text, error] : std::vector<std::pair<const char*, const char*>>{
             {"10ms,abc", "item 2 ('abc'): bad press time"},
             {"10ms-5ms", "item 1 ('10ms-5ms'): the release must come after the press"},
             {"10ms-20ms,15ms", "item 2 ('15ms'): the press must come after the release of the previous item (20ms)"},
             {"10ms/x", "bad bounce count"},
             {"10ms-x", "bad release time"}}) {
        const auto r = parse_button_times(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
    }
}

TEST(Faults, NamesRoundTrip) {
    for (Fault f : {Fault::PllNeverLocks, Fault::AdcNeverEnds, Fault::AdcNeverPowersUp})
        EXPECT_EQ(parse_fault(injected_fault_name(f)), f);
    EXPECT_FALSE(parse_fault("adc-on-fire"));
}

TEST(BoardOptions, ParseAndReject) {
    BoardSettings s;
    EXPECT_EQ(parse_board_option("--adc", "1.65V", s).error(), "");
    EXPECT_EQ(s.adc, 2048);
    EXPECT_NE(parse_board_option("--knob", "k.txt", s).error().find("give only one"), std::string::npos);
    EXPECT_EQ(parse_board_option("--button", "5ms-6ms", s).error(), "");
    EXPECT_NE(parse_board_option("--button", "1ms-2ms", s).error().find("after those of the earlier"),
              std::string::npos);
    EXPECT_EQ(parse_board_option("--fault", "adc-never-ends", s).error(), "");
    EXPECT_NE(parse_board_option("--fault", "nope", s).error().find("pll-never-locks"), std::string::npos);
    EXPECT_EQ(parse_board_option("--passes-csv", "out.csv", s).error(), "");
    EXPECT_NE(parse_board_option("--adc", "5000", s).error().find("--adc: sample '5000'"), std::string::npos);
    EXPECT_TRUE(is_board_option("--knob"));
    EXPECT_FALSE(is_board_option("--trace"));
    EXPECT_EQ(board_options().size(), 5u);
}

TEST(BoardOptions, KnobFileErrorsNameFileAndLine) {
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("knob_bad.txt");
    std::ofstream(path) << "0ms 100\n2ms 5000\n";
    BoardSettings s;
    ASSERT_EQ(parse_board_option("--knob", path, s).error(), "");
    Board board;
    EXPECT_EQ(apply_board_options(s, board).error(),
              path + ": line 2: sample '5000' is outside 0-4095, the range of the 12-bit converter");
    std::ofstream(path) << "0ms 100\n2ms 300\n";
    EXPECT_EQ(apply_board_options(s, board).error(), "");
    EXPECT_EQ(board.knob_at(1 * kPsPerMs), 100);
    EXPECT_EQ(board.knob_at(2 * kPsPerMs), 300);
    s.knob_file = path + ".missing";
    EXPECT_NE(apply_board_options(s, board).error().find("cannot read"), std::string::npos);
    std::remove(path.c_str());
}

TEST(Passes, CsvRowsWithMissingValuesEmpty) {
    PassRecord a;
    // 2,191,875,500 ps is 2,191,875.5 ns; the column holds whole nanoseconds and the half is cut
    // off.
    a.time = 2'191'875'500;
    a.started = true;
    a.sample = 2048;
    a.led = {127, 70, 60, 70, 128};
    PassRecord b;
    b.time = 25 * kPsPerMs;
    b.started = true;
    b.led = {127, 70, 60, 70, std::nullopt};
    EXPECT_EQ(passes_csv({a, b}),
              "time_ns,sample,led0,led1,led2,led3,led4\n2191875,2048,127,70,60,70,128\n25000000,,127,70,60,70,\n");
}

// A passes file that cannot be opened says so at once; one whose writes fail says so at the end.
TEST(Passes, CsvWriterReportsTheFileAndTheReason) {
    const struct {
        const char* path;
        bool opens;
        const char* reason;
    } cases[] = {
        {"/nonexistent-dir/p.csv", false, "No such file or directory; check that the directory exists"},
        {"/dev/full", true, "No space left on device"},
    };
    for (const auto& c : cases) {
        Board board;
        PassRecorder recorder(board);
        PassesCsvWriter csv(recorder, c.path);
        EXPECT_EQ(csv.ok(), c.opens) << c.path;
        const std::string error = csv.finish().error();
        EXPECT_EQ(error.rfind(std::string("cannot write ") + c.path + ": " + c.reason, 0), 0u) << error;
        EXPECT_FALSE(csv.ok());
    }
}

// Presses at the end of time: the bounces stay at the last picosecond instead of wrapping to 0, and
// a bounce count beyond the limit is cut to it.
TEST(BoardInputs, ButtonTransitionsNeverWrap) {
    Board::Options o;
    o.bounce_interval = kTimeMax / 4;
    Board board(o);
    // The release is 1 ps before the end of time, and a bounce interval of a quarter of the range
    // would carry its later edges past the end.
    board.add_button_press({kMaxBoardTime, kTimeMax - 1, 5 * kMaxBounces});
    const auto t = board.button_transitions();
    // An edge with n bounces is 2n + 1 transitions, and a press has two edges.
    ASSERT_EQ(t.size(), 2 * (2 * kMaxBounces + 1));
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_GE(t[i].first, kMaxBoardTime) << i;
        if (i > 0) {
            EXPECT_GE(t[i].first, t[i - 1].first) << i;
        }
    }
    EXPECT_EQ(t.back().first, kTimeMax);
    EXPECT_TRUE(t.back().second) << "released last";
}

TEST(BoardInputs, KnobScheduleHoldsAndButtonBounces) {
    Board::Options o;
    o.bounce_interval = 100 * kPsPerUs;
    Board board(o);
    board.set_knob_schedule({{5 * kPsPerMs, 1000}, {8 * kPsPerMs, 2000}});
    // Before the first point there is no earlier value to hold, so the knob already stands at 1000
    // at time 0. A new value applies from its own time on, not 1 ps earlier.
    EXPECT_EQ(board.knob_at(0), 1000) << "the first value also holds before it";
    EXPECT_EQ(board.knob_at(8 * kPsPerMs - 1), 1000);
    EXPECT_EQ(board.knob_at(8 * kPsPerMs), 2000);
    board.add_button_press({1 * kPsPerMs, 3 * kPsPerMs, 1});
    // The flag is the pin level, low while pressed. One bounce makes each edge three transitions,
    // 100 us apart: down at 1000 us, up at 1100, down for good at 1200.
    const std::vector<std::pair<Picoseconds, bool>> want = {{1000 * kPsPerUs, false}, {1100 * kPsPerUs, true},
                                                            {1200 * kPsPerUs, false}, {3000 * kPsPerUs, true},
                                                            {3100 * kPsPerUs, false}, {3200 * kPsPerUs, true}};
    EXPECT_EQ(board.button_transitions(), want);
    // Adding a press only schedules it; the board's time is still 0 and the press begins at 1 ms.
    EXPECT_FALSE(board.button_pressed());
    EXPECT_TRUE(board.pin(kButtonPin)) << "released: pulled up";
}

}  // namespace
}  // namespace lumidrift::sim
