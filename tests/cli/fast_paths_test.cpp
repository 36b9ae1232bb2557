// The core's fast paths change nothing a user can see: the firmware under a knob schedule and a
// bouncing button gives the same passes, waveform and final state byte for byte as the run with
// every fast path off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program to its end; returns its exit code (-1 if it could not start or was killed).
int run(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (started != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct Outputs {
    std::string passes, vcd, json;
};

// The knob moves through its whole range in steps and ramps; B1 is pressed three times with
// contact bounce on both edges.
constexpr const char* kKnob =
    "0ms 0\n"
    "150ms 1024\n"
    "400ms 4095\n"
    "650ms 300\n"
    "900ms 2048\n"
    "1300ms 3500\n"
    "1800ms 100\n"
    "2300ms 2900\n"
    "2700ms 1700\n";
constexpr const char* kButton = "500ms-650ms/4,1200ms-1230ms/2,2300ms/6";

enum class Paths { Default, Blocks, Off };

Outputs run_board(const fs::path& dir, Paths paths) {
    fs::create_directories(dir);
    std::ofstream(dir / "knob.txt") << kKnob;
    std::vector<std::string> argv = {LUMIDRIFT_SIM,
                                     "--run-for",
                                     "3s",
                                     "--knob",
                                     (dir / "knob.txt").string(),
                                     "--button",
                                     kButton,
                                     "--passes-csv",
                                     (dir / "passes.csv").string(),
                                     "--vcd",
                                     (dir / "pins.vcd").string(),
                                     "--dump-json",
                                     (dir / "state.json").string()};
    if (paths == Paths::Off) argv.push_back("--no-fast-paths");
    if (paths == Paths::Blocks) argv.push_back("--fast-blocks");
    argv.push_back(LUMIDRIFT_FIRMWARE_ELF);
    const int code = run(argv, dir / "log.txt");
    EXPECT_EQ(code, 0) << slurp(dir / "log.txt");
    return {slurp(dir / "passes.csv"), slurp(dir / "pins.vcd"), slurp(dir / "state.json")};
}

TEST(FastPaths, OutputsAreByteIdenticalToTheRunWithoutThem) {
    const lumidrift::test::TempDir tmp;
    const fs::path& dir = tmp.path();
    const Outputs fast = run_board(dir / "fast", Paths::Default);
    const Outputs blocks = run_board(dir / "blocks", Paths::Blocks);
    const Outputs reference = run_board(dir / "reference", Paths::Off);

    // The run did what the comparison relies on: a pass every 2 ms, the LEDs and B1 moving.
    EXPECT_GE(std::count(fast.passes.begin(), fast.passes.end(), '\n'), 1400);
    EXPECT_NE(fast.vcd.find("$var wire 1"), std::string::npos);
    EXPECT_GE(std::count(fast.vcd.begin(), fast.vcd.end(), '#'), 1000);
    EXPECT_NE(fast.json.find("\"time_ns\": 3000000000"), std::string::npos) << fast.json.substr(0, 200);

    EXPECT_TRUE(fast.passes == reference.passes) << "pass CSV differs";
    EXPECT_TRUE(fast.vcd == reference.vcd) << "VCD differs";
    EXPECT_EQ(fast.json, reference.json);
    EXPECT_TRUE(blocks.passes == reference.passes) << "pass CSV differs a block at a time";
    EXPECT_TRUE(blocks.vcd == reference.vcd) << "VCD differs a block at a time";
    EXPECT_EQ(blocks.json, reference.json);
}

}  // namespace
