// The consoles through the debugger: `monitor console` gives what each channel printed since the
// last look, and a firmware that exits ends the GDB session with its status ("W" reply).
#include <gtest/gtest.h>

#include "lumidrift/sim/debug/board_tools.hpp"
#include "lumidrift/sim/debug/gdb_stub.hpp"

namespace lumidrift::sim::debug {
namespace {

std::string image(const char* name) { return std::string(LUMIDRIFT_SH_IMAGES) + "/" + name + ".elf"; }

TEST(MonitorConsole, GivesEachChannelsNewText) {
    Board board;
    ASSERT_TRUE(board.load(image("itm")).ok);
    BoardDebugTarget target(board);
    EXPECT_EQ(target.monitor("console"), "nothing printed since the last look\n");
    target.run(20'000);
    const std::string first = target.monitor("console");
    EXPECT_NE(first.find("itm:0:\nhello over ITM\n"), std::string::npos) << first;
    EXPECT_NE(first.find("itm:1:\n"), std::string::npos) << first;
    EXPECT_EQ(target.monitor("console"), "nothing printed since the last look\n");
    EXPECT_NE(target.monitor("help").find("console"), std::string::npos);
}

TEST(MonitorConsole, ExitEndsTheSessionWithTheStatus) {
    Board board;
    ASSERT_TRUE(board.load(image("runner_fail")).ok);
    ASSERT_EQ(board.machine().enable_semihosting({}), "");
    BoardDebugTarget target(board);
    GdbStub stub(target);
    const GdbStub::Reply r = stub.handle("c");
    ASSERT_FALSE(r.packets.empty());
    EXPECT_EQ(r.packets.back(), "W01");  // one test failed
    const std::string text = target.monitor("console");
    EXPECT_NE(text.find("semihosting:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FAIL wrong_expectation\ntests run: 4, failures: 1\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumidrift::sim::debug
