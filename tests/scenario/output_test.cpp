// The output steps on every channel (serial, semihosting, itm:N, rtt:N) on small images that print,
// and the end of a scenario where the firmware exits.
#include <gtest/gtest.h>

#include <regex>

#include "lumidrift/sim/scenario/runner.hpp"

namespace lumidrift::sim::scenario {
namespace {

std::string console_image(const char* name) { return std::string(LUMIDRIFT_CONSOLE_IMAGES) + "/" + name + ".elf"; }

struct OutputCase {
    const char* what;
    std::string image;
    const char* steps;
    const char* failure = nullptr;  // regular expression for the whole message; none: it passes
    std::optional<std::uint32_t> exit_status = {};
};

class OutputSteps : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputSteps, MatchTheChannelsText) {
    const OutputCase& c = GetParam();
    const std::string text = "name: t\nversion: 1\ntimeout: 50ms\nsteps:\n" + std::string(c.steps);
    const Expected<Scenario> p = parse_scenario(text, "t.yaml");
    ASSERT_TRUE(p.ok()) << p.error();
    // The cases' times count one cycle an instruction.
    RunOptions options;
    options.timing = Timing::Simple;
    const RunOutcome r = run_scenario(*p, c.image, options);
    ASSERT_EQ(r.image_error, "");
    if (c.failure) {
        EXPECT_TRUE(std::regex_match(r.result.failure, std::regex(c.failure))) << r.result.failure;
    } else {
        EXPECT_TRUE(r.result.passed()) << r.result.failure;
    }
    ASSERT_EQ(r.result.exit.has_value(), c.exit_status.has_value());
    if (c.exit_status) {
        EXPECT_EQ(r.result.exit->subcode, *c.exit_status);
    }
}

// Steps on lines 5 on.
INSTANTIATE_TEST_SUITE_P(
    Channels, OutputSteps,
    ::testing::Values(
        OutputCase{"serial", LUMIDRIFT_SERIAL_ECHO_ELF,
                   "- wait-output: {channel: serial, text: \"hi\\n\", timeout: 2ms}\n- write-serial: ab\n"
                   "- wait-output: {channel: serial, text: B, timeout: 1ms}\n"},
        OutputCase{"itm", console_image("itm"),
                   "- wait-output: {channel: \"itm:0\", text: over ITM, timeout: 1ms}\n"
                   "- wait-output: {channel: \"itm:1\", text: xV4, timeout: 2ms}\n"
                   "- expect-output: {channel: \"itm:0\", text: \"\\n\"}\n"},
        OutputCase{"rtt", console_image("rtt"),
                   "- wait-output: {channel: \"rtt:1\", text: line two, timeout: 10ms}\n"
                   "- expect-output: {channel: \"rtt:0\", text: hello over RTT}\n"},
        // The runner prints its verdict and exits with the failure count: the scenario ends there.
        OutputCase{"semihosting_exit", console_image("runner_fail"),
                   "- wait-output: {channel: semihosting, text: FAIL wrong_expectation, timeout: 10ms}\n"
                   "- delay: 20ms\n- name: after\n  expect-output: {channel: semihosting, text: never}\n",
                   nullptr, 1},
        OutputCase{"expect_before_it_came", console_image("itm"),
                   "- expect-output: {channel: \"itm:0\", text: hello}\n",
                   "0ms: t\\.yaml:5: expect-output: expected \"hello\" on itm:0, it carried nothing more"},
        OutputCase{"text_matched_once", console_image("rtt"),
                   "- wait-output: {channel: \"rtt:0\", text: hello, timeout: 5ms}\n"
                   "- expect-output: {channel: \"rtt:0\", text: hello}\n",
                   "[0-9.]+ms: t\\.yaml:6: expect-output: expected \"hello\" on rtt:0, it carried \" over RTT\\\\n\""},
        OutputCase{"bounded_wait", console_image("itm"), "- wait-output: {channel: \"itm:3\", text: x, timeout: 2ms}\n",
                   "2ms: t\\.yaml:5: wait-output: timed out after 2ms waiting for \"x\" on itm:3"},
        OutputCase{"exit_before_the_text", console_image("runner_pass"),
                   "- wait-output: {channel: semihosting, text: FAIL}\n",
                   "[0-9.]+ms: t\\.yaml:5: wait-output: the firmware exited \\(the firmware exited with status 0\\) "
                   "before \"FAIL\" on semihosting came",
                   0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(OutputStepsParse, UnknownChannelSaysWhatIsExpected) {
    const Expected<Scenario> p = parse_scenario(
        "name: t\nversion: 1\ntimeout: 5ms\nsteps:\n- wait-output: {channel: \"itm:32\", text: a}\n", "t.yaml");
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().find("t.yaml:5"), std::string::npos) << p.error();
    EXPECT_NE(p.error().find("expected serial, semihosting, itm:0-31 or rtt:0-15"), std::string::npos) << p.error();
}

}  // namespace
}  // namespace lumidrift::sim::scenario
