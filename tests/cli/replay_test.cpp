// Replay files as users make and run them: lumidrift-sim --record, then --replay on the same image
// (with the outputs of the recorded run, byte for byte), in the debugger, and refused when damaged
// or made with another image.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../sim_process.hpp"
#include "../temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumidrift::sim::test::Outcome;
using lumidrift::sim::test::slurp;

const std::string kSim = LUMIDRIFT_SIM;
const std::string kFirmware = LUMIDRIFT_FIRMWARE_ELF;

class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<lumidrift::test::TempDir>();
        dir_ = tmp_->path();
        fs::create_directories(dir_ / "gdb");
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    Outcome sim(std::vector<std::string> args, const std::string& image = kFirmware) const {
        args.push_back(image);
        return lumidrift::sim::test::run_program_in(kSim, args, dir_);
    }
    // The outputs a run writes, named after the run.
    std::vector<std::string> outputs(const std::string& run) const {
        return {"--vcd",         file(run + ".vcd"),    "--passes-csv", file(run + ".passes"),
                "--serial-out",  file(run + ".serial"), "--dump-json",  file(run + ".json"),
                "--diagnostics", file(run + ".diag")};
    }
    void expect_same_outputs(const std::string& a, const std::string& b) const {
        for (const char* ext : {".vcd", ".passes", ".serial", ".json", ".diag"})
            EXPECT_EQ(slurp(file(b + ext)), slurp(file(a + ext))) << ext << " differs";
    }

    std::unique_ptr<lumidrift::test::TempDir> tmp_;
    fs::path dir_;
};

struct RoundTrip {
    const char* name;
    std::vector<std::string> inputs;  // options with files of the test's directory as {dir}NAME
    std::string image;
    int code;
    const char* seen;  // something the run made, in the live run's serial capture, passes or diagnostics
};
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }
class PlainRun : public Replay, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(PlainRun, ReplaysToTheSameOutputsAndExitCode) {
    write("knob.txt", "0ms 100\n25ms 3000\n70ms 1500\n");
    write("serial.txt", "3ms hi\\r\n");
    std::vector<std::string> live{"--record", file("run.replay"), "--run-for", "100ms"};
    for (std::string a : GetParam().inputs) live.push_back(a.starts_with("{dir}") ? file(a.substr(5)) : a);
    for (const std::string& a : outputs("live")) live.push_back(a);
    const Outcome recorded = sim(live, GetParam().image);
    ASSERT_EQ(recorded.code, GetParam().code) << recorded.err;
    EXPECT_NE(
        (slurp(file("live.passes")) + slurp(file("live.serial")) + slurp(file("live.diag"))).find(GetParam().seen),
        std::string::npos)
        << "the inputs did not reach the run";

