// lumidrift-sim --scenario as CI runs it: exit codes, messages, the JUnit report as junitparser
// reads it, and the same run giving the same bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kSim = LUMIDRIFT_SIM;
const std::string kFirmware = LUMIDRIFT_FIRMWARE_ELF;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

struct Ran {
    int code = -1;
    std::string out, err;
};

class ScenarioProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("lumidrift-scenario-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    Ran run(const std::vector<std::string>& args, const std::string& program = kSim) {
        std::string cmd = quote(program);
        for (const auto& a : args) cmd += " " + quote(a);
        cmd += " >" + quote(path("stdout")) + " 2>" + quote(path("stderr")) + " </dev/null";
        const int status = std::system(cmd.c_str());
        Ran r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(path("stdout"));
        r.err = slurp(path("stderr"));
        return r;
    }

    fs::path dir_;
};

const std::string kPassing =
    "name: quarter turn\nversion: 1\ntimeout: 100ms\nboard:\n  knob: 1024\nsteps:\n"
    "  - name: first pass\n    wait-pass: 1\n  - expect-pass: {led0: 63, \"led0 + led4\": 255}\n"
    "  - name: pwm\n    expect-duty: {pin: led0, value: 24.61%, tolerance: 0.01%}\n";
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
    EXPECT_EQ(got[0], "suite quarter turn tests=2 failures=0 skipped=0");
    EXPECT_EQ(got[1], "case first pass passed");
    EXPECT_EQ(got[2], "case pwm passed");
    EXPECT_EQ(got[3], "suite wrong & \"quoted\" <duty> tests=3 failures=1 skipped=0");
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
    text.insert(text.find("  - name: pwm"), "  - snapshot: " + path("state.json") + "\n");
    const std::string f = file("s.yaml", text);
    std::string reports[2], snapshots[2];
    for (int i = 0; i < 2; ++i) {
        const Ran r = run({"--scenario", f, "--junit", path("r.xml"), kFirmware});
        ASSERT_EQ(r.code, 6) << r.err;
        reports[i] = slurp(path("r.xml"));
        snapshots[i] = slurp(path("state.json"));
        fs::remove(path("r.xml"));
        fs::remove(path("state.json"));
    }
    EXPECT_FALSE(reports[0].empty());
    EXPECT_NE(snapshots[0].find("\"time_ns\""), std::string::npos);
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(snapshots[0], snapshots[1]);
}

}  // namespace
