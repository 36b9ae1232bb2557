#include "waveform_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "../debug/sigrok.hpp"
#include "../temp_dir.hpp"
#include "frame.hpp"
#include "lumidrift/sim/board/board.hpp"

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
    const lumidrift::test::TempDir tmp;
    const std::string path = tmp.file("waveform_log.vcd");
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

// Our firmware's pins kept as stretches download as the same bytes as every edge kept one by one,
// whether the log holds all of them or only the latest (PWM rises of one timer fall together,
// which the cap cuts whole); and a frame's strip gets the same edges and cut, its LEDs the same
// duties.
TEST(WaveformLog, StretchesDownloadAsTheEdgesOneByOne) {
    constexpr std::size_t kAll = 1'000'000, kFew = 777;
    constexpr std::size_t kFrameEdges = 300;
    const std::vector<BoardPin> strip(kLedPins.begin(), kLedPins.end());
    Board board;
    ASSERT_TRUE(board.load(LUMIDRIFT_FIRMWARE_ELF).ok()) << "build the firmware first (make test)";
    board.set_knob_schedule({{0, 900}, {30 * kPsPerMs, 3000}});
    constexpr Picoseconds kOffset = 5 * kPsPerS;  // the session's clock ahead of the board's
    WaveformLog edges_all(kAll, 10), edges_few(kFew, 10), spans_all(kAll, 10), spans_few(kFew, 10);
    FrameBuilder edge_frames(strip, kFrameEdges), span_frames(strip, kFrameEdges);
    const Subscription by_edge = board.on_pin_change([&](Picoseconds t, char port, unsigned pin, bool level) {
        edges_all.pin(kOffset + t, {port, pin}, level);
        edges_few.pin(kOffset + t, {port, pin}, level);
        edge_frames.pin_changed(kOffset + t, {port, pin}, level, true);
    });
    const Subscription by_span = board.pin_stream().on_pin_span([&](const PinSpan& s) {
        const BoardPin p{s.port, s.pin};
        if (!s.wave) {
            spans_all.pin(kOffset + s.from, p, s.level);
            spans_few.pin(kOffset + s.from, p, s.level);
            span_frames.pin_changed(kOffset + s.from, p, s.level, true);
            return;
        }
        spans_all.stretch(kOffset, s.from, s.until, p, *s.wave, s.level);
        spans_few.stretch(kOffset, s.from, s.until, p, *s.wave, s.level);
        span_frames.pin_stretch(kOffset, s.from, s.until, p, *s.wave, s.level, true);
    });
    edge_frames.open(kOffset);
    span_frames.open(kOffset);
    std::size_t frames = 0, cut = 0;
    for (Picoseconds t = 0; t < 60 * kPsPerMs; t += 2 * kPsPerMs) {
        board.run_for(2 * kPsPerMs);
        board.flush();
        const Picoseconds to = kOffset + board.machine().now();
        const Frame a = edge_frames.close(to, nlohmann::json::object(), {});
        const Frame b = span_frames.close(to, nlohmann::json::object(), {});
        ASSERT_EQ(*b.text, *a.text) << "frame " << frames;
        cut += a.text->find("\"cut\":null") == std::string::npos;
        ++frames;
    }
    EXPECT_GT(cut, 0u) << "no frame reached its cut: the case shows nothing";
    const Picoseconds end = kOffset + board.machine().now();
    const std::vector<VcdPin> pins = default_vcd_pins();
    const std::string all = edges_all.vcd(end, pins), few = edges_few.vcd(end, pins);
    EXPECT_EQ(spans_all.vcd(end, pins), all);
    EXPECT_EQ(spans_few.vcd(end, pins), few);
    EXPECT_EQ(all.find("earlier ones are gone"), std::string::npos);
    EXPECT_NE(few.find("earlier ones are gone"), std::string::npos) << "the small log kept everything";
}

}  // namespace
}  // namespace lumidrift::sim::web
