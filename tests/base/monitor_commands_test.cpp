#include "lumidrift/sim/monitor_commands.hpp"

#include <gtest/gtest.h>

namespace lumidrift::sim {
namespace {

MonitorCommands table(std::string& got) {
    MonitorCommands t;
    t.add("knob", "knob [VALUE]  the knob", [&got](std::string_view arg) {
        got = arg;
        return std::string("knob answered\n");
    });
    t.add_listed("reset         answered elsewhere");
    t.add("time", "time          the time", [](std::string_view) { return std::string("time answered\n"); });
    return t;
}

TEST(MonitorCommands, RunsTheCommandOfTheFirstWordWithTheRestTrimmed) {
    std::string got;
    const MonitorCommands t = table(got);
    EXPECT_EQ(t.run("  knob \t 1.65V  \n"), "knob answered\n");
    EXPECT_EQ(got, "1.65V");
    EXPECT_EQ(t.run("knob\t2048"), "knob answered\n");
    EXPECT_EQ(got, "2048");
    EXPECT_EQ(t.run("time"), "time answered\n");
}

TEST(MonitorCommands, HelpListsEveryLineInTheOrderTheyWereAdded) {
    std::string got;
    const MonitorCommands t = table(got);
    const std::string help = "knob [VALUE]  the knob\nreset         answered elsewhere\ntime          the time\n";
    EXPECT_EQ(t.run("help"), help);
    EXPECT_EQ(t.run(" "), help);
}

TEST(MonitorCommands, AnUnknownOrListedOnlyWordPointsToTheHelp) {
    std::string got;
    const MonitorCommands t = table(got);
    EXPECT_EQ(t.run("frob 3"), "error: unknown command 'frob'; try 'monitor help'\n");
    EXPECT_EQ(t.run("reset"), "error: unknown command 'reset'; try 'monitor help'\n");
}

}  // namespace
}  // namespace lumidrift::sim
