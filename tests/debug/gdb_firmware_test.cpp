// The real tools against the real firmware on the simulated board: gdb-multiarch in batch mode,
// and sigrok's PWM decoder on a waveform dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "../case_name.hpp"
#include "../temp_dir.hpp"
#include "lumidrift/sim/debug/board_tools.hpp"
#include "sigrok.hpp"
#include "xml_check.hpp"

// Runs the firmware image on the simulated board and checks what debuggers and plotting tools make
// of it. The gdb tests spawn the board driver as a child process, learn its port from a file, feed
// gdb a script and search the transcript for expected text. The remaining tests keep the board
// inside the test process and examine its waveform dump, sweep plot, knob schedule or demo output.
// A test whose firmware image or main external tool is absent skips itself instead of failing.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Owns one child process. A positive pid means the child has not been reaped yet, and the
// destructor then kills and reaps it, so a test that returns early leaves no process behind.
struct Driver {
    pid_t pid = -1;
    ~Driver() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Exit status once it ends by itself within `seconds`; -1 if it had to be killed.
    int wait(int seconds) {
        // Polls ten times per second, so wait(10) makes 100 checks 100 ms apart.
        for (int i = 0; i < seconds * 10; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child is reaped here, and the system may reuse its number. Clearing pid
                // keeps the destructor from killing an unrelated process.
                pid = -1;
                // A child ended by a signal has no exit status and also gives -1, the same value
                // as a timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // On a timeout the child still runs and pid stays set, which leaves the killing to the
        // destructor.
        return -1;
    }
};

// Collects the standard output of a shell command. The exit status is dropped and a failed popen
// gives an empty string, so callers must judge success by the text alone.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

class GdbFirmware : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(LUMIDRIFT_GDB).empty()) GTEST_SKIP() << "gdb-multiarch not found; run tools/install-deps.sh";
        if (!fs::exists(LUMIDRIFT_FIRMWARE_ELF))
            GTEST_SKIP() << "no firmware image at " << LUMIDRIFT_FIRMWARE_ELF << "; run make firmware";
        tmp.emplace("gdb_firmware");
        dir = tmp->path();
    }
    void TearDown() override { tmp.reset(); }

    // Starts the driver with the knob at `knob` and returns the port it listens on (0 on failure).
    int start(int knob, const char* image = LUMIDRIFT_FIRMWARE_ELF) {
        const std::string port_file = (dir / "port").string();
        const std::string knob_text = std::to_string(knob);
        const char* argv[] = {LUMIDRIFT_GDB_BOARD, image, knob_text.c_str(), port_file.c_str(), nullptr};
        if (::posix_spawn(&driver.pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
        for (int i = 0; i < 100 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int port = 0;
        std::ifstream(port_file) >> port;
        return port;
    }

    // Runs gdb on `commands`; once its output shows `marker` (the resume packet gone out, with
    // `set debug remote 1`), waits a moment and presses Ctrl-C
    // (SIGINT to gdb, which passes it on to the target as the protocol's interrupt).
    std::string gdb_interrupted(const std::string& commands, const std::string& marker) {
        const fs::path script = dir / "commands.gdb", out = dir / "gdb.out";
        std::ofstream(script) << commands;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // gdb reads nothing from the terminal of the test run. The actions are carried out in the
        // order they are added, so descriptor 1 must be opened before it is copied to 2.
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        // A named string, because argv keeps a bare pointer into it that must stay valid until the
        // spawn.
        const std::string script_path = script.string();
        const char* argv[] = {LUMIDRIFT_GDB,          "-nx",  "-batch", "-x", script_path.c_str(),
                              LUMIDRIFT_FIRMWARE_ELF, nullptr};
        Driver gdb;
        const int rc = ::posix_spawn(&gdb.pid, argv[0], &files, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&files);
        if (rc != 0) return "<gdb did not start>";
        // Reads the transcript afresh on each call, since gdb is still appending to it while the
        // loop below polls.
        auto text = [&] {
            std::ifstream in(out);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        // Allows 60 s for the marker. If it never shows up, the interrupt is sent anyway and the
        // caller's checks fail on the transcript that comes back.
        for (int i = 0; i < 600 && text().find(marker) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The marker is printed as the packet goes out, so this pause gives the target time to be
        // running before the signal arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(gdb.pid, SIGINT);
        if (gdb.wait(60) < 0) return text() + "\n<gdb did not finish>";
        return text();
    }

    std::string gdb(const std::string& commands, const char* image = LUMIDRIFT_FIRMWARE_ELF) {
        const fs::path script = dir / "commands.gdb";
        std::ofstream(script) << commands;
        return run("timeout 120 " + std::string(LUMIDRIFT_GDB) + " -nx -batch -x " + script.string() + " " + image +
                   " 2>&1");
    }

    std::optional<lumidrift::test::TempDir> tmp;
    fs::path dir;
    // Declared after dir and therefore destroyed first. It is filled by start() and stays unused
    // when a test is skipped.
    Driver driver;
};

// One session covers the whole route: stop at a breakpoint, finish the call, read memory, run
// freely, interrupt, use the monitor commands and detach. Remote debugging output is switched on
// just before the second continue, so the marker cannot match the first one.
TEST_F(GdbFirmware, BreakFinishPeekContinueInterrupt) {
    const int port = start(1000);
    ASSERT_GT(port, 0);
    const std::string out = gdb_interrupted("target remote 127.0.0.1:" + std::to_string(port) + "\n" + R"(
set pagination off
set confirm off
info registers xpsr msp psp primask
break mapValue
continue
printf "ARGS %u %u %u %u %u\n", input, inMin, inMax, outMin, outMax
finish
printf "RESULT %u\n", $
x/wx 0x40021004
delete
set debug remote 1
continue
set debug remote 0
printf "STOPPED %#x\n", $pc
monitor knob 3000
monitor leds
monitor button 5ms
monitor regs TIM3
break HAL_ADC_Start
continue
break mapValue
continue
printf "NEXT %u\n", input
detach
)",
                                            "Sending packet: $vCont;c");
    // Adds the full gdb transcript to every failure below, which is otherwise hard to place from a
    // missing substring.
    SCOPED_TRACE(out);
    // The register view has the Cortex-M system registers.
    for (const char* reg : {"xpsr", "msp", "psp", "primask"})
        EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\\n") + reg + "\\s+0x[0-9a-f]+"))) << reg;
    EXPECT_NE(out.find("Breakpoint 1, mapValue"), std::string::npos);
    // The first call of a pass maps the sample onto LED0's full range: 1000 * 255 / 4095.
    EXPECT_NE(out.find("ARGS 1000 0 4095 0 255"), std::string::npos);
    EXPECT_NE(out.find("Value returned is"), std::string::npos);
    // The finish command stores the return value in gdb's value history, where $ picks it up. 1000
    // * 255 / 4095 is 62.27, cut to 62 by integer division.
    EXPECT_NE(out.find("RESULT 62"), std::string::npos);
    // RCC CFGR after bring-up, read through the debugger's view of memory.
    EXPECT_NE(out.find("0x40021004:\t0x0000040a"), std::string::npos);
    EXPECT_NE(out.find("received signal SIGINT"), std::string::npos);
    // The %#x format drops the leading zero, so a flash address such as 0x08001234 prints as
    // 0x8001234.
    EXPECT_TRUE(std::regex_search(out, std::regex("STOPPED 0x80[0-9a-f]+"))) << "stopped in flash";
    EXPECT_NE(out.find("knob = 3000"), std::string::npos);
    // The duty follows from the compare value: 62 / 256 = 0.2422, shown as 24.2 %.
    EXPECT_TRUE(std::regex_search(out, std::regex("LED0 PA6  compare  62  duty at the pin  24\\.2 %"))) << "62 / 256";
    EXPECT_NE(out.find("B1 pressed at"), std::string::npos);
    EXPECT_NE(out.find("CCR1"), std::string::npos) << "register dump of TIM3";
    // The knob moved to 3000 while the target was stopped. The script first stops at HAL_ADC_Start
    // and then in mapValue, so this input comes from a conversion started after the move.
    EXPECT_NE(out.find("NEXT 3000"), std::string::npos);
    EXPECT_EQ(driver.wait(10), 0) << "the server ends cleanly after the client detaches";
}

// Every reverse command on the firmware: back to the previous breakpoint, one instruction back
// and forth, out of a function backwards, over and into calls backwards, back to the last store
// to a timer's compare register, and to the start of the history.
TEST_F(GdbFirmware, ReverseCommands) {
    const int port = start(1000);
    ASSERT_GT(port, 0);
    const std::string out = gdb("target remote 127.0.0.1:" + std::to_string(port) + "\n" + R"(
set confirm off
set pagination off
break mapValue
continue
continue
printf "SECOND %u %u\n", outMin, outMax
reverse-continue
printf "FIRST %u %u\n", outMin, outMax
reverse-stepi
printf "RSI %#x\n", $pc
stepi
printf "SI %#x\n", $pc
reverse-finish
printf "RF %#x\n", $pc
reverse-next
reverse-step
printf "RS %#x\n", $pc
ignore 1 5
continue
printf "PASS2 %u %u\n", outMin, outMax
delete
watch *(unsigned int*)0x40000434
reverse-continue
delete
reverse-continue
printf "START %#x\n", $pc
reverse-stepi
monitor history
detach
)");
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("SECOND 10 130"), std::string::npos) << "LED1's call, the second of the pass";
    EXPECT_NE(out.find("FIRST 0 255"), std::string::npos) << "back at LED0's call";
    std::smatch rsi, si, rf;
    ASSERT_TRUE(std::regex_search(out, rsi, std::regex("\\nRSI (0x[0-9a-f]+)")));
    ASSERT_TRUE(std::regex_search(out, si, std::regex("\\nSI (0x[0-9a-f]+)")));
    ASSERT_TRUE(std::regex_search(out, rf, std::regex("\\nRF (0x[0-9a-f]+)")));
    EXPECT_NE(rsi[1], si[1]) << "the call instruction, then mapValue again";
    EXPECT_EQ(rf[1], rsi[1]) << "reverse-finish ends at the call";
    EXPECT_TRUE(std::regex_search(out, std::regex("in main \\(\\) at .*main.cpp:96"))) << "the call in main";
    EXPECT_NE(out.find("HAL_ADC_GetValue"), std::string::npos) << "reverse-step enters the call before";
    // From the second pass back to the store of LED0's compare value (TIM3 CCR1) in the first.
    EXPECT_NE(out.find("PASS2 0 255"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 62\\nNew value = 0\\n(0x[0-9a-f]+ in )?main \\(\\) at "
                                                  ".*main.cpp:1[01][0-9]")));
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("START 0x80[0-9a-f]+")));
    EXPECT_NE(out.find("history: 0 s (instruction 0) to"), std::string::npos);
}

