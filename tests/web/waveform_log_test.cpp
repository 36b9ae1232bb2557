#include "waveform_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "../debug/sigrok.hpp"

namespace lumidrift::sim::web {
namespace {

constexpr BoardPin kLed0 = kLedPins[0];
const std::vector<VcdPin> kPins = {{kLed0.port, kLed0.pin}};

// led0 at 1 kHz and 25 % from `from` for `periods` periods.
void pwm(WaveformLog& log, Picoseconds from, int periods) {
    for (int i = 0; i < periods; ++i) {
        log.pin(from + i * kPsPerMs, kLed0, true);
        log.pin(from + i * kPsPerMs + kPsPerMs / 4, kLed0, false);
    }
}

TEST(WaveformLog, TheDownloadHoldsThePinsAsSigrokReadsThem) {
    if (std::string(LUMIDRIFT_SIGROK_CLI).empty()) GTEST_SKIP() << "sigrok-cli not found; run tools/install-deps.sh";
    WaveformLog log(1000, 10);
    pwm(log, kPsPerMs, 10);
    const std::string path = ::testing::TempDir() + "waveform_log_" + std::to_string(::getpid()) + ".vcd";
    std::ofstream(path) << log.vcd(12 * kPsPerMs, kPins);
    const auto d = testing::sigrok_pwm(LUMIDRIFT_SIGROK_CLI, path, "led0");
    std::remove(path.c_str());
    ASSERT_TRUE(d.ran) << d.output;
    ASSERT_GE(d.duty.size(), 8u) << d.output;
    for (const double x : d.duty) EXPECT_NEAR(x, 0.25, 1e-6) << d.output;
    for (const double p : d.period_s) EXPECT_NEAR(p, 1e-3, 1e-9) << d.output;
}

TEST(WaveformLog, PastItsCapsTheStretchOpensLaterWithTheLevelsThere) {
    struct Case {
        const char* what;
        std::size_t edges, knob;
        bool trimmed;
    };
    const Case cases[] = {
        {"both fit", 100, 10, false}, {"too many pin changes", 5, 10, true}, {"too many knob settings", 100, 1, true}};
    for (const Case& c : cases) {
        WaveformLog log(c.edges, c.knob);
        log.open_knob(0);
        log.knob(kPsPerMs, 4095);
        pwm(log, kPsPerMs, 3);  // 6 changes, the last down at 3.25 ms
        log.knob(2 * kPsPerMs + kPsPerMs / 2, 2048);
        const std::string vcd = log.vcd(4 * kPsPerMs, kPins);
        const bool said = vcd.find("earlier ones are gone") != std::string::npos;
        EXPECT_EQ(said, c.trimmed) << c.what << "\n" << vcd;
        EXPECT_NE(vcd.find("to 4ms of board time"), std::string::npos) << c.what << "\n" << vcd;
        EXPECT_EQ(vcd.find("from 0s ") != std::string::npos, !c.trimmed) << c.what << "\n" << vcd;
    }
    // Five changes kept of six: the stretch opens at the first, led0 high there.
    WaveformLog log(5, 10);
    pwm(log, kPsPerMs, 3);
    const std::string vcd = log.vcd(4 * kPsPerMs, kPins);
    EXPECT_NE(vcd.find("from 1ms"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find("$dumpvars\nr0 !\n1\"\n$end\n"), std::string::npos) << "led0 opens high\n" << vcd;
}

}  // namespace
}  // namespace lumidrift::sim::web
