// lumidrift-sim's coverage, profile, stack, SVD and autopsy options as a user runs them.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "fixture.hpp"

namespace lumidrift::sim::insight::test {
namespace {

namespace fs = std::filesystem;

// The shell splits this string, so paths in the arguments must not contain blanks.
std::string sim(const std::string& args) { return std::string(LUMIDRIFT_SIM) + " " + args; }
// Decodes the wait status from run_command. A program that was killed by a signal gives -1, which
// no test expects, so a crash cannot pass for an error exit.
int exit_code(const Command& c) { return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1; }

TEST(InsightProgram, BadCommandLinesExitTwoAndSayWhatToDo) {
    const lumidrift::test::TempDir tmp;
    const std::string img = image_path("path");
    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        {"--coverage-only /tmp " + img, "--coverage-only needs --coverage FILE.info"},
        {"--coverage /nonexistent/dir/x.info " + img, "cannot write /nonexistent/dir/x.info"},
        {"--profile /nonexistent/dir/p " + img, "cannot write /nonexistent/dir/p"},
        {"--trace " + tmp.file("t.txt") + " --coverage " + tmp.file("c.info") + " " + img,
         "give --trace in a run of its own"},
        {"--coverage= " + img, "give a file name"},
    };
    for (const auto& c : cases) {
        const Command r = run_command(sim(c.args));
        EXPECT_EQ(exit_code(r), 2) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(InsightProgram, OneRunWritesEveryOutputAndTheirToolsReadThem) {
    const lumidrift::test::TempDir tmp;
    const std::string info = tmp.file("run.info"), profile = tmp.file("run.callgrind"), folded = tmp.file("run.folded"),
                      svd = tmp.file("run.svd"), stack = tmp.file("stack.json");
    const Command r = run_command(sim("--run-for 10ms --coverage " + info + " --coverage-only " +
                                      LUMIDRIFT_INSIGHT_SOURCES + " --profile " + profile + " --profile-folded " +
                                      folded + " --svd " + svd + " --stack-usage " + stack + " " + image_path("path")));
    ASSERT_EQ(exit_code(r), 0) << r.out;

    const Command summary = run_command(std::string(LCOV_PROGRAM) + " --summary " + info);
    EXPECT_EQ(summary.status, 0) << summary.out;
    EXPECT_TRUE(std::regex_search(summary.out, std::regex(R"(lines\.*: [0-9.]+% \([0-9]+ of [0-9]+ lines\))")))
        << summary.out;
    const Command list = run_command(std::string(LCOV_PROGRAM) + " --list " + info);
    EXPECT_NE(list.out.find("path.S"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("vectors.S"), std::string::npos) << "--coverage-only kept a file outside\n" << list.out;

    const Command annotate = run_command(std::string(CALLGRIND_ANNOTATE_PROGRAM) + " --threshold=100 " + profile);
    EXPECT_EQ(annotate.status, 0) << annotate.out;
    EXPECT_TRUE(
        std::regex_search(annotate.out, std::regex(R"(\b30 \([ 0-9.]+%\) +30 \([ 0-9.]+%\) +\S*path\.S:work\b)")))
        << annotate.out;

    std::ifstream f(folded);
    std::string line;
    bool work = false;
    while (std::getline(f, line)) work |= line == "Reset_Handler;work 30";
    EXPECT_TRUE(work) << "no stack Reset_Handler;work with its 30 cycles in " << folded;

    std::ifstream s(stack);
    const std::string json((std::istreambuf_iterator<char>(s)), {});
    // path.S pushes nothing itself: the deepest is the core's eight-word frame of the SysTick entries.
    EXPECT_TRUE(std::regex_search(json, std::regex(R"("bytes": 32,)"))) << json;
    EXPECT_GT(fs::file_size(svd), 1000u);
}

TEST(InsightProgram, ScenarioFilesAddUpInOneTracefile) {
    const lumidrift::test::TempDir tmp;
    if (!fs::exists(LUMIDRIFT_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image; run make firmware";
    const std::string scenarios = std::string(LUMIDRIFT_SOURCE_DIR) + "/scenarios/";
    auto entries_of_main = [&](const std::vector<std::string>& files) {
        const std::string info = tmp.file(std::to_string(files.size()) + ".info");
        std::string args;
        for (const auto& f : files) args += " --scenario " + scenarios + f;
        const Command r = run_command(sim(args + " --coverage " + info + " " + LUMIDRIFT_FIRMWARE_ELF));
        EXPECT_EQ(exit_code(r), 0) << r.out;
        std::ifstream in(info);
        for (std::string line; std::getline(in, line);)
            if (line == "FNDA:" + std::to_string(files.size()) + ",main") return true;
        ADD_FAILURE() << "no FNDA:" << files.size() << ",main in " << info;
        return false;
    };
    EXPECT_TRUE(entries_of_main({"timing.yaml"}));
    EXPECT_TRUE(entries_of_main({"timing.yaml", "button.yaml"}));
}

TEST(InsightProgram, AutopsyOfAFaultGoesIntoTheStateDumpAndOnStderr) {
    const lumidrift::test::TempDir tmp;
    const std::string dump = tmp.file("state.json");
    const Command r = run_command(sim("--autopsy --run-for 1ms --dump-json " + dump + " " + image_path("overwritten")));
    ASSERT_EQ(exit_code(r), 0) << r.out;
    EXPECT_NE(r.out.find("autopsy of the fault taken at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("#1 "), std::string::npos) << r.out;
    std::ifstream f(dump);
    const nlohmann::json state = nlohmann::json::parse(f);
    ASSERT_TRUE(state.contains("autopsy")) << state.dump(2);
    const auto& a = state["autopsy"];
    std::vector<std::string> functions;
    for (const auto& frame : a["stack"]) functions.push_back(frame["function"]);
    EXPECT_EQ(functions, (std::vector<std::string>{"sample_of", "measure", "Reset_Handler"}));
    EXPECT_EQ(a["fault_status"]["bfar"], "0x30000000");
    EXPECT_EQ(a["address_origin"]["written_by"]["function"], "sample_of");
    EXPECT_EQ(a["last_instructions"].back()["pc"], a["pc"]);

    // Without the option the state has no autopsy.
    const Command plain = run_command(sim("--run-for 1ms --dump-json " + dump + " " + image_path("overwritten")));
    EXPECT_EQ(plain.out.find("autopsy"), std::string::npos) << plain.out;
    std::ifstream g(dump);
    EXPECT_FALSE(nlohmann::json::parse(g).contains("autopsy"));
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
