// The independent watchdog: keys, write protection of PR and RLR, the update flags and the time of
// its expiry from the LSI through the prescaler.
#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kKr = 0x00, kPr = 0x04, kRlr = 0x08, kSr = 0x0C;
constexpr Picoseconds kLsiPeriod = 25 * kPsPerUs;  // 40 kHz

struct IwdgFixture : ChipFixture {
    int expiries = 0;
    void SetUp() override {
        chip.iwdg.set_expiry_handler([this] { ++expiries; });
    }
};

struct TimeoutCase {
    std::uint32_t pr, rl;
    Picoseconds timeout;  // from the reference manual's table: (RL + 1) * 4 * 2^PR LSI periods
};

class IwdgTimeouts : public IwdgFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(IwdgTimeouts, ExpiresAfterTheReloadTimesThePrescaler) {
    const auto& c = GetParam();
    w(chip.iwdg, kKr, 0x5555);
    w(chip.iwdg, kPr, c.pr);
    w(chip.iwdg, kRlr, c.rl);
    w(chip.iwdg, kKr, 0xCCCC);
    const Picoseconds start = sched.now();
    EXPECT_TRUE(chip.iwdg.running());
    run_to(start + c.timeout - 1);
    EXPECT_EQ(expiries, 0);
    run_to(start + c.timeout);
    EXPECT_EQ(expiries, 1);
    EXPECT_FALSE(chip.iwdg.running());
}

INSTANTIATE_TEST_SUITE_P(Table, IwdgTimeouts,
                         ::testing::Values(TimeoutCase{0, 0, 4 * kLsiPeriod},               // 0.1 ms
                                           TimeoutCase{0, 0xFFF, 4096 * 4 * kLsiPeriod},    // 409.6 ms
                                           TimeoutCase{3, 999, 1000 * 32 * kLsiPeriod},     // 800 ms
                                           TimeoutCase{6, 0xFFF, 4096 * 256 * kLsiPeriod},  // 26.2 s
                                           TimeoutCase{7, 0xFFF, 4096 * 256 * kLsiPeriod}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name(
                                 "PR " + std::to_string(i.param.pr) + " RL " + std::to_string(i.param.rl), i.index);
                         });  // 7 divides as 6

TEST_F(IwdgFixture, ReloadKeyRestartsTheCountdownAndNewValuesWaitForIt) {
    w(chip.iwdg, kKr, 0xCCCC);  // reset values: /4, RL 0xFFF: 409.6 ms
    run_for(400 * kPsPerMs);
    w(chip.iwdg, kKr, 0x5555);
    w(chip.iwdg, kRlr, 99);  // 10 ms from the next reload on
    EXPECT_EQ(r(chip.iwdg, kSr), 2u) << "RVU while the value crosses into the LSI domain";
    run_for(5 * kLsiPeriod);
    EXPECT_EQ(r(chip.iwdg, kSr), 0u);
    w(chip.iwdg, kKr, 0xAAAA);
    const Picoseconds reloaded = sched.now();
    run_to(reloaded + 10 * kPsPerMs - 1);
    EXPECT_EQ(expiries, 0);
    run_to(reloaded + 10 * kPsPerMs);
    EXPECT_EQ(expiries, 1);
}

TEST_F(IwdgFixture, PrescalerAndReloadAreProtectedWithoutTheKey) {
    w(chip.iwdg, kRlr, 5);
    EXPECT_EQ(r(chip.iwdg, kRlr), 0xFFFu);
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_EQ(diag.entries()[0].kind, Diagnostic::Kind::FirmwareError);
    w(chip.iwdg, kKr, 0x5555);
    w(chip.iwdg, kKr, 0xAAAA);  // any other key protects them again
    w(chip.iwdg, kPr, 3);
    EXPECT_EQ(r(chip.iwdg, kPr), 0u);
    EXPECT_EQ(r(chip.iwdg, kKr), 0u) << "KR reads 0";
}

TEST_F(IwdgFixture, OnlyAResetStopsIt) {
    w(chip.iwdg, kKr, 0xCCCC);
    w(chip.iwdg, kKr, 0x1234);  // no key stops it
    EXPECT_TRUE(chip.iwdg.running());
    chip.iwdg.reset();
    EXPECT_FALSE(chip.iwdg.running());
    run_for(500 * kPsPerMs);
    EXPECT_EQ(expiries, 0);
    w(chip.iwdg, kKr, 0xAAAA);  // a reload before the start does nothing
    run_for(500 * kPsPerMs);
    EXPECT_EQ(expiries, 0);
}

}  // namespace
}  // namespace lumidrift::sim::test