    std::vector<std::string> again{"--replay", file("run.replay")};
    for (const std::string& a : outputs("replay")) again.push_back(a);
    const Outcome replayed = sim(again, GetParam().image);
    EXPECT_EQ(replayed.code, recorded.code) << replayed.err;
    EXPECT_EQ(replayed.err, recorded.err);
    expect_same_outputs("live", "replay");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlainRun,
    ::testing::Values(
        RoundTrip{"KnobAndButton", {"--knob", "{dir}knob.txt", "--button", "10ms-30ms/3,60ms"}, kFirmware, 0, ",3000,"},
        RoundTrip{"SerialInput", {"--serial-in", "{dir}serial.txt"}, LUMIDRIFT_SERIAL_ECHO_ELF, 0, ",104\n"},
        // The board stops by itself before the time is up: the replay stops there too.
        RoundTrip{"LockUp", {}, LUMIDRIFT_LOCKUP_ELF, 4, "\"lockup\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A run its full trace stopped early ends there; its replay (without the trace) ends there too.
TEST_F(Replay, ARunCutShortByItsTraceReplaysToWhereItStopped) {
    const Outcome live = sim({"--record", file("run.replay"), "--trace", file("trace.txt"), "--trace-limit", "10KB",
                              "--run-for", "10ms", "--dump-json", file("live.json")});
    ASSERT_EQ(live.code, 1) << live.err;
    ASSERT_NE(live.err.find("reached --trace-limit"), std::string::npos) << live.err;
    const Outcome again = sim({"--replay", file("run.replay"), "--dump-json", file("replay.json")});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(slurp(file("replay.json")), slurp(file("live.json")));
}

TEST_F(Replay, AnotherImageIsRefusedByItsHash) {
    ASSERT_EQ(sim({"--record", file("run.replay"), "--run-for", "1ms"}).code, 0);
    const Outcome o = sim({"--replay", file("run.replay")}, LUMIDRIFT_LOCKUP_ELF);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("run.replay: recorded with another image (SHA-256 "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("give the image the run was recorded with"), std::string::npos) << o.err;
}

TEST_F(Replay, ADamagedOrMisusedFileIsExitTwoNamingIt) {
    ASSERT_EQ(sim({"--record", file("run.replay"), "--adc", "1000", "--run-for", "5ms"}).code, 0);
    const std::string whole = slurp(file("run.replay"));
    write("cut.replay", whole.substr(0, whole.rfind("end ")));
    write("page.replay", whole.substr(0, whole.rfind("end ")) + "1ms page {\"cmd\":\"pause\"}\nend 5ms\n");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--replay", file("cut.replay")}, "cut.replay:12: the file ends before its \"end\" line"},
        {{"--replay", file("page.replay")}, "page.replay:12: the page command {\"cmd\":\"pause\"} does not change"},
        {{"--replay", file("gdb")}, "--replay: cannot read " + file("gdb") + ": "},
        {{"--replay", file("run.replay"), "--adc", "5"}, "--adc does not go with --replay"},
        {{"--replay", file("run.replay"), "--vcd", file("run.replay")}, "run.replay"},
        {{"--record", file("run.replay"), "--knob", file("run.replay")}, "run.replay"},
        {{"--record", file("r2.replay"), "--replay", file("run.replay")}, "--record and --replay do not go together"},
    };
    for (const Case& c : cases) {
        const Outcome o = sim(c.args);
        EXPECT_EQ(o.code, 2) << o.err;
        EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    }
    EXPECT_EQ(slurp(file("run.replay")), whole) << "an input was overwritten";
}

// A scenario that fails writes its replay file beside the report and names it; replayed, the board
// ends as the scenario's own snapshot at its end found it.
TEST_F(Replay, AFailedScenarioWritesItsReplayFileBesideTheReport) {
    write("fails.yaml",
          "name: knob and typing, then a wrong check\nversion: 1\ntimeout: 200ms\nboard:\n  knob: 2048\n"
          "steps:\n  - wait-pass: 2\n  - set-control: {part: knob, sample: 3000}\n"
          "  - write-serial: abc\n  - press:\n  - delay: 7ms\n  - release:\n  - wait-pass: 1\n"
          "  - snapshot: " +
              file("snapshot.json") + "\n  - expect-pass: {sample: 1}\n");
    const Outcome o = sim({"--scenario", file("fails.yaml"), "--junit", file("report.xml")});
    ASSERT_EQ(o.code, 6) << o.err;
    const std::string replay = file("report.fails.replay");
    EXPECT_NE(o.err.find("replay file: " + replay), std::string::npos) << o.err;
    EXPECT_NE(slurp(file("report.xml")).find("replay file: " + replay), std::string::npos);
    // The failure says where the core was.
    EXPECT_TRUE(
        std::regex_search(o.err, std::regex(R"(autopsy of the failed check at 0x0800[0-9a-f]{4} .*\n)"
                                            R"(.*\n  call stack:\n    #0 0x[0-9a-f]{8} main \(main.cpp:\d+\))")))
        << o.err;

    const Outcome again = sim({"--replay", replay, "--dump-json", file("replayed.json")});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(slurp(file("replayed.json")), slurp(file("snapshot.json")));
}

// A scenario whose firmware faults: the failure carries the autopsy of the fault itself, and the
// replay locks up where the scenario's board did.
TEST_F(Replay, AScenarioFailureAfterAFaultCarriesTheFaultsAutopsy) {
    write("waits.yaml", "name: a pass that never comes\nversion: 1\ntimeout: 5ms\nsteps:\n  - wait-pass: 1\n");
    const Outcome o = sim({"--scenario", file("waits.yaml"), "--junit", file("report.xml")}, LUMIDRIFT_LOCKUP_ELF);
    ASSERT_EQ(o.code, 6) << o.err;
    const std::string essentials =
        "autopsy of the fault taken at 0x080000ee (125 ns):\n  fault status: CFSR 0x00010000, HFSR 0x40000000 "
        "(UNDEFINSTR, FORCED)\n";
    EXPECT_NE(o.err.find(essentials), std::string::npos) << o.err;
    EXPECT_NE(slurp(file("report.xml")).find("autopsy of the fault taken at 0x080000ee (125 ns):&#10;"),
              std::string::npos)
        << slurp(file("report.xml"));
    EXPECT_EQ(sim({"--replay", file("report.waits.replay")}, LUMIDRIFT_LOCKUP_ELF).code, 4);
}

// --- the debugger --------------------------------------------------------------------------------

class Server {
public:
    Server(std::vector<std::string> args, const fs::path& dir) : dir_(dir) {
        thread_ = std::thread([this, args] { outcome_ = lumidrift::sim::test::run_program_in(kSim, args, dir_); });
    }
    ~Server() {
        if (thread_.joinable()) thread_.join();
    }
    // The port it says it listens on (empty if it says nothing in 20 s).
    std::string port() const {
        std::smatch m;
        std::string log;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             !std::regex_search(log, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)")) &&
             std::chrono::steady_clock::now() < deadline;
             log = slurp(dir_ / "stderr.txt"))
            std::this_thread::sleep_for(10ms);
        return m.empty() ? std::string() : m[1].str();
    }
    const Outcome& finish() {
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    fs::path dir_;
    Outcome outcome_;
    std::thread thread_;
};

// gdb-multiarch with `commands`; what it prints is in the outcome's err (its stdout goes there too).
Outcome gdb(const std::string& port, std::vector<std::string> commands, const fs::path& dir) {
    std::vector<std::string> args{"-c",  "exec \"$0\" \"$@\" 1>&2", LUMIDRIFT_GDB, "-batch", "-nx",
                                  "-ex", "target remote :" + port};
    for (std::string& c : commands) {
        args.push_back("-ex");
        args.push_back(std::move(c));
    }
    args.push_back(kFirmware);
    return lumidrift::sim::test::run_program_in("/bin/sh", args, dir);
}

// The knob a `monitor knob` turned in a debugging session is in its replay file: the replay ends
// as the session did (detached, or killed, which resets the board), and in the debugger the
// firmware reads the knob at the same pass.
class DebuggingSession : public Replay, public ::testing::WithParamInterface<const char*> {};

TEST_P(DebuggingSession, ItsMonitorCommandsReplay) {
    if (std::string(LUMIDRIFT_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string out = file("gdb/out.txt");
    {
        Server server({"--gdb", "0", "--record", file("session.replay"), "--dump-json", file("live.json"), kFirmware},
                      dir_);
        const std::string port = server.port();
        ASSERT_FALSE(port.empty()) << slurp(dir_ / "stderr.txt");
        const Outcome g = gdb(port,
                              {"break mapValue", "continue", "monitor knob 3000", "continue", "continue", "continue",
                               "continue", "continue", "continue", "print input", GetParam()},
                              dir_ / "gdb");
        EXPECT_EQ(server.finish().code, 0) << server.finish().err;
        EXPECT_NE(g.err.find("$1 = 3000"), std::string::npos) << g.err;
    }
    EXPECT_NE(slurp(file("session.replay")).find(" knob 3000\n"), std::string::npos) << slurp(file("session.replay"));
    const Outcome again = sim({"--replay", file("session.replay"), "--dump-json", file("replay.json")});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(slurp(file("replay.json")), slurp(file("live.json")));

    Server replayed({"--replay", file("session.replay"), "--gdb", "0", kFirmware}, dir_);
    const std::string port = replayed.port();
    ASSERT_FALSE(port.empty()) << slurp(dir_ / "stderr.txt");
    const Outcome g = gdb(port, {"break mapValue if input == 3000", "continue", "print input", "kill"}, dir_ / "gdb");
    EXPECT_EQ(replayed.finish().code, 0) << replayed.finish().err;
    EXPECT_NE(g.err.find("$1 = 3000"), std::string::npos) << g.err;
}

INSTANTIATE_TEST_SUITE_P(Table, DebuggingSession, ::testing::Values("detach", "kill"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
