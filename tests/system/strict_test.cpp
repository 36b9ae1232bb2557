// Our firmware under strict semantics: everything it does, the simulator models as the chip does,
// and it never errs: a strict run over bring-up, a full knob sweep and button presses (with
// bounce) meets no diagnostic at all.
#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

struct StrictFirmware : FirmwareTest {
    void configure(Board& b) override {
        b.machine().set_strict(true);
        b.set_knob_schedule({{0, 0}, {20 * kMs, 2048}, {40 * kMs, 4095}, {60 * kMs, 1000}});
        b.add_button_presses({{10 * kMs, 30 * kMs, 3}, {70 * kMs, 75 * kMs, 0}});
    }
};

TEST_F(StrictFirmware, RunsToTheEndWithNoDiagnostic) {
    const RunResult r = board->run_for(100 * kMs);
    EXPECT_EQ(r.reason, RunStop::TimeReached) << r.message;
    EXPECT_TRUE(m().diagnostics().empty()) << summary(m().diagnostics());
    EXPECT_GE(passes().size(), 45u) << "the control loop ran all along";
}

}  // namespace
}  // namespace lumidrift::sim::test
