// The backup domain: the LSE, the write protection, the RTC's counter, alarm and configuration
// rules, and what each kind of reset leaves of BDCR, the RTC and the backup registers.
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kApb1enr = 0x1C, kBdcr = 0x20, kCsr = 0x24, kPwrBkpEn = 3u << 27;
constexpr std::uint32_t kLseon = 1u, kLserdy = 2u, kRtcselLse = 1u << 8, kRtcen = 1u << 15, kBdrst = 1u << 16;
constexpr std::uint32_t kPwrCr = 0x00, kDbp = 1u << 8;
constexpr std::uint32_t kCrh = 0x00, kCrl = 0x04, kPrlh = 0x08, kPrll = 0x0C, kDivl = 0x14, kCnth = 0x18, kCntl = 0x1C,
                        kAlrh = 0x20, kAlrl = 0x24;
constexpr std::uint32_t kSecf = 1u, kAlrf = 2u, kRsf = 8u, kCnf = 16u, kRtoff = 32u, kAlrie = 2u;
constexpr std::uint32_t kBkpDr1 = 0x04;
constexpr Picoseconds kSecond = kPsPerS;

struct BackupDomain : ChipFixture {
    Picoseconds started = 0;  // RTCEN with the LSE running
    void SetUp() override {
        w(chip.rcc, kApb1enr, kPwrBkpEn);
        w(chip.pwr, kPwrCr, kDbp);
        w(chip.rcc, kBdcr, kLseon);
        run_for(chip.rcc.options().lse_startup_time);
        w(chip.rcc, kBdcr, kLseon | kRtcselLse | kRtcen);
        started = sched.now();
    }
    std::uint32_t cnt() { return r(chip.rtc, kCnth) << 16 | r(chip.rtc, kCntl); }
    // PRL, CNT and ALR through configuration mode.
    void configure(std::uint32_t prl, std::uint32_t count, std::uint32_t alarm) {
        w(chip.rtc, kCrl, kCnf);
        w(chip.rtc, kPrlh, prl >> 16);
        w(chip.rtc, kPrll, prl & 0xFFFF);
        w(chip.rtc, kCnth, count >> 16);
        w(chip.rtc, kCntl, count & 0xFFFF);
        w(chip.rtc, kAlrh, alarm >> 16);
        w(chip.rtc, kAlrl, alarm & 0xFFFF);
        w(chip.rtc, kCrl, 0);
        run_for(cycles_to_ps(Rtc::kWriteRtcclkCycles, 32'768));  // RTOFF again
    }
    // The machine's reset of the chip: a fresh scheduler, then every block, the RCC last.
    void reset_chip(ResetKind kind) {
        Scheduler fresh;
        fresh.set_now(sched.now());
        sched = std::move(fresh);
        for (auto& b : blocks) b->reset_as(kind);
    }
};

TEST_F(BackupDomain, LseIsReadyAfterItsStartUpAndClocksTheRtc) {
    EXPECT_EQ(r(chip.rcc, kBdcr) & (kLseon | kLserdy), kLseon | kLserdy);
    EXPECT_EQ(chip.rcc.rtc_clock_hz(), 32'768u);
    EXPECT_EQ(chip.rtc.clock_hz(), 32'768u);
    w(chip.rcc, kBdcr, kRtcselLse | kRtcen);  // LSE off
    EXPECT_EQ(r(chip.rcc, kBdcr) & kLserdy, 0u);
    EXPECT_EQ(chip.rtc.clock_hz(), 0u) << "the RTC stops with its clock";
}

TEST_F(BackupDomain, CountsTicksOfThePrescalerAndRaisesTheAlarm) {
    configure(32'767, 5, 7);  // one tick a second
    w(chip.rtc, kCrh, kAlrie);
    constexpr unsigned kLine17 = 1u << 17;
    w(chip.exti, 0x08, kLine17);  // RTSR
    w(chip.exti, 0x00, kLine17);  // IMR
    run_to(started + kSecond - 1);
    EXPECT_EQ(cnt(), 5u);
    EXPECT_EQ(r(chip.rtc, kDivl), 0u) << "the prescaler's last count";
    run_to(started + kSecond);
    EXPECT_EQ(cnt(), 6u);
    EXPECT_EQ(r(chip.rtc, kCrl) & (kSecf | kAlrf), kSecf);
    run_to(started + 2 * kSecond - 1);
    EXPECT_FALSE(irq.high(Rtc::kIrq));
    run_to(started + 2 * kSecond);
    EXPECT_EQ(cnt(), 7u);
    EXPECT_EQ(r(chip.rtc, kCrl) & kAlrf, kAlrf);
    EXPECT_TRUE(irq.high(Rtc::kIrq)) << "ALRIE: the RTC interrupt";
    EXPECT_EQ(r(chip.exti, 0x14) & kLine17, kLine17) << "the alarm on EXTI line 17";
    EXPECT_TRUE(irq.high(irq::kRtcAlarm));
    w(chip.rtc, kCrl, r(chip.rtc, kCrl) & ~kAlrf);
    EXPECT_FALSE(irq.high(Rtc::kIrq));
    EXPECT_TRUE(diag.empty()) << diag.entries().front().message;
}

TEST_F(BackupDomain, ConfigurationRegistersTakeWritesOnlyInConfigurationMode) {
    w(chip.rtc, kCntl, 42);
    ASSERT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
    EXPECT_NE(diag.entries()[0].message.find("set CNF"), std::string::npos);
    EXPECT_EQ(cnt(), 0u);
    w(chip.rtc, kCrl, kCnf);
    w(chip.rtc, kCntl, 42);
    EXPECT_EQ(cnt(), 0u) << "the write is made when CNF clears";
    w(chip.rtc, kCrl, 0);
    EXPECT_EQ(cnt(), 42u);
    EXPECT_EQ(r(chip.rtc, kCrl) & kRtoff, 0u) << "on its way into the RTC clock domain";
    run_for(cycles_to_ps(Rtc::kWriteRtcclkCycles, 32'768));
    EXPECT_EQ(r(chip.rtc, kCrl) & kRtoff, kRtoff);
}

TEST_F(BackupDomain, RsfRisesAtTheNextRtcClockEdgeAfterItIsCleared) {
    w(chip.rtc, kCrl, 0);
    EXPECT_EQ(r(chip.rtc, kCrl) & kRsf, 0u);
    run_for(cycles_to_ps(1, 32'768));
    EXPECT_EQ(r(chip.rtc, kCrl) & kRsf, kRsf);
}

TEST_F(BackupDomain, WritesNeedDbp) {
    w(chip.bkp, kBkpDr1, 0x1234);
    w(chip.pwr, kPwrCr, 0);
    w(chip.bkp, kBkpDr1, 0x5678);
    w(chip.rtc, kCrh, kAlrie);
    w(chip.rcc, kBdcr, 0);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 3u);
    EXPECT_EQ(r(chip.bkp, kBkpDr1), 0x1234u);
    EXPECT_EQ(r(chip.rtc, kCrh), 0u);
    EXPECT_EQ(r(chip.rcc, kBdcr) & kRtcen, kRtcen);
}

// What each reset leaves of the backup domain; only the RTC's control registers start afresh on a
// system reset, and its counter runs on.
struct ResetCase {
    const char* name;
    std::optional<ResetKind> chip_reset;  // none: BDRST
    bool kept;
};
class BackupDomainResets : public BackupDomain, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(BackupDomainResets, KeepOrClearTheDomain) {
    const auto& c = GetParam();
    configure(32'767, 100, 0xFFFF'FFFF);
    w(chip.bkp, kBkpDr1, 0xBEEF);
    w(chip.bkp, kBkpDr1 + 36, 0x0A0A);  // DR10
    w(chip.rtc, kCrh, kAlrie);
    run_to(started + 3 * kSecond);
    if (c.chip_reset) {
        reset_chip(*c.chip_reset);
        w(chip.rcc, kApb1enr, kPwrBkpEn);  // the bus clocks start afresh
    } else {
        w(chip.rcc, kBdcr, kBdrst);
        w(chip.rcc, kBdcr, 0);
    }
    const std::uint32_t lse = kLseon | kLserdy | kRtcselLse | kRtcen;
    EXPECT_EQ(r(chip.rcc, kBdcr), c.kept ? lse : 0u) << c.name;
    EXPECT_EQ(r(chip.bkp, kBkpDr1), c.kept ? 0xBEEFu : 0u) << c.name;
    EXPECT_EQ(r(chip.bkp, kBkpDr1 + 36), c.kept ? 0x0A0Au : 0u) << c.name;
    EXPECT_EQ(r(chip.rtc, kCrh), 0u) << c.name;
    EXPECT_EQ(cnt(), c.kept ? 103u : 0u) << c.name;
    run_for(kSecond);
    EXPECT_EQ(cnt(), c.kept ? 104u : 0u) << c.name << ": the counter runs on with its clock";
}

INSTANTIATE_TEST_SUITE_P(Table, BackupDomainResets,
                         ::testing::Values(ResetCase{"SystemReset", ResetKind::System, true},
                                           ResetCase{"WatchdogReset", ResetKind::IndependentWatchdog, true},
                                           ResetCase{"PowerOnReset", ResetKind::PowerOn, false},
                                           ResetCase{"BackupDomainReset", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumidrift::sim::test
