// The consoles through the debugger: `monitor console` gives what each channel printed since the
// last look, and a firmware that exits ends the GDB session with its status ("W" reply); the log
// handing out each channel in shares, as the page's frames take it.
#include <gtest/gtest.h>

#include "lumidrift/sim/debug/board_tools.hpp"
#include "lumidrift/sim/debug/gdb_stub.hpp"

namespace lumidrift::sim::debug {
namespace {

std::string image(const char* name) { return std::string(LUMIDRIFT_SH_IMAGES) + "/" + name + ".elf"; }

TEST(MonitorConsole, GivesEachChannelsNewText) {
    Board board;
    ASSERT_TRUE(board.load(image("itm")).ok());
    BoardDebugTarget target(board);
    EXPECT_EQ(target.monitor("console"), "nothing printed since the last look\n");
    target.run(20'000);
    const std::string first = target.monitor("console");
    EXPECT_NE(first.find("itm:0:\nhello over ITM\n"), std::string::npos) << first;
    EXPECT_NE(first.find("itm:1:\n"), std::string::npos) << first;
    EXPECT_EQ(target.monitor("console"), "nothing printed since the last look\n");
    EXPECT_NE(target.monitor("help").find("console"), std::string::npos);
}

TEST(MonitorHelp, ListsTheBoardsCommandsThenTheCoresAndSoDoesABareMonitor) {
    Board board;
    BoardDebugTarget target(board);
    const std::string help = target.monitor("help");
    const auto knob = help.find("knob [VALUE]"), reset = help.find("reset "), regs = help.find("regs BLOCK");
    ASSERT_NE(regs, std::string::npos) << help;
    EXPECT_LT(knob, reset) << help;
    EXPECT_LT(reset, regs) << help;
    EXPECT_EQ(target.monitor(""), help);
}

TEST(MonitorConsole, ExitEndsTheSessionWithTheStatus) {
    Board board;
    ASSERT_TRUE(board.load(image("runner_fail")).ok());
    ASSERT_EQ(board.machine().enable_semihosting({}).error(), "");
    BoardDebugTarget target(board);
    GdbStub stub(target);
    const GdbStub::Reply r = stub.handle("c");
    ASSERT_FALSE(r.packets.empty());
    EXPECT_EQ(r.packets.back(), "W01");  // one test failed
    const std::string text = target.monitor("console");
    EXPECT_NE(text.find("semihosting:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FAIL wrong_expectation\ntests run: 4, failures: 1\n"), std::string::npos) << text;
}

// The image's own ITM functions, called one by one: port 0 on, then strings put there.
struct ItmPort {
    static constexpr Picoseconds kLimit = 100 * kPsPerMs;
    static constexpr std::uint32_t kText = kSramBase + 0x1000;  // clear of the image's data and stack
    Machine& m;
    explicit ItmPort(Machine& machine) : m(machine) {
        const auto r = m.call("itm_setup", {1, 1, 0}, kLimit);
        EXPECT_TRUE(r.ok()) << r.error();
    }
    void print(std::string s) {
        s.push_back('\0');
        ASSERT_TRUE(m.write_memory(kText, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
        const auto r = m.call("itm_puts", {0, kText}, kLimit);
        ASSERT_TRUE(r.ok()) << r.error();
    }
};

TEST(ConsoleLog, GivesEachChannelInSharesThatKeepCharactersWholeAndCountsWhatItLost) {
    Board board;
    ASSERT_TRUE(board.load(image("itm")).ok());
    ConsoleLog log(board);
    ItmPort itm(board.machine());
    itm.print("ab\u20ac!");  // the euro sign is three bytes
    ASSERT_TRUE(log.waiting());
    auto first = log.take_each(3);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].channel, "itm:0");
    EXPECT_EQ(first[0].text, "ab") << "the share ends before the character it would split";
    auto second = log.take_each(3);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].text, "\u20ac");
    EXPECT_EQ(log.take_each(3).at(0).text, "!");
    EXPECT_FALSE(log.waiting());
    EXPECT_TRUE(log.take_each(3).empty());

    constexpr std::size_t kChunk = 1000, kChunks = ConsoleLog::kKeep / kChunk + 1;
    for (std::size_t i = 0; i < kChunks; ++i) itm.print(std::string(kChunk, 'x'));
    const auto full = log.take_each(2 * ConsoleLog::kKeep);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].dropped, kChunks * kChunk - ConsoleLog::kKeep);
    EXPECT_EQ(full[0].text.size(), ConsoleLog::kKeep);
}

}  // namespace
}  // namespace lumidrift::sim::debug
