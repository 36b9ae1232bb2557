#include "commands.hpp"

#include <gtest/gtest.h>

namespace lumidrift::sim::web {
namespace {

using nlohmann::json;

// The firmware on a board, driven by commands as the board's thread applies them.
class BoardControlTest : public ::testing::Test {
protected:
    virtual std::string image() const { return LUMIDRIFT_FIRMWARE_ELF; }
    void SetUp() override { ASSERT_TRUE(board_.load(image())) << "build the firmware and the test images first: make"; }
    json apply(const std::string& text) { return json::parse(control_.apply(parse_command(text))); }

    Board board_;
    PassRecorder passes_{board_, PassRecorder::Keep::Latest};
    unsigned steps_ = 0;
    bool stopping_ = false;
    BoardControl control_{board_,
                          passes_,
                          1.0,
                          true,
                          {[this] { return board_.machine().now(); }, [this] { return ++steps_, !stopping_; }}};
};

TEST_F(BoardControlTest, AnAnswerCarriesTheIdTheTimeAndTheCommandsTakenAndTheStateShowsThem) {
    board_.run_for(5 * kPsPerMs);
    const json a = apply(R"({"cmd":"set-control","control":"knob","value":1234,"id":-7})");
    EXPECT_EQ(a["ev"], "ack");
    EXPECT_EQ(a["cmd"], "set-control");
    EXPECT_EQ(a["id"], -7);
    EXPECT_EQ(a["t"], 5'000'000);
    EXPECT_EQ(a["commands"], 1);
    EXPECT_EQ(apply(R"({"cmd":"press"})")["commands"], 2);
    EXPECT_EQ(apply(R"({"cmd":"speed","value":"max"})")["commands"], 3);
    const json s = control_.state_json(kPsPerS, 2.5);
    EXPECT_EQ(s["t"], 1'005'000'000) << "board time on the session's clock";
    EXPECT_EQ(s["knob"], 1234);
    EXPECT_EQ(s["b1_held"], true);
    EXPECT_EQ(s["speed"], "max");
    EXPECT_EQ(s["achieved"], 2.5);
    EXPECT_EQ(s["commands"], 3);
    EXPECT_FALSE(board_.pin(kButtonPin)) << "B1 held pulls PC13 low";
}

TEST_F(BoardControlTest, AStepPausesRunsThatFarAndKeepsThePagesUpToDateOnTheWay) {
    json a = apply(R"({"cmd":"step","unit":"ms","count":3,"id":1})");
    EXPECT_EQ(a["ev"], "ack");
    EXPECT_EQ(a["t"], 3'000'000);
    EXPECT_EQ(steps_, 3u);
    EXPECT_FALSE(control_.going());
    EXPECT_TRUE(control_.take_ran());
    EXPECT_FALSE(control_.take_ran());
    const std::uint64_t before = passes_.count();
    a = apply(R"({"cmd":"step","count":2})");
    EXPECT_EQ(a["ev"], "ack") << a;
    EXPECT_EQ(passes_.count(), before + 2);
    stopping_ = true;
    a = apply(R"({"cmd":"step","unit":"ms","count":1000})");
    EXPECT_EQ(a["ev"], "error");
    EXPECT_EQ(a["message"], "the page server is stopping");
    EXPECT_EQ(steps_, 6u) << "it gave up at the first look";
}

// An image whose core locks up at once.
class LockupControlTest : public BoardControlTest {
protected:
    std::string image() const override { return LUMIDRIFT_CORE_IMAGES "/lockup.elf"; }
};

TEST_F(LockupControlTest, ABoardThatStoppedByItselfTakesNoRunOrStepUntilAReset) {
    control_.run(kPsPerMs);
    ASSERT_FALSE(control_.going());
    const std::string why = control_.state_json(0, 0)["stopped"];
    EXPECT_TRUE(why.starts_with("lockup")) << why;
    EXPECT_EQ(control_.state_json(0, 0)["running"], false);
    for (const char* cmd : {R"({"cmd":"run"})", R"({"cmd":"step"})"}) {
        const json a = apply(cmd);
        EXPECT_EQ(a["ev"], "error") << cmd;
        EXPECT_EQ(a["message"], "the board has stopped (" + why + "); reset it") << a;
    }
    EXPECT_EQ(apply(R"({"cmd":"reset"})")["ev"], "ack");
    EXPECT_EQ(control_.state_json(0, 0)["stopped"], "");
    EXPECT_EQ(apply(R"({"cmd":"run"})")["ev"], "ack");
    EXPECT_TRUE(control_.going());
}

TEST_F(BoardControlTest, RegistersOfABlockWithTheirFieldsAndAnUnknownBlockSaysWhereTheNamesAre) {
    const json r = apply(R"({"cmd":"registers","block":"TIM3","id":4})");
    EXPECT_EQ(r["ev"], "registers");
    EXPECT_EQ(r["id"], 4);
    EXPECT_EQ(r["block"], "TIM3");
    ASSERT_FALSE(r["regs"].empty());
    EXPECT_TRUE(r["regs"][0].contains("fields")) << r["regs"][0];
    const json e = apply(R"({"cmd":"registers","block":"NOPE"})");
    EXPECT_EQ(e["ev"], "error");
    EXPECT_NE(e["message"].get<std::string>().find("hello event lists the blocks"), std::string::npos) << e;
}

}  // namespace
}  // namespace lumidrift::sim::web
