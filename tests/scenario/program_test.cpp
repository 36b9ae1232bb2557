// lumidrift-sim --scenario as CI runs it: exit codes, messages, the JUnit report as junitparser
// reads it, and the same run giving the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the simulator as a child process through the shell and judges it by exit code, standard
// output, standard error and the files it writes. Each test works in its own temporary directory:
// file() puts inputs there, run() sends the output there and reads it back, and TearDown removes
// it. The exit codes checked are 0 for a pass, 2 for bad options or a bad scenario file, 3 for a
// bad image and 6 for a failed step. Simulator, firmware and report reader come in as paths set by
// the build.
const std::string kSim = LUMIDRIFT_SIM;
const std::string kFirmware = LUMIDRIFT_FIRMWARE_ELF;

// Reads in binary so that reports can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error, so callers that compare two files must also check that
// there is something in them.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the shell take s literally as one argument, spaces included; s must hold no single quote
// of its own.
std::string quote(const std::string& s) { return "'" + s + "'"; }

struct Ran {
    int code = -1;
    std::string out, err;
};

class ScenarioProgram : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        // The unnamed stream closes at the end of this statement, so the text is on disk before a
        // program is started on it.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Output goes through two files that the next run overwrites, so both are read into the result
    // before returning. Standard input is /dev/null, so a program that reads it sees the end at
    // once instead of hanging the test.
    Ran run(const std::vector<std::string>& args, const std::string& program = kSim) {
        std::string cmd = quote(program);
        for (const auto& a : args) cmd += " " + quote(a);
        cmd += " >" + quote(path("stdout")) + " 2>" + quote(path("stderr")) + " </dev/null";
        const int status = std::system(cmd.c_str());
        Ran r;
        // WEXITSTATUS has a meaning only after a normal exit; otherwise the code is -1, which no
        // test expects.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(path("stdout"));
        r.err = slurp(path("stderr"));
        return r;
    }

    const lumidrift::test::TempDir tmp_;
    const fs::path& dir_ = tmp_.path();
};

// The unnamed expect-pass belongs to the group of the step before it, so three steps make two
// report cases. With the knob at 1024 led0 is 63 of 256 counts, 24.61%.
const std::string kPassing =
    "name: quarter turn\nversion: 1\ntimeout: 100ms\nboard:\n  knob: 1024\nsteps:\n"
    "  - name: first pass\n    wait-pass: 1\n  - expect-pass: {led0: 63, \"led0 + led4\": 255}\n"
    "  - name: pwm\n    expect-duty: {pin: led0, value: 24.61%, tolerance: 0.01%}\n";
// The name holds &, quotes and angle brackets to test the escaping in the XML report. The second
// step fails, 24.61% against 50%, and leaves the third to be skipped.
const std::string kFailing =
    "name: wrong & \"quoted\" <duty>\nversion: 1\ntimeout: 100ms\nboard:\n  knob: 1024\nsteps:\n"
    "  - name: first pass\n    wait-pass: 1\n"
    "  - name: pwm\n    expect-duty: {pin: led0, value: 50%}\n"
    "  - name: later\n    delay: 1ms\n";