// A pointer overwritten three calls before the store through it faults: from the fault, `watch`
// on the pointer and `reverse-continue` stop at the store that broke it, and `monitor last-write`
// names it.
TEST_F(GdbFirmware, PlantedBugFoundBackwards) {
    const int port = start(0, LUMIDRIFT_CLOBBERED_POINTER_ELF);
    ASSERT_GT(port, 0);
    const std::string out = gdb("target remote 127.0.0.1:" + std::to_string(port) + "\n" + R"(
set confirm off
set pagination off
break HardFault_Handler
continue
printf "FAULTED\n"
monitor last-write target_ptr
watch *(int*)&target_ptr
reverse-continue
printf "BROKEN AT %#x\n", $pc
info symbol $pc
reverse-continue
printf "SET AT %#x\n", $pc
detach
)",
                                LUMIDRIFT_CLOBBERED_POINTER_ELF);
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("FAULTED"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(out, std::regex("last write to 0x20000000: at [0-9.]+ (ns|us) \\(instruction [0-9]+\\), pc "
                                          "0x[0-9a-f]+ in clobber_store")));
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 1610612736\\nNew value = 536870916\\n0x[0-9a-f]+ in "
                                                  "clobber_store")))
        << "going back, the bad pointer becomes the good one at the store in clobber";
    EXPECT_NE(out.find("clobber_store in section .text"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("New value = 0\\n0x[0-9a-f]+ in Reset_Handler")))
        << "and before it, the store that set the good one";
}

