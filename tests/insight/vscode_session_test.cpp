// What VS Code does on F5, replayed: the background task's command starts the simulator's GDB
// server and its end pattern must match the listening line; then gdb-multiarch runs the
// cortex-debug launch commands of .vscode/launch.json in batch mode and stops at main.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "../temp_dir.hpp"
#include "fixture.hpp"

// Runs the editor's debug session without the editor. The test reads the task and launch settings,
// adapts the task's command to this build, spawns it with stderr sent to a log, and polls that log
// until the task's own end pattern matches. The port reported there goes into a gdb command line
// made from the launch commands, and gdb's output is then searched for one pattern per expected
// step. The server must be listening before gdb starts, and a guard object kills it however the
// test ends.
extern char** environ;

namespace lumidrift::sim::insight::test {
namespace {

namespace fs = std::filesystem;

nlohmann::json read_json(const std::string& name) {
    std::ifstream in(std::string(LUMIDRIFT_SOURCE_DIR) + "/.vscode/" + name);
    EXPECT_TRUE(in) << name;
    // The third argument keeps exceptions on, so a syntax error throws, while comments in the
    // settings files are skipped.
    return nlohmann::json::parse(in, nullptr, true, /*ignore_comments=*/true);
}

// Returns the first match as a reference into the list, so the list must outlive it. With no match
// it records a failure and hands back a static empty object instead of ending the test.
const nlohmann::json& by(const nlohmann::json& list, const char* key, const char* value) {
    for (const auto& e : list)
        if (e.value(key, "") == value) return e;
    ADD_FAILURE() << "no entry with " << key << " = " << value;
    static const nlohmann::json none = nlohmann::json::object();
    return none;
}

// Owns the child process, so an ASSERT that returns early still ends it.
struct Server {
    pid_t pid = -1;
    ~Server() {
        // The check matters: kill with pid -1 would signal every process this user may signal.
        // waitpid then reaps the child so that no zombie stays.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VsCodeSession, TaskStartsTheServerAndCortexDebugCommandsStopAtMain) {
    if (!fs::exists(LUMIDRIFT_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image; run make firmware";
    const nlohmann::json tasks = read_json("tasks.json"), launch = read_json("launch.json");
    const nlohmann::json* server_task = nullptr;
    for (const auto& t : tasks["tasks"])
        if (t.value("isBackground", false)) server_task = &t;
    ASSERT_TRUE(server_task) << "tasks.json has no background task";
    const nlohmann::json& debug = by(launch["configurations"], "type", "cortex-debug");
    ASSERT_EQ(debug["servertype"], "external");
    ASSERT_EQ(debug["preLaunchTask"], (*server_task)["label"]);

    // The task's command, with the paths of this build and any free port in place of 3333.
    const std::string port_text =
        debug["gdbTarget"].get<std::string>().substr(debug["gdbTarget"].get<std::string>().find(':') + 1);
    std::istringstream words((*server_task)["command"].get<std::string>());
    std::vector<std::string> argv_text;
    const lumidrift::test::TempDir tmp;
    const fs::path& dir = tmp.path();
    const fs::path svd = dir / "lumidrift.svd";
    for (std::string w; words >> w;) {
        if (w == "build/host/lumidrift-sim")
            w = LUMIDRIFT_SIM;
        else if (w == "build/firmware/lumidrift.elf")
            w = LUMIDRIFT_FIRMWARE_ELF;
        else if (w == "build/lumidrift.svd")
            w = svd.string();
        else if (w == port_text)
            w = "0";
        argv_text.push_back(w);
    }
    ASSERT_EQ(argv_text.front(), LUMIDRIFT_SIM) << (*server_task)["command"];
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path log = dir / "server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Server server;
    ASSERT_EQ(::posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const std::regex ends((*server_task)["problemMatcher"]["background"]["endsPattern"].get<std::string>());
    std::smatch m;
    std::string text;
    for (int i = 0; i < 100 && !std::regex_search(text, m, ends); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = file_text(log);
    }
    ASSERT_TRUE(std::regex_search(text, m, ends)) << "the end pattern never matched:\n" << text;
    const std::regex port_re("listening on [0-9.]+:([0-9]+)");
    ASSERT_TRUE(std::regex_search(text, m, port_re)) << text;
    const std::string port = m[1];
    EXPECT_TRUE(fs::exists(svd)) << "the task writes the SVD file the launch configuration points at";

    std::string gdb = std::string(LUMIDRIFT_GDB) + " -batch -nx -ex 'set pagination off' -ex 'set debug remote 1'" +
                      " -ex 'target extended-remote 127.0.0.1:" + port + "'";
    for (const auto& c : debug["overrideLaunchCommands"]) gdb += " -ex '" + c.get<std::string>() + "'";
    gdb += " -ex 'break " + debug["runToEntryPoint"].get<std::string>() + "' -ex continue -ex 'info registers pc'";
    gdb += " -ex 'monitor halt' -ex 'monitor reset' -ex 'info mem' -ex kill ";
    gdb += std::string(LUMIDRIFT_FIRMWARE_ELF);
    const Command c = run_command("timeout 120 " + gdb);
    EXPECT_EQ(c.status, 0) << c.out;
    const struct {
        const char* what;
        const char* pattern;
    } expected[] = {
        {"the memory map is asked for", "qXfer:memory-map:read"},
        {"flash as the map gives it", "0x08000000 0x08020000 flash blocksize 0x400"},
        {"load erases and writes flash", "vFlashErase:08000000"},
        {"load finishes its flash writes", "vFlashDone"},
        {"load reports what it wrote", "Start address 0x[0-9a-f]+, load size [0-9]+"},
        {"monitor reset halt answers", "target reset"},
        {"the run stops at the breakpoint", "Breakpoint 1, "},
        {"in main", "\nmain \\(\\) at "},
        {"pc at main", "pc +0x[0-9a-f]+ +0x[0-9a-f]+ <main"},
        {"monitor halt answers", "target halted"},
    };
    for (const auto& e : expected)
        EXPECT_TRUE(std::regex_search(c.out, std::regex(e.pattern))) << e.what << "\n" << c.out;
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