TEST_F(ScenarioProgram, PassingScenarioExitsZero) {
    const Ran r = run({"--scenario", file("ok.yaml", kPassing), kFirmware});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("PASS quarter turn"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(ScenarioProgram, FailingStepExitsSixWithTheMessage) {
    const std::string f = file("bad.yaml", kFailing);
    const Ran r = run({"--scenario", f, kFirmware});
    EXPECT_EQ(r.code, 6);
    EXPECT_NE(r.out.find("FAIL wrong"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(f + ":10: expect-duty: expected the duty of led0 50%"), std::string::npos) << r.err;
}

TEST_F(ScenarioProgram, BadFileExitsTwoBadImageThree) {
    const Ran bad = run({"--scenario", file("v2.yaml", "name: x\nversion: 2\ntimeout: 1s\nsteps: []\n"), kFirmware});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("v2.yaml:2:10: version 2 is not supported"), std::string::npos) << bad.err;

    const Ran image = run({"--scenario", file("ok.yaml", kPassing), file("not.elf", "not an image")});
    EXPECT_EQ(image.code, 3);
    EXPECT_NE(image.err.find("cannot load the image"), std::string::npos) << image.err;
}

TEST_F(ScenarioProgram, OptionsThatDoNotGoWithAScenario) {
    const std::string ok = file("ok.yaml", kPassing);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--junit", path("r.xml"), kFirmware}, "--junit needs --scenario"},
        {{"--scenario", ok, "--run-for", "1ms", kFirmware}, "--run-for does not go with --scenario"},
        {{"--scenario", ok, "--adc", "5", kFirmware}, "--adc does not go with --scenario"},
        {{"--scenario", ok, "--junit", path("no/such/dir/r.xml"), kFirmware}, "cannot write"},
        {{"--scenario", path("missing.yaml"), kFirmware}, "missing.yaml: cannot read the scenario file"},
        {{"--scenario", ok, "--diagnostics", path("d.jsonl"), kFirmware}, "--diagnostics does not go with --scenario"},
    };
    for (const auto& c : cases) {
        const Ran r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The report as a CI server's JUnit reader sees it: a suite per file, a case per group.
TEST_F(ScenarioProgram, JunitReportReadsBackWithJunitparser) {
    const std::string ok = file("ok.yaml", kPassing), bad = file("bad.yaml", kFailing);
    const std::string report = path("report.xml");
    const Ran r = run({"--scenario", ok, "--scenario", bad, "--junit", report, kFirmware});
    ASSERT_EQ(r.code, 6) << r.err;
    const Ran read = run({report}, LUMIDRIFT_JUNIT_READER);
    ASSERT_EQ(read.code, 0) << read.err;
    std::istringstream lines(read.out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 7u) << read.out;
    EXPECT_EQ(got[0], "suite quarter turn tests=2 failures=0 errors=0 skipped=0");
    EXPECT_EQ(got[1], "case first pass passed");
    EXPECT_EQ(got[2], "case pwm passed");
    EXPECT_EQ(got[3], "suite wrong & \"quoted\" <duty> tests=3 failures=1 errors=0 skipped=0");
    EXPECT_EQ(got[4], "case first pass passed");
    EXPECT_TRUE(got[5].starts_with("case pwm failure ")) << got[5];
    EXPECT_NE(
        got[5].find("ms: " + bad + ":10: expect-duty: expected the duty of led0 50% ± 0.1%, measured 24.61% over"),
        std::string::npos)
        << got[5];
    EXPECT_EQ(got[6], "case later passed");
}

TEST_F(ScenarioProgram, SameScenarioTwiceGivesTheSameReportAndSnapshot) {
    std::string text = kFailing;
    // The snapshot goes before the failing step, since steps after a failure do not run.
    text.insert(text.find("  - name: pwm"), "  - snapshot: " + path("state.json") + "\n");
    const std::string f = file("s.yaml", text);
    std::string reports[2], snapshots[2];
    for (int i = 0; i < 2; ++i) {
        const Ran r = run({"--scenario", f, "--junit", path("r.xml"), kFirmware});
        ASSERT_EQ(r.code, 6) << r.err;
        reports[i] = slurp(path("r.xml"));
        snapshots[i] = slurp(path("state.json"));
        // Both files are removed so that a second run that writes nothing cannot match on what the
        // first one left.
        fs::remove(path("r.xml"));
        fs::remove(path("state.json"));
    }
    EXPECT_FALSE(reports[0].empty());
    EXPECT_NE(snapshots[0].find("\"time_ns\""), std::string::npos);
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(snapshots[0], snapshots[1]);
}

// Names the chip does not have are a bad file, found before anything runs: exit 2 at the name.
TEST_F(ScenarioProgram, UnknownRegisterIsABadFile) {
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"TIM3.CCR9", "TIM3 has no register CCR9; registers: "},
        {"RCC.CFGR.FOO", "RCC.CFGR has no field FOO; fields: "},
        {"TIM9.CR1", "no block TIM9 on this chip; blocks: "},
        {"USB.CNTR", "USB is a block the simulator does not model"},
    };
    for (const auto& c : cases) {
        const std::string f = file("reg.yaml", kPassing +
                                                   "  - name: late\n    delay: 1ms\n"
                                                   "  - expect-register: {register: " +
                                                   c.name + ", value: 0}\n");
        const std::string report = path("r.xml");
        const Ran r = run({"--scenario", f, "--junit", report, kFirmware});
        EXPECT_EQ(r.code, 2) << c.name;
        EXPECT_NE(r.err.find(f + ":14:33: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing runs";
        EXPECT_FALSE(fs::exists(report));
    }
}

// Every failed group is reported, and the exit code says the worst: 5 once --strict stopped a
// board, else 6. The image faults at once and locks up.
TEST_F(ScenarioProgram, EveryFailureIsReportedAndStrictStopsTheBoard) {
    const std::string lockup = LUMIDRIFT_LOCKUP_ELF;
    const std::string faults = file("faults.yaml",
                                    "name: faults\nversion: 1\ntimeout: 10ms\nsteps:\n"
                                    "  - name: runs\n    delay: 1ms\n  - expect-pin: {pin: ld2, value: 1}\n"
                                    "  - name: locked\n    expect-lockup:\n  - expect-pin: {pin: b1, value: 0}\n"
                                    "  - name: later\n    expect-fault: HardFault\n");
    const struct {
        bool strict;
        int code;
        std::vector<std::string> err;
        const char* summary;
        const char* later;
    } cases[] = {
        {false,
         6,
         {faults + ":7: expect-pin: expected ld2 = 1, the pin is 0",
          faults + ":10: expect-pin: expected b1 = 0, the pin is 1"},
         ", 2 of 3 groups failed)",
         "case later passed"},
        {true,
         5,
         {faults + ":6: delay: --strict: the board stopped at ", "ms: fault taken CPU: HardFault taken"},
         ", 1 of 3 groups failed, the rest not run: --strict stopped the board at ",
         "case later skipped not run: --strict stopped the board at "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--scenario", faults, "--junit", path("r.xml"), lockup};
        if (c.strict) args.insert(args.begin(), "--strict");
        const Ran r = run(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& e : c.err) EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
        const Ran read = run({path("r.xml")}, LUMIDRIFT_JUNIT_READER);
        EXPECT_EQ(read.code, 0) << read.err;
        EXPECT_NE(read.out.find(c.later), std::string::npos) << read.out;
    }
}

// A snapshot is an output: it may not overwrite the image, a scenario file, the report or
// another snapshot.
TEST_F(ScenarioProgram, SnapshotsMayNotOverwriteOtherFiles) {
    const std::string image = path("image.elf");
    fs::copy_file(kFirmware, image);
    const std::string scenario_path = path("s.yaml");
    const struct {
        std::string snapshots;  // the steps
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {"  - snapshot: " + image + "\n", {}, "the snapshot of " + scenario_path + ":7 " + image + " is the image"},
        {"  - snapshot: " + scenario_path + "\n", {}, " is --scenario"},
        {"  - snapshot: " + path("a.json") + "\n  - snapshot: {file: " + path("a.json") + "}\n",
         {},
         "the snapshot of " + scenario_path + ":7 and the snapshot of " + scenario_path + ":8 both name"},
        {"  - snapshot: " + path("r.xml") + "\n", {"--junit", path("r.xml")}, "--junit and the snapshot of"},
    };
    for (const auto& c : cases) {
        const std::string f = file("s.yaml",
                                   "name: s\nversion: 1\ntimeout: 10ms\nsteps:\n  - delay: 1ms\n"
                                   "  - delay: 1ms\n" +
                                       c.snapshots);
        std::vector<std::string> args{"--scenario", f};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(image);
        const std::string before = slurp(image) + slurp(f);
        const Ran r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(slurp(image) + slurp(f), before);
    }
}

// A scenario is read like every other input: a regular file of at most 16 MiB.
TEST_F(ScenarioProgram, ScenarioFilesFollowTheInputRules) {
    fs::create_directories(path("dir.yaml"));
    const std::string big = file("big.yaml", "name: big\n");
    fs::resize_file(big, (16u << 20) + 1);
    const struct {
        std::string file;
        const char* message;
    } cases[] = {
        {path("dir.yaml"), "dir.yaml: cannot read the scenario file: it is a directory; give a file"},
        {"/dev/zero", "/dev/zero: cannot read the scenario file: it is not a regular file"},
        {big, "big.yaml: cannot read the scenario file: it has 16777217 bytes, more than the 16 MiB"},
    };
    for (const auto& c : cases) {
        const Ran r = run({"--scenario", c.file, kFirmware});
        EXPECT_EQ(r.code, 2) << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Names in any encoding give a report every XML reader takes: what is not UTF-8 becomes U+FFFD.
TEST_F(ScenarioProgram, JunitNamesThatAreNotUtf8) {
    const std::string f = file("latin1-\xE9.yaml",
                               "name: \"caf\xE9 \xC3\"\nversion: 1\ntimeout: 10ms\nsteps:\n"
                               "  - name: \"gr\xFC\xDF \xE2\x82\xAC \xF0\x9F\x92\xA1 \xEF\xBF\xBF\"\n    delay: 1ms\n");
    const std::string report = path("r.xml");
    const Ran r = run({"--scenario", f, "--junit", report, kFirmware});
    ASSERT_EQ(r.code, 0) << r.err;
    const Ran read = run({report}, LUMIDRIFT_JUNIT_READER);
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out,
              "suite caf\uFFFD \uFFFD tests=1 failures=0 errors=0 skipped=0\n"
              "case gr\uFFFD\uFFFD \u20AC \U0001F4A1 \uFFFD passed\n");
}

// The signal handlers are in place once /proc says the process catches `sig`.
bool catches(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
    return false;
}

// Ctrl-C or SIGTERM during a scenario: the group under way is interrupted, the groups after it
// are not run, and the report, the coverage and the exit code are those of a plain run's stop.
class ScenarioStop : public ScenarioProgram, public ::testing::WithParamInterface<int> {};

TEST_P(ScenarioStop, FinishesTheReportWithTheGroupsRun) {
    const int sig = GetParam();
    const std::string f = file("long.yaml",
                               "name: long\nversion: 1\ntimeout: 2000s\nsteps:\n"
                               "  - name: first\n    delay: 5ms\n"
                               "  - name: long wait\n    delay: 1000s\n"
                               "  - name: after\n    delay: 1ms\n");
    const std::string report = path("report.xml"), info = path("run.info");
    std::vector<std::string> argv{kSim, "--scenario", f, "--junit", report, "--coverage", info, kFirmware};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!catches(pid, sig) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first group (one run shorter than a stop check) is over by the time the long one looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    const std::string err = slurp(path("stderr"));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << err;
    EXPECT_NE(err.find(sig == SIGINT ? "SIGINT: stopped at " : "SIGTERM: stopped at "), std::string::npos) << err;
    EXPECT_NE(slurp(path("stdout")).find("STOP long (" + f + ", interrupted in group long wait at board time "),
              std::string::npos)
        << slurp(path("stdout"));
    const Ran read = run({report}, LUMIDRIFT_JUNIT_READER);
    ASSERT_EQ(read.code, 0) << read.err;
    std::istringstream lines(read.out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 4u) << read.out;
    EXPECT_EQ(got[0], "suite long tests=3 failures=0 errors=1 skipped=1");
    EXPECT_EQ(got[1], "case first passed");
    EXPECT_TRUE(got[2].starts_with("case long wait error ")) << got[2];
    EXPECT_NE(got[2].find(f + ":8: delay: interrupted: the program was asked to stop"), std::string::npos) << got[2];
    EXPECT_EQ(got[3], "case after skipped not run: the program was asked to stop");
    EXPECT_NE(slurp(info).find("end_of_record"), std::string::npos) << "the coverage is written";
}

INSTANTIATE_TEST_SUITE_P(Table, ScenarioStop, ::testing::Values(SIGINT, SIGTERM), [](const auto& info) {
    return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
});

}  // namespace