// The chip as a probe sees it: system memory readable through the memory map, C_DEBUGEN set, a
// 4-byte write of AIRCR's key and SYSRESETREQ resetting the chip (one access, nothing reported),
// and a BKPT halting the core for GDB as SIGTRAP.
TEST_F(GdbFirmware, TheChipAsAProbeSeesIt) {
    const int port = start(1000);
    ASSERT_GT(port, 0);
    const std::string out = gdb("target remote 127.0.0.1:" + std::to_string(port) + "\n" + R"(
set confirm off
set pagination off
printf "FSIZE %#x\n", *(unsigned short*)0x1FFFF7E0
printf "DHCSR %#x\n", *(unsigned int*)0xE000EDF0
break mapValue
continue
delete
set *(int*)0xE000ED0C = 0x05FA0004
maintenance flush register-cache
info symbol $pc
monitor diag
set *(unsigned short*)0x20002000 = 0xbe00
set $pc = 0x20002000
continue
printf "TRAP %#x\n", $pc
detach
)");
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("FSIZE 0x80\n"), std::string::npos) << "128 KB of flash, as the CPU reads it";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("DHCSR (0x[0-9a-f]+)")));
    EXPECT_EQ(std::stoul(m[1], nullptr, 16) & 1u, 1u) << "C_DEBUGEN";
    EXPECT_NE(out.find("Breakpoint 1, mapValue"), std::string::npos);
    EXPECT_NE(out.find("Reset_Handler in section .text"), std::string::npos) << "the write reset the chip";
    EXPECT_EQ(out.find("AIRCR"), std::string::npos) << "no access without the key";
    EXPECT_NE(out.find("Program received signal SIGTRAP"), std::string::npos);
    EXPECT_NE(out.find("TRAP 0x20002000"), std::string::npos) << "halted on the BKPT";
    EXPECT_EQ(out.find("HardFault"), std::string::npos);
    EXPECT_EQ(driver.wait(10), 0);
}

