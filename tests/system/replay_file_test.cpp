// Replay files as text: what the writer gives the reader takes back whole, and every damaged or
// cut file is an error naming its line, never a shorter or different run.
#include <gtest/gtest.h>

#include <string>

#include "lumidrift/sim/board/replay.hpp"

namespace lumidrift::sim {
namespace {

const std::string kHash(64, 'a');

ReplayRecord every_kind_of_input() {
    ReplayRecord r;
    r.image_sha256 = kHash;
    r.setup.knob = 2048;
    r.setup.bounce_interval = 150 * kPsPerUs;
    r.setup.spi_loopback = false;
    r.setup.i2c_memory.reset();
    r.setup.strict = true;
    r.setup.rtt = true;
    r.entries = {
        {0, input::KnobSchedule{{{0, 100}, {50 * kPsPerMs, 3000}}}, 0},
        {0, input::Press{{40 * kPsPerMs, 60 * kPsPerMs, 2, 5}}, 0},
        {0, input::Inject{Fault::AdcNeverEnds}, 0},
        {1'500, input::Knob{4095}, 0},
        {2 * kPsPerMs, input::Press{{2 * kPsPerMs, kStillHeld, 0, std::nullopt}}, 0},
        {3 * kPsPerMs, input::Release{3 * kPsPerMs, 4}, 0},
        {3 * kPsPerMs, input::SerialChar{0x1FF, 3 * kPsPerMs + 7, 1}, 0},
        {3 * kPsPerMs, input::SerialText{std::string("a\n\0\xff", 4), 4 * kPsPerMs, 3}, 0},
        {5 * kPsPerMs, input::Reset{}, 0},
        {5 * kPsPerMs, PageCommand{R"({"cmd":"serial","text":"x y"})"}, 0},
    };
    r.end = 9 * kPsPerMs + 1;
    r.stopped = true;
    return r;
}

TEST(ReplayFile, WhatIsWrittenReadsBackWhole) {
    const ReplayRecord r = every_kind_of_input();
    const std::string text = replay_text(r);
    const auto back = parse_replay(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, r) << text;
    EXPECT_EQ(replay_text(*back), text);
    EXPECT_TRUE(text.starts_with("lumidrift-replay 1\n")) << text;
}

struct Damage {
    const char* name;
    std::string text;
    const char* error;  // the start of the message
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }
class DamagedReplayFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedReplayFile, IsAnErrorNamingTheLine) {
    const auto r = parse_replay(GetParam().text);
    ASSERT_FALSE(r) << GetParam().text;
    EXPECT_TRUE(r.error().starts_with(GetParam().error)) << r.error();
}

const std::string kHeader =
    "lumidrift-replay 1\nimage-sha256 " + kHash +
    "\nknob 0\nbounce-interval 200us\nspi-loopback yes\ni2c-memory 80\nstrict no\nsemihosting no\nrtt no\n";

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedReplayFile,
    ::testing::Values(
        Damage{"Empty", "", "line 1: the file ends before its \"end\" line"},
        Damage{"CutAfterAnInput", kHeader + "0s knob 5\n", "line 11: the file ends before its \"end\" line"},
        Damage{"CutInsideALine", kHeader + "0s knob 5\nend 10m", "line 11: the file ends inside a line"},
        Damage{"NotAReplayFile", "0ms 100\n50ms 3000\n", "line 1: not a replay file"},
        Damage{"LaterVersion", "lumidrift-replay 2\n", "line 1: replay file version 2"},
        Damage{"ShortHash", "lumidrift-replay 1\nimage-sha256 abc\n", "line 2: the image's hash is 64 hex"},
        Damage{"HeaderOutOfOrder", "lumidrift-replay 1\nimage-sha256 " + kHash + "\nstrict no\n",
               "line 3: expected \"knob SAMPLE\""},
        Damage{"PastTheLongestRun", kHeader + "end 8640001s\n", "line 10: the end '8640001s' is not a time"},
        Damage{"TimeGoesBack", kHeader + "2ms knob 5\n1ms knob 6\nend 3ms\n", "line 11: the time 1ms goes back"},
        Damage{"UnknownInput", kHeader + "1ms wiggle 5\nend 3ms\n", "line 10: 'wiggle' is no input"},
        Damage{"KnobPastFullScale", kHeader + "1ms knob 4096\nend 3ms\n", "line 10: the sample '4096' is not a number"},
        Damage{"NoSuchUsart", kHeader + "1ms serial-text 4 2ms 41\nend 3ms\n", "line 10: the USART '4'"},
        Damage{"OddHex", kHeader + "1ms serial-text 2 2ms 4\nend 3ms\n", "line 10: the characters are pairs"},
        Damage{"UnknownFault", kHeader + "0s fault melt\nend 3ms\n", "line 10: 'melt' is no fault"},
        Damage{"ExtraWord", kHeader + "0s reset now\nend 3ms\n", "line 10: more on the line"},
        Damage{"EndBeforeAnInput", kHeader + "5ms knob 1\nend 3ms\n", "line 11: the end 3ms is before"},
        Damage{"TextAfterTheEnd", kHeader + "end 3ms\n0s knob 1\n", "line 11: text after the \"end\" line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayRecorder, KeepsTheBoardsInputsWithTheirTimeUntilTold) {
    Board board;
    ReplayRecorder rec(board, kHash, {});
    board.set_knob(1234);
    board.inject(Fault::PllNeverLocks);
    board.send_serial_text("ok", 5 * kPsPerMs);
    board.reset();
    board.run_for(kPsPerMs);  // no image: the run stops at once, the time stays
    rec.stop_inputs();
    board.set_knob(1);  // a session's command now: not the board's to record
    rec.page_command(7, R"({"cmd":"reset"})");
    const ReplayRecord r = rec.finish(9);
    const std::vector<ReplayEntry> expected = {{0, input::Knob{1234}, 0},
                                               {0, input::Inject{Fault::PllNeverLocks}, 0},
                                               {0, input::SerialText{"ok", 5 * kPsPerMs, 2}, 0},
                                               {0, input::Reset{}, 0},
                                               {7, PageCommand{R"({"cmd":"reset"})"}, 0}};
    EXPECT_EQ(r.entries, expected);
    EXPECT_EQ(r.end, 9u);
}

}  // namespace
}  // namespace lumidrift::sim
