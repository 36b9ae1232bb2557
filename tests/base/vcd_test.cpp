#include "lumidrift/sim/vcd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "../temp_dir.hpp"
#include "sigrok.hpp"

namespace lumidrift::sim {
namespace {

TEST(VcdWriter, WritesHeaderInitialValuesAndChanges) {
    std::ostringstream out;
    VcdWriter vcd(out, "top");
    const auto clk = vcd.add_wire("clk");
    const auto bus = vcd.add_wire("bus", 4, 0x5);
    const auto v = vcd.add_real("vin", 1.5);
    vcd.begin();
    vcd.change(1'500, clk, 1);     // 1.5 ns: rounded down
    vcd.change(1'900, bus, 0x1A);  // masked to 4 bits
    vcd.change(2'000, clk, 1);     // no change: nothing written
    vcd.change_real(3'000, v, 0.25);
    vcd.finish(10'000);
    EXPECT_EQ(out.str(),
              "$version lumidrift-sim $end\n"
              "$timescale 1 ns $end\n"
              "$scope module top $end\n"
              "$var wire 1 ! clk $end\n"
              "$var wire 4 \" bus $end\n"
              "$var real 64 # vin $end\n"
              "$upscope $end\n$enddefinitions $end\n"
              "#0\n$dumpvars\n0!\nb101 \"\nr1.5 #\n$end\n"
              "#1\n1!\nb1010 \"\n"
              "#3\nr0.25 #\n"
              "#10\n");
    EXPECT_EQ(vcd.changes(), 3u);
}

TEST(VcdWriter, RejectsMisuse) {
    std::ostringstream out;
    VcdWriter vcd(out);
    EXPECT_THROW(vcd.add_wire("two words"), std::invalid_argument);
    EXPECT_THROW(vcd.add_wire("w", 0), std::invalid_argument);
    const auto a = vcd.add_wire("a");
    EXPECT_THROW(vcd.add_wire("a"), std::invalid_argument);
    vcd.change(5'000, a, 1);
    EXPECT_THROW(vcd.change(4'000, a, 0), std::invalid_argument);
    EXPECT_THROW(vcd.add_wire("late"), std::logic_error);
}

TEST(VcdWriter, ManySignalsGetDistinctCodes) {
    std::ostringstream out;
    VcdWriter vcd(out);
    for (int i = 0; i < 200; ++i) vcd.add_wire("s" + std::to_string(i));
    vcd.begin();
    std::set<std::string> codes;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kw, type, width, code;
        if (words >> kw >> type >> width >> code && kw == "$var") codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 200u);
}

TEST(BoardVcd, NamesPinsAsItIsTold) {
    std::ostringstream out;
    BoardVcd board(out, default_vcd_pins(), [](char port, unsigned pin) {
        if (port == 'A' && pin == 5) return std::string("ld2");
        return std::string(1, static_cast<char>(port + 'a' - 'A')) + std::to_string(pin);
    });
    board.pin(1'000, 'A', 5, true);
    board.pin(1'000, 'B', 3, true);  // not in the dump
    board.knob(2'000, 1.65);
    board.finish(3'000);
    const std::string s = out.str();
    for (const char* name : {" knob $end", " a10 $end", " c13 $end", " a15 $end", " ld2 $end"})
        EXPECT_NE(s.find(name), std::string::npos) << name;
    EXPECT_EQ(board.writer().changes(), 2u);
}

// A dump of a later stretch opens at its first time with the levels there; nothing goes before it.
TEST(BoardVcd, OpensAtALaterTimeWithTheLevelsThere) {
    std::ostringstream out;
    BoardVcd::Opening o;
    o.time = 5'000'000;  // 5 us
    o.comment = "from 5 us";
    o.level[0][6] = true;   // PA6: led0
    o.level[2][13] = true;  // PC13: b1
    o.knob_volts = 1.5;
    BoardVcd board(
        out, default_vcd_pins(), [](char port, unsigned pin) { return std::string(1, port) + std::to_string(pin); }, o);
    board.pin(6'000'000, 'A', 6, false);
    EXPECT_THROW(board.pin(4'000'000, 'A', 7, true), std::invalid_argument);
    board.finish(7'000'000);
    const std::string s = out.str();
    EXPECT_NE(s.find("$comment STM32F103RB board pins; knob in volts; from 5 us $end"), std::string::npos) << s;
    const std::string dump = s.substr(s.find("$enddefinitions"));
    EXPECT_TRUE(dump.starts_with("$enddefinitions $end\n#5000\n$dumpvars\nr1.5 ")) << dump;
    const std::string vars = dump.substr(0, dump.find("$end\n", 20));
    EXPECT_EQ(std::count(vars.begin(), vars.end(), '\n') - 3, 17) << "the knob and 16 wires: " << vars;
    std::size_t high = 0;
    for (auto at = vars.find("\n1"); at != std::string::npos; at = vars.find("\n1", at + 1)) ++high;
    EXPECT_EQ(high, 2u) << "led0 and b1 high, the rest low: " << vars;
    EXPECT_EQ(dump.find("\n#0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("#6000\n0"), std::string::npos) << dump;
    EXPECT_TRUE(dump.ends_with("#7000\n")) << dump;
}

// A synthetic 31.25 kHz PWM (8 MHz / 256) with known duties, read back by sigrok's own decoder.
TEST(VcdWriter, SigrokDecodesASyntheticPwm) {
    const std::string sigrok = LUMIDRIFT_SIGROK_CLI;
    if (sigrok.empty()) GTEST_SKIP() << "sigrok-cli not found; install it (tools/install-deps.sh)";
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("pwm.vcd");
    struct Channel {
        const char* name;
        unsigned compare;
    };
    const Channel channels[] = {{"led0", 64}, {"led4", 191}, {"led2", 1}};
    {
        std::ofstream f(path);
        VcdWriter vcd(f);
        std::vector<VcdWriter::SignalId> ids;
        for (const auto& c : channels) ids.push_back(vcd.add_wire(c.name));
        vcd.add_real("knob", 0.0);
        vcd.begin();
        constexpr Picoseconds tick = 125 * kPsPerNs;  // one 8 MHz timer count
        for (unsigned period = 0; period < 40; ++period) {
            const Picoseconds start = period * 256 * tick;
            for (std::size_t i = 0; i < ids.size(); ++i) vcd.change(start, ids[i], 1);
            // Falling edges in time order across channels.
            std::vector<std::pair<unsigned, std::size_t>> falls;
            for (std::size_t i = 0; i < ids.size(); ++i) falls.push_back({channels[i].compare, i});
            std::sort(falls.begin(), falls.end());
            for (auto [cmp, i] : falls) vcd.change(start + cmp * tick, ids[i], 0);
        }
        vcd.finish(40 * 256 * tick);
    }
    for (const auto& c : channels) {
        const auto d = testing::sigrok_pwm(sigrok, path, c.name);
        ASSERT_TRUE(d.ran) << d.output;
        ASSERT_GE(d.period_s.size(), 30u) << d.output;
        ASSERT_GE(d.duty.size(), 30u) << d.output;
        for (double p : d.period_s) EXPECT_NEAR(1.0 / p, 31'250.0, 1.0) << c.name;
        for (double duty : d.duty) EXPECT_NEAR(duty, c.compare / 256.0, 1e-6) << c.name;
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace lumidrift::sim