// Two gdb runs use the same driver process and port. The server has to treat a disconnect as the
// end of one client but a detach as the end of its work.
TEST_F(GdbFirmware, ServerOutlivesAClientThatDisconnects) {
    const int port = start(4095);
    ASSERT_GT(port, 0);
    // First client goes away without detaching; the second still gets a working target.
    gdb("target remote 127.0.0.1:" + std::to_string(port) + "\nstepi\ndisconnect\n");
    // This script overwrites the first one in the same file, which is fine because the first gdb
    // has already exited.
    const std::string out = gdb("target remote 127.0.0.1:" + std::to_string(port) + "\n" + R"(
set confirm off
hbreak mapValue
continue
printf "ARG %u\n", input
delete
watch uwTick
continue
continue
printf "TICK %u\n", uwTick
detach
)");
    EXPECT_NE(out.find("Hardware assisted breakpoint 1"), std::string::npos) << out;
    EXPECT_NE(out.find("ARG 4095"), std::string::npos) << out;
    // Two stops of a write watchpoint on the tick counter: it counts on by one each time.
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = (\\d+)\nNew value = (\\d+)"))) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("TICK (\\d+)")));
    // The script prints the counter after the second stop. If it reads 41, the transcript must
    // hold a stop with old value 40 and new value 41, which ties the reported values to memory.
    const unsigned tick = std::stoul(m[1]);
    EXPECT_NE(out.find("Old value = " + std::to_string(tick - 1) + "\nNew value = " + std::to_string(tick)),
              std::string::npos)
        << out;
    EXPECT_EQ(driver.wait(10), 0);
}

