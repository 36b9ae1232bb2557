// lumidrift-sim on images that use the chip where the simulator differs or the firmware errs: the
// summary on stderr, the JSON dump's diagnostics, the JSON lines file and --strict's exit code.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../sim_process.hpp"
#include "../temp_dir.hpp"
#include "truth_support.hpp"

namespace lumidrift::sim::test {
namespace {

namespace fs = std::filesystem;

Outcome run_sim(const std::vector<std::string>& args, const fs::path& dir) {
    return run_program_in(LUMIDRIFT_SIM, args, dir);
}

struct ImageCase {
    const char* image;
    std::vector<std::string> on_stderr;  // in the summary of a plain run
    std::string json_kind;               // kind of the first diagnostic in the dump and the lines file
    std::string json_block;
    std::string json_register;
};

class ImagesThroughTheProgram : public ::testing::TestWithParam<ImageCase> {
protected:
    const lumidrift::test::TempDir tmp_{"truth_" + std::string(GetParam().image)};
    const fs::path& dir_ = tmp_.path();
};

TEST_P(ImagesThroughTheProgram, SummaryJsonLinesAndStrictExit) {
    const ImageCase& c = GetParam();
    const std::string image = truth_image(c.image);
    const std::string dump = (dir_ / "dump.json").string(), lines = (dir_ / "diag.jsonl").string();
    const Outcome plain = run_sim({"--run-for", "2ms", "--dump-json", dump, "--diagnostics", lines, image}, dir_);
    ASSERT_EQ(plain.code, 0) << plain.err;
    for (const auto& text : c.on_stderr)
        EXPECT_NE(plain.err.find(text), std::string::npos) << text << "\n" << plain.err;

    const std::string first = "{\"kind\": \"" + c.json_kind + "\", ";
    const std::string where = "\"block\": \"" + c.json_block + "\", \"register\": \"" + c.json_register + "\"";
    const std::string json = slurp(dump);
    // The text between the key and the kind ties the match to the first entry of the array, so
    // this also depends on the dump's line breaks and indentation.
    const auto at = json.find("\"diagnostics\": [\n    " + first);
    ASSERT_NE(at, std::string::npos) << json.substr(json.find("\"diagnostics\""));
    EXPECT_NE(json.find(where, at), std::string::npos) << json.substr(at);
    const std::string streamed = slurp(lines);
    // rfind with position 0 can match only at the start, so this tests a prefix: the first line
    // has the expected kind.
    EXPECT_EQ(streamed.rfind(first, 0), 0u) << streamed;
    EXPECT_NE(streamed.find(where), std::string::npos) << streamed;
    EXPECT_EQ(streamed.back(), '\n');

    const Outcome strict = run_sim({"--run-for", "2ms", "--strict", image}, dir_);
    EXPECT_EQ(strict.code, 5) << strict.err;
    EXPECT_NE(strict.err.find("--strict: stopped at"), std::string::npos) << strict.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImagesThroughTheProgram,
    ::testing::Values(
        ImageCase{"placeholder",
                  {"not modelled USB +0x040 at 0x", "(Reset_Handler)", "USB device controller USB",
                   "not modelled CAN1 +0x004"},
                  "not_modelled",
                  "USB",
                  "+0x040"},
        ImageCase{
            "own_fault", {"fault taken CPU at 0x", "(bad): UsageFault taken", "UNDEFINSTR"}, "fault_taken", "CPU", ""},
        ImageCase{"reserved",
                  {"HardFault taken", "PRECISERR, BFARVALID, FORCED", "BFAR 0x40000c00", "escalated from BusFault"},
                  "fault_taken",
                  "CPU",
                  ""},
        ImageCase{"unmodelled_field", {"not modelled SCS ACTLR.DISFOLD"}, "not_modelled", "SCS", "ACTLR.DISFOLD"}),
    [](const auto& info) { return std::string(info.param.image); });

// Timers linked through ITR1 and a timer capturing its own PWM back from the pin, as a user runs
// it: nothing stops a strict run, and the dump shows the counts.
TEST(TimerLinksThroughTheProgram, RunStrictAndDumpTheCounts) {
    const lumidrift::test::TempDir tmp("truth_timer_links");
    const fs::path& dir = tmp.path();
    const std::string dump = (dir / "dump.json").string();
    const Outcome o = run_sim({"--run-for", "2ms", "--strict", "--dump-json", dump, truth_image("timer_links")}, dir);
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string json = slurp(dump);
    EXPECT_NE(json.find("\"diagnostics\": []"), std::string::npos) << json.substr(json.find("\"diagnostics\""));
    const auto block = [&json](const std::string& name) {
        const auto at = json.find("\"" + name + "\": {");
        return at == std::string::npos ? std::string() : json.substr(at, json.find('}', at) - at);
    };
    EXPECT_NE(block("TIM3").find("\"CNT\": \"0x00000008\""), std::string::npos) << block("TIM3");
    EXPECT_NE(block("TIM4").find("\"CCR2\": \"0x000000c8\""), std::string::npos) << block("TIM4");
}

// ADC1 and ADC2 converting the knob together, as a user runs it.
TEST(DualAdcThroughTheProgram, RunStrictAndDumpBothResults) {
    const lumidrift::test::TempDir tmp("truth_adc_dual");
    const fs::path& dir = tmp.path();
    const std::string dump = (dir / "dump.json").string();
    const Outcome o =
        run_sim({"--run-for", "1ms", "--adc", "1000", "--strict", "--dump-json", dump, truth_image("adc_dual")}, dir);
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string json = slurp(dump);
    EXPECT_NE(json.find("\"diagnostics\": []"), std::string::npos) << json.substr(json.find("\"diagnostics\""));
    const auto at = json.find("\"ADC1\": {");
    ASSERT_NE(at, std::string::npos);
    const std::string adc1 = json.substr(at, json.find('}', at) - at);
    EXPECT_NE(adc1.find("\"DR\": \"0x03e803e8\""), std::string::npos) << "1000 from each: " << adc1;
}

}  // namespace
}  // namespace lumidrift::sim::test
