// lumidrift-sim on small images that use one block of the chip each, as a user runs it: --strict
// meets nothing, and what the image saw comes out of the serial capture the program writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../sim_process.hpp"
#include "../temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using lumidrift::sim::test::Outcome;
using lumidrift::sim::test::run_program_in;
using lumidrift::sim::test::slurp;

// One captured byte: the start bit's time and the byte.
struct Captured {
    std::uint64_t time_ns;
    unsigned byte;
};

class ChipImages : public ::testing::Test {
protected:
    static std::string image(const std::string& name) {
        return std::string(LUMIDRIFT_CHIP_IMAGES) + "/" + name + ".elf";
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    Outcome sim(const std::vector<std::string>& args) const { return run_program_in(LUMIDRIFT_SIM, args, dir_); }

    // The capture file's bytes after its header line.
    static std::vector<Captured> capture(const std::string& path) {
        std::istringstream in(slurp(path));
        std::string line;
        std::vector<Captured> out;
        if (!std::getline(in, line) || line != "time_ns,byte") {
            ADD_FAILURE() << path << ": no capture header";
            return out;
        }
        while (std::getline(in, line)) {
            const auto comma = line.find(',');
            if (comma == std::string::npos) {
                ADD_FAILURE() << "bad capture line " << line;
                break;
            }
            out.push_back(
                {std::stoull(line.substr(0, comma)), static_cast<unsigned>(std::stoul(line.substr(comma + 1)))});
        }
        return out;
    }
    static std::string bytes(const std::vector<Captured>& c) {
        std::string s;
        for (const Captured& x : c) s += static_cast<char>(x.byte);
        return s;
    }

    const lumidrift::test::TempDir tmp_;
    const fs::path& dir_ = tmp_.path();
};

TEST_F(ChipImages, EachUsartIsCapturedByTheNameOfItsPort) {
    for (const auto& [port, sent] : {std::pair{"usart1", "1"}, std::pair{"usart3", "3"}, std::pair{"usart2", ""}}) {
        const std::string out = file(std::string(port) + ".csv");
        const Outcome r =
            sim({"--run-for", "2ms", "--strict", "--serial-out", std::string(port) + ":" + out, image("usart_ports")});
        ASSERT_EQ(r.code, 0) << port << "\n" << r.err;
        EXPECT_EQ(bytes(capture(out)), sent) << port;
    }
    const Outcome plain = sim({"--run-for", "2ms", "--serial-out", file("default.csv"), image("usart_ports")});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(bytes(capture(file("default.csv"))), "") << "USART2 is the default, and this image leaves it alone";
}

TEST_F(ChipImages, APortTheChipLacksIsABadArgument) {
    const Outcome r = sim({"--run-for", "1ms", "--serial-out", "usart4:" + file("x.csv"), image("usart_ports")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("usart4 is no serial port of this chip"), std::string::npos) << r.err;
    const Outcome twice = sim({"--run-for", "1ms", "--serial-out", "usart1:" + file("a.csv"), "--serial-out",
                               "usart3:" + file("b.csv"), image("usart_ports")});
    EXPECT_EQ(twice.code, 2);
    EXPECT_NE(twice.err.find("--serial-out: given twice"), std::string::npos) << twice.err;
}

// The watchdog the first boot starts and never refreshes warns with its early-wakeup interrupt one
// count before it resets the chip; the second boot finds WWDGRSTF. One count is 4096 cycles of the
// 8 MHz PCLK1, 512 us.
TEST_F(ChipImages, WindowWatchdogWarnsThenResetsWithItsFlag) {
    const std::string out = file("wwdg.csv");
    const Outcome r = sim({"--run-for", "50ms", "--strict", "--serial-out", out, image("wwdg_reset")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto got = capture(out);
    ASSERT_EQ(bytes(got), "eW");
    constexpr std::uint64_t kCountNs = 512'000;
    EXPECT_GE(got[0].time_ns, 63 * kCountNs) << "the counter reached 0x40";
    EXPECT_LT(got[0].time_ns, 64 * kCountNs);
    EXPECT_GE(got[1].time_ns, 64 * kCountNs) << "T6 cleared: the reset";
    EXPECT_LT(got[1].time_ns, 65 * kCountNs);
    EXPECT_NE(r.err.find("WWDGRSTF"), std::string::npos) << "the reset is told\n" << r.err;
}

// The RTC from the crystal (which takes its start-up time, 3 s, first) raises its alarm two
// ticks of a second on; the backup register and the counter are still there after the reset the
// alarm's handler asks for.
TEST_F(ChipImages, RtcAlarmAndTheBackupDomainOverAReset) {
    const std::string out = file("rtc.csv");
    const Outcome r = sim({"--run-for", "6s", "--strict", "--serial-out", out, image("rtc_alarm")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto got = capture(out);
    ASSERT_EQ(bytes(got), "AB2");
    constexpr std::uint64_t kAlarmNs = 5'000'000'000;  // 3 s of start-up, then two ticks
    EXPECT_GE(got[0].time_ns, kAlarmNs);
    EXPECT_LT(got[0].time_ns, kAlarmNs + 1'000'000) << "within a millisecond of the tick";
}

// Stop mode: the PLL stops with the clocks, the button's EXTI interrupt wakes the core, and the
// system goes on from the HSI with the PLL off.
TEST_F(ChipImages, StopModeWakesOnAnExtiLineRunningFromTheHsi) {
    const std::string out = file("serial.csv");
    const Outcome r =
        sim({"--run-for", "20ms", "--strict", "--button", "10ms", "--serial-out", out, image("stop_mode")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto got = capture(out);
    ASSERT_EQ(bytes(got), "2W0n") << "SWS = PLL, the wake-up, SWS = HSI, PLLON clear";
    constexpr std::uint64_t kPressNs = 10'000'000;
    EXPECT_GE(got[1].time_ns, kPressNs);
    EXPECT_LT(got[1].time_ns, kPressNs + 100'000) << "woken at the press";
}

}  // namespace