// The LED pins in a dump of the running firmware: 31.25 kHz, duty = compare value / 256.
class SigrokFirmware : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(SigrokFirmware, LedPwmMatchesTheCompareValues) {
    using namespace lumidrift::sim;
    if (std::string(LUMIDRIFT_SIGROK_CLI).empty()) GTEST_SKIP() << "sigrok-cli not found; run tools/install-deps.sh";
    if (!fs::exists(LUMIDRIFT_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " << LUMIDRIFT_FIRMWARE_ELF;
    const std::uint16_t knob = GetParam();
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("fw_" + std::to_string(knob) + ".vcd");
    Board board;
    const PassRecorder record(board);
    board.set_knob(knob);
    ASSERT_TRUE(board.load(LUMIDRIFT_FIRMWARE_ELF));
    ASSERT_EQ(board.run_for(20 * kPsPerMs).reason, RunStop::TimeReached);  // bring-up and a few passes
    {
        debug::VcdRecorder vcd(board, path);
        ASSERT_EQ(board.run_for(4 * kPsPerMs).reason, RunStop::TimeReached);
        ASSERT_TRUE(vcd.finish());
    }
    ASSERT_FALSE(record.passes().empty());
    const auto& last = record.passes().back();
    ASSERT_EQ(last.sample, knob);
    // LED0's worked value, so a firmware that writes nothing cannot pass.
    EXPECT_EQ(last.led[0], knob * 255 / 4095);
    const char* names[5] = {"led0", "led1", "led2", "led3", "led4"};
    for (unsigned led = 0; led < 5; ++led) {
        ASSERT_TRUE(last.led[led]);
        const unsigned compare = *last.led[led];
        const auto d = lumidrift::sim::testing::sigrok_pwm(LUMIDRIFT_SIGROK_CLI, path, names[led]);
        ASSERT_TRUE(d.ran) << d.output;
        if (compare == 0) {
            EXPECT_TRUE(d.duty.empty()) << names[led] << " never goes high at compare 0";
            continue;
        }
        ASSERT_GE(d.period_s.size(), 100u) << names[led] << d.output.substr(0, 500);
        ASSERT_EQ(d.period_s.size(), d.duty.size());
        // The first and last periods are cut by the edges of the capture window.
        for (std::size_t i = 1; i + 1 < d.period_s.size(); ++i) {
            EXPECT_NEAR(1.0 / d.period_s[i], 31'250.0, 0.5) << names[led] << " period " << i;
            EXPECT_NEAR(d.duty[i], compare / 256.0, 1e-6) << names[led] << " compare " << compare << " period " << i;
        }
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Knob, SigrokFirmware, ::testing::Values(0, 1000, 2048, 3993, 4095), [](const auto& i) {
    return lumidrift::case_names::case_name("knob " + std::to_string(i.param), i.index);
});

TEST(BoardTools, SweepScheduleWalksToTheEndExactly) {
    using namespace lumidrift::sim;
    const auto up = debug::sweep_schedule(0, 4095, 10, 3, 4);
    // 4095 is not a multiple of 4: there are 1024 points from 0 to 4092, and the last step is
    // shortened to 3 so the walk ends exactly on 4095.
    ASSERT_EQ(up.size(), 1025u);  // 0, 4, ..., 4092, then 4095
    EXPECT_EQ(up.front(), (KnobPoint{10, 0}));
    EXPECT_EQ(up[1], (KnobPoint{13, 4}));
    // The last point comes 1024 steps of 3 after the start time 10, at 3082.
    EXPECT_EQ(up.back(), (KnobPoint{10 + 1024 * 3, 4095}));
    const auto down = debug::sweep_schedule(100, 0, 0, 1, 50);
    EXPECT_EQ(down, (std::vector<KnobPoint>{{0, 100}, {1, 50}, {2, 0}}));
    // With equal ends the schedule still holds its single starting point and is not empty.
    EXPECT_EQ(debug::sweep_schedule(7, 7, 5, 1).size(), 1u);
}

// A pass counts as complete when it has both a knob sample and the five LED values. Each of the
// other two records lacks one of these.
TEST(BoardTools, SweepPointsKeepOnlyCompletePasses) {
    using namespace lumidrift::sim;
    std::vector<PassRecord> passes(3);
    passes[0].sample = 5;  // no stores: dropped
    passes[1].sample = 6;
    for (std::size_t i = 0; i < 5; ++i) passes[1].led[i] = static_cast<std::uint16_t>(i);
    passes[2].led = passes[1].led;  // no sample: dropped
    const auto pts = debug::sweep_points(passes);
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].knob, 6);
    EXPECT_EQ(pts[0].duty, (std::array<std::uint16_t, 5>{0, 1, 2, 3, 4}));
}

// Board time passing with the core halted (`monitor wait`): the independent watchdog started from
// GDB stands still with DBG_IWDG_STOP set and resets the chip (IWDGRSTF) with it clear, as on the
// chip by default.
TEST_F(GdbFirmware, HaltedTimeFollowsTheDebugFreezeBits) {
    const int port = start(1000);
    ASSERT_GT(port, 0);
    const std::string out = gdb("target remote 127.0.0.1:" + std::to_string(port) + "\n" + R"(
set confirm off
set pagination off
set *(unsigned int*)0xE0042004 = 0x100
set *(unsigned int*)0x40003000 = 0xCCCC
monitor wait 500ms
printf "FROZEN %#x\n", *(unsigned int*)0x40021024
set *(unsigned int*)0xE0042004 = 0
monitor wait 500ms
printf "RUNNING %#x\n", *(unsigned int*)0x40021024
break mapValue
continue
monitor wait 0s
)");
    SCOPED_TRACE(out);
    std::smatch m;
    constexpr unsigned long kIwdgrstf = 1ul << 29;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("FROZEN (0x[0-9a-f]+)")));
    EXPECT_EQ(std::stoul(m[1], nullptr, 16) & kIwdgrstf, 0u) << "409.6 ms of watchdog frozen for 500 ms";
    ASSERT_TRUE(std::regex_search(out, m, std::regex("RUNNING (0x[0-9a-f]+)")));
    EXPECT_EQ(std::stoul(m[1], nullptr, 16) & kIwdgrstf, kIwdgrstf) << "it ran on and reset the chip";
    EXPECT_NE(out.find("error: wait: give a time above 0"), std::string::npos);
    EXPECT_NE(out.find("Breakpoint 1, mapValue"), std::string::npos) << "the firmware runs after that reset";
    EXPECT_EQ(driver.wait(10), 0);
}

// Gives each test its own board with the firmware loaded but not yet run, so the knob and
// listeners can be set before time advances.
class FirmwareTools : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(LUMIDRIFT_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " << LUMIDRIFT_FIRMWARE_ELF;
        ASSERT_TRUE(board.load(LUMIDRIFT_FIRMWARE_ELF));
    }
    lumidrift::sim::Board board;
};

// A power-on reset under the debugger sets the board's clock back to 0; the waveform goes on across
// it, its times still rising, and sigrok reads the whole file.
TEST_F(FirmwareTools, VcdGoesOnAcrossAResetUnderTheDebugger) {
    using namespace lumidrift::sim;
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("reset.vcd");
    board.set_knob(2048);
    debug::VcdRecorder vcd(board, path);
    debug::BoardDebugTarget target(board);
    ASSERT_EQ(board.run_for(8 * kPsPerMs).reason, RunStop::TimeReached);
    target.reset();  // what `monitor reset` does
    EXPECT_EQ(board.machine().now(), 0u);
    ASSERT_EQ(board.run_for(8 * kPsPerMs).reason, RunStop::TimeReached);
    EXPECT_EQ(vcd.finish().error(), "");
    std::ifstream in(path);
    std::uint64_t last = 0, stamps = 0;
    bool rising = true;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 1 && line[0] == '#') {
            const std::uint64_t t = std::stoull(line.substr(1));
            rising = rising && t >= last;
            last = t;
            ++stamps;
        }
    EXPECT_TRUE(rising);
    EXPECT_GT(stamps, 100u);
    EXPECT_GE(last, 16'000'000u) << "both halves, in ns";
    if (!std::string(LUMIDRIFT_SIGROK_CLI).empty()) {
        const auto d = lumidrift::sim::testing::sigrok_pwm(LUMIDRIFT_SIGROK_CLI, path, "led0");
        ASSERT_TRUE(d.ran) << d.output;
        EXPECT_GT(d.period_s.size(), 100u);
    }
    std::remove(path.c_str());
}

// `monitor button` takes its hold time by the one rule for times, and never schedules past the end
// of board time.
TEST_F(FirmwareTools, MonitorButtonTimesFollowTheRule) {
    using namespace lumidrift::sim;
    debug::BoardDebugTarget target(board);
    const struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"button 20ms ", "B1 pressed at 1 us, released at 20.001 ms\n"},
        {"button 9000000s", "error: button: time '9000000s' is beyond 8640000s (100 days)"},
        {"button 0s", "error: button: give a hold time above 0"},
        {"button 1e3ms", "error: button: bad time '1e3ms'"},
    };
    for (const auto& c : cases) EXPECT_EQ(target.monitor(c.command).rfind(c.reply, 0), 0u) << target.monitor(c.command);
    const auto transitions = board.button_transitions();
    for (std::size_t i = 1; i < transitions.size(); ++i) EXPECT_GE(transitions[i].first, transitions[i - 1].first);
}

// A listener of the board that throws from inside the run (here on a pin change, reported from
// the GPIO write the firmware makes) stops the run with its message; nothing escapes the engine.
TEST_F(FirmwareTools, AListenerThatThrowsStopsTheRun) {
    using namespace lumidrift::sim;
    const Subscription listening388 = board.on_pin_change([](Picoseconds t, char, unsigned, bool) {
        if (t > 2 * kPsPerMs) throw std::runtime_error("the listener failed");
    });
    const RunResult r = board.run_for(20 * kPsPerMs);
    EXPECT_EQ(r.reason, RunStop::Error);
    EXPECT_NE(r.message.find("the listener failed"), std::string::npos) << r.message;
}

TEST_F(FirmwareTools, SweepPlotHasTheFiveCurvesOverTheWholeRange) {
    using namespace lumidrift::sim;
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("sweep.svg");
    const auto drawn = debug::write_sweep_plot(board, path, 16);
    ASSERT_TRUE(drawn) << drawn.error();
    std::ifstream in(path);
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    lumidrift::sim::testing::XmlReader reader(svg);
    const auto root = reader.parse();
    ASSERT_TRUE(root) << reader.error();
    std::vector<const lumidrift::sim::testing::XmlElement*> lines;
    root->find_all("polyline", lines);
    ASSERT_EQ(lines.size(), 5u);
    const debug::PlotFrame frame(debug::brightness_plot_options());
    // Each curve runs from knob 0 to 4095 and ends where the mapping puts it.
    const double first_y[5] = {0, 10, 40, 130, 255}, last_y[5] = {255, 130, 40, 10, 0};
    for (std::size_t led = 0; led < 5; ++led) {
        std::istringstream pts(lines[led]->attrs.at("points"));
        std::vector<std::string> p{std::istream_iterator<std::string>(pts), std::istream_iterator<std::string>()};
        ASSERT_GE(p.size(), 256u) << "LED" << led;
        double x0, y0, x1, y1;
        ASSERT_EQ(std::sscanf(p.front().c_str(), "%lf,%lf", &x0, &y0), 2);
        ASSERT_EQ(std::sscanf(p.back().c_str(), "%lf,%lf", &x1, &y1), 2);
        EXPECT_NEAR(x0, frame.px(0), 0.01);
        EXPECT_NEAR(y0, frame.py(first_y[led]), 0.01) << "LED" << led;
        EXPECT_NEAR(x1, frame.px(4095), 0.01);
        EXPECT_NEAR(y1, frame.py(last_y[led]), 0.01) << "LED" << led;
    }
}

TEST_F(FirmwareTools, DemoSweepsTheKnobAndKeepsThePairs) {
    using namespace lumidrift::sim;
    std::ostringstream out;
    debug::DemoOptions o;
    o.sweep = 500 * kPsPerMs;
    o.paced = false;
    const auto r = debug::run_demo(board, o, out);
    EXPECT_EQ(r.last_run.reason, RunStop::TimeReached);
    EXPECT_GT(r.summary.frames, 200u);  // every control pass
    EXPECT_EQ(r.summary.knob_min, 0);
    EXPECT_EQ(r.summary.knob_max, 4095);
    // Each frame shown must also pass the demo's pair check; a single mismatch makes the two
    // counts differ.
    EXPECT_EQ(r.summary.pairs_ok, r.summary.frames);
    EXPECT_EQ(r.summary.duty_max[0], 255);
    EXPECT_EQ(r.summary.duty_min[2], 40);
    // LED2 starts and ends the sweep at 40 and peaks at 60 between, so its maximum shows that the
    // middle of the range was visited.
    EXPECT_EQ(r.summary.duty_max[2], 60);
    const std::string text = out.str();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "plain lines when not a terminal";
    EXPECT_NE(text.find("knob=4095 led0=255 led1=130"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("Summary"), std::string::npos);
}

// With a fixed knob the lowest and highest values in the summary must be the same, which shows
// that no sweep took place.
TEST_F(FirmwareTools, DemoWithAFixedKnobOnATerminal) {
    using namespace lumidrift::sim;
    std::ostringstream out;
    debug::DemoOptions o;
    o.fixed_knob = 2048;
    o.sweep = 200 * kPsPerMs;
    o.paced = false;
    o.ansi = true;
    const auto r = debug::run_demo(board, o, out);
    EXPECT_EQ(r.summary.knob_min, 2048);
    EXPECT_EQ(r.summary.knob_max, 2048);
    // This escape sequence moves the cursor up seven lines, which lets the display be redrawn in
    // place.
    EXPECT_NE(out.str().find("\x1b[7A"), std::string::npos);
    EXPECT_NE(out.str().find(" 2048 / 4095"), std::string::npos);
}

}  // namespace
