// Oscillators, PLL lock, the system clock switch and the frequencies the RCC publishes.
#include <algorithm>

#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04;
constexpr std::uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;

TEST_F(ChipFixture, PllLocksAfterTheSetDelayWithinTheDatasheetBound) {
    // Read from the options rather than fixed here, so the test follows the configured delay and
    // only requires it to lie between 0 and 200 us.
    const Picoseconds lock = chip.rcc.options().pll_lock_time;
    ASSERT_GT(lock, 0u);
    ASSERT_LT(lock, 200 * kPsPerUs);
    // Starting at 5 us shows that the delay counts from the write of PLLON and not from time zero.
    run_to(5 * kPsPerUs);
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    // Stops one picosecond before the lock, and the next run_to lands exactly on it, so an error
    // of one step in either direction fails.
    run_to(5 * kPsPerUs + lock - 1);
    EXPECT_FALSE(r(chip.rcc, kCr) & kPllrdy);
    run_to(5 * kPsPerUs + lock);
    EXPECT_TRUE(r(chip.rcc, kCr) & kPllrdy);
    w(chip.rcc, kCr, r(chip.rcc, kCr) & ~kPllon);
    EXPECT_FALSE(r(chip.rcc, kCr) & kPllrdy) << "switching the PLL off drops PLLRDY";
}

TEST_F(ChipFixture, PllThatNeverLocks) {
    chip.rcc.set_pll_never_locks(true);
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    // 50 ms is 250 times the 200 us bound on the lock time, so a late lock cannot be mistaken for
    // none.
    run_for(50 * kPsPerMs);
    EXPECT_EQ(r(chip.rcc, kCr) & (kPllon | kPllrdy), kPllon);
    // Requests the PLL as system clock. SW is bits 0 and 1, and SWS in bits 2 and 3 reports the
    // source really in use.
    w(chip.rcc, kCfgr, 0x2);
    run_for(1 * kPsPerMs);
    EXPECT_EQ((r(chip.rcc, kCfgr) >> 2) & 3, 0u) << "SWS must stay on the HSI";
}

TEST_F(ChipFixture, SwitchFollowsOnlyToAReadySourceAndAfterAFewCycles) {
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    // The request is stored at once and stays pending: the register reads 0x2 until the PLL is
    // ready, then 0xA, which is SWS = 2 beside SW = 2. It need not be written again.
    w(chip.rcc, kCfgr, 0x2);  // PLL requested before it has locked
    run_for(10 * kPsPerUs);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0x2u) << "SWS still HSI";
    run_for(200 * kPsPerUs);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0xAu) << "switched once the PLL is ready";

    w(chip.rcc, kCfgr, 0x0);
    // SW already reads 0 while SWS still shows the PLL, so the value is 0x8 until the switch has
    // taken its few cycles.
    EXPECT_EQ(r(chip.rcc, kCfgr), 0x0u | (2u << 2)) << "not at once";
    run_for(1 * kPsPerUs);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0x0u);
}

TEST_F(ChipFixture, ClocksThatDriveTheSystemCannotBeStopped) {
    // Tries to switch off everything. The HSI enable and ready bits, 0 and 1, must survive because
    // the system clock runs from them.
    w(chip.rcc, kCr, 0);
    EXPECT_EQ(r(chip.rcc, kCr) & 3u, 3u) << "HSI drives SYSCLK";
    configure_clocks();
    // Asks for the HSI alone, after configure_clocks() has moved the system clock to the PLL; the
    // cleared PLLON bit must be refused.
    w(chip.rcc, kCr, 1u);
    EXPECT_TRUE(r(chip.rcc, kCr) & kPllon) << "PLL drives SYSCLK";
}

TEST_F(ChipFixture, PllConfigurationIsLockedWhileThePllRuns) {
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    // The multiplier field is refused as soon as PLLON is set, even before the lock. The register
    // keeps its 0 and one error is reported.
    w(chip.rcc, kCfgr, 0x7u << 18);
    EXPECT_EQ(r(chip.rcc, kCfgr), 0u);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

struct ClockCase {
    const char* what;
    std::uint32_t cfgr;  // written once the PLL runs
    Clocks expected;
};

class PublishedClocks : public ChipFixture, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(PublishedClocks, FromTheRegisters) {
    const auto& c = GetParam();
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    // Longer than the 200 us bound on the lock time, so rows that select the PLL can switch at
    // once.
    run_for(300 * kPsPerUs);
    w(chip.rcc, kCfgr, c.cfgr);
    // Lets the switch finish before the frequencies are compared.
    run_for(10 * kPsPerUs);
    EXPECT_EQ(clocks.get(), c.expected) << c.what;
    // The first check covers what was published to listeners of the clock tree, this one a fresh
    // calculation from the registers; the two must agree.
    EXPECT_EQ(chip.rcc.compute_clocks(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublishedClocks,
    ::testing::Values(
        // sysclk, hclk, pclk1, pclk2, APB1 timers, APB2 timers, ADC
        ClockCase{"reset", 0x0, {8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 4'000'000}},
        ClockCase{"bring-up: PLL x2 from HSI/2, APB1 /2",
                  0x402,
                  {8'000'000, 8'000'000, 4'000'000, 8'000'000, 8'000'000, 8'000'000, 4'000'000}},
        ClockCase{"both APB at /16 during the switch",
                  0x3F02,
                  {8'000'000, 8'000'000, 500'000, 500'000, 1'000'000, 1'000'000, 250'000}},
        ClockCase{"AHB /2, APB2 /4, ADC /8",
                  0x0000'E882,
                  {8'000'000, 4'000'000, 4'000'000, 1'000'000, 4'000'000, 2'000'000, 125'000}},
        ClockCase{"AHB /512 on HSI", 0x0000'00F0, {8'000'000, 15'625, 15'625, 15'625, 15'625, 15'625, 7'812}}),
    lumidrift::case_names::named_by(&ClockCase::what));

TEST_F(ChipFixture, PllMultiplierChangedWhileOff) {
    // The multiplier has to be set before PLLON. With x16 the PLL gives 4 MHz * 16 = 64 MHz.
    w(chip.rcc, kCfgr, 0xFu << 18);  // x16
    w(chip.rcc, kCr, r(chip.rcc, kCr) | kPllon);
    run_for(300 * kPsPerUs);
    // Repeats the multiplier, since leaving it out would ask for a change while the PLL runs. APB1
    // is divided by 2 to 32 MHz, and its timers are doubled back to 64 MHz.
    w(chip.rcc, kCfgr, (0xFu << 18) | 0x2 | (4u << 8));
    run_for(10 * kPsPerUs);
    EXPECT_EQ(clocks.get().sysclk, 64'000'000u);
    EXPECT_EQ(clocks.get().tim_apb1, 64'000'000u);
}

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kApb2rstr = 0x0C, kApb1rstr = 0x10, kCsr = 0x24;
constexpr std::uint32_t kLsion = 1u << 0, kLsirdy = 1u << 1, kRmvf = 1u << 24;
constexpr std::uint32_t kPinrstf = 1u << 26, kPorrstf = 1u << 27, kSftrstf = 1u << 28;

// A block's reset bit, a register of it and a value that differs from its reset value.
struct ApbResetCase {
    const char* block;
    std::uint32_t rstr;
    unsigned bit;
    std::uint32_t offset;
    std::uint32_t value;
    std::uint32_t reset;
};

class ApbReset : public ChipFixture, public ::testing::WithParamInterface<ApbResetCase> {};

TEST_P(ApbReset, HoldsTheBlockAtItsResetValuesWhileTheBitIsSet) {
    const auto& c = GetParam();
    enable_all_clocks();
    // Looks the block up by name and uses the result directly, so each name in the table must
    // match a block of the fixture exactly.
    RegisterPeripheral& b = *static_cast<RegisterPeripheral*>(
        std::find_if(blocks.begin(), blocks.end(), [&](auto& p) { return p->name() == c.block; })->get());
    w(b, c.offset, c.value);
    // Shows first that the register takes the value; otherwise finding the reset value afterwards
    // would prove nothing.
    ASSERT_EQ(r(b, c.offset), c.value) << c.block;
    // The bit is a level and not a pulse: the block stays in reset until the write of 0 below.
    w(chip.rcc, c.rstr, 1u << c.bit);
    EXPECT_EQ(r(b, c.offset), c.reset) << c.block << " back to its reset value";
    w(b, c.offset, c.value);
    EXPECT_EQ(r(b, c.offset), c.reset) << c.block << " ignores writes while held";
    // Only the write made during reset counts as an error; the read beside it adds none.
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u) << "the lost write is reported";
    w(chip.rcc, c.rstr, 0);
    w(b, c.offset, c.value);
    EXPECT_EQ(r(b, c.offset), c.value) << c.block << " released";
}

INSTANTIATE_TEST_SUITE_P(Table, ApbReset,
                         ::testing::Values(ApbResetCase{"AFIO", kApb2rstr, 0, 0x08, 0x0002, 0},
                                           ApbResetCase{"GPIOA", kApb2rstr, 2, 0x00, 0x4444'4443, 0x4444'4444},
                                           ApbResetCase{"GPIOD", kApb2rstr, 5, 0x0C, 0x0004, 0},
                                           ApbResetCase{"ADC1", kApb2rstr, 9, 0x34, 0x0000'0005, 0},
                                           ApbResetCase{"TIM1", kApb2rstr, 11, 0x2C, 0x1234, 0xFFFF},
                                           ApbResetCase{"TIM3", kApb1rstr, 1, 0x34, 0x0042, 0},
                                           ApbResetCase{"USART2", kApb1rstr, 17, 0x08, 0x0023, 0},
                                           ApbResetCase{"USART1", kApb2rstr, 14, 0x08, 0x0045, 0},
                                           ApbResetCase{"USART3", kApb1rstr, 18, 0x08, 0x0023, 0},
                                           ApbResetCase{"PWR", kApb1rstr, 28, 0x00, 0x0100, 0}),
                         lumidrift::case_names::named_by(&ApbResetCase::block));

// The gates read the RCC's enable and reset bits where it keeps them: a restored RCC state gates
// the blocks as the restored bits say.
TEST_F(ChipFixture, RestoredRccStateGatesTheBlocks) {
    constexpr std::uint32_t kApb1enr = 0x1C, kTim3En = 1u << 1, kTim3Arr = 0x2C;
    RegisterPeripheral& tim3 = *static_cast<RegisterPeripheral*>(
        std::find_if(blocks.begin(), blocks.end(), [](auto& p) { return p->name() == "TIM3"; })->get());
    SavedState clocked, held;
    w(chip.rcc, kApb1enr, kTim3En);
    StateWriter to_clocked(clocked), to_held(held);
    chip.rcc.save_state(to_clocked);
    w(chip.rcc, kApb1rstr, kTim3En);
    chip.rcc.save_state(to_held);
    w(chip.rcc, kApb1rstr, 0);
    w(chip.rcc, kApb1enr, 0);

    StateReader from_clocked(clocked);
    chip.rcc.restore_state(from_clocked);
    w(tim3, kTim3Arr, 0x1234);
    EXPECT_EQ(r(tim3, kTim3Arr), 0x1234u) << "clocked again by the restored enable bit";
    StateReader from_held(held);
    chip.rcc.restore_state(from_held);
    w(tim3, kTim3Arr, 0x0042);
    EXPECT_EQ(r(tim3, kTim3Arr), 0x1234u) << "held by the restored reset bit: the write is lost";
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u) << "and reported";
}

TEST_F(ChipFixture, ResetBitOfABlockTheChipModelLacksIsReported) {
    w(chip.rcc, kApb1rstr, 1u << 23);  // USB
    ASSERT_EQ(diag.count(Diagnostic::Kind::NotModelled), 1u);
    EXPECT_NE(diag.entries()[0].message.find("USBRST"), std::string::npos);
}

TEST_F(ChipFixture, LsiBecomesReadyAfterItsStartUpTime) {
    const Picoseconds startup = chip.rcc.options().lsi_startup_time;
    ASSERT_GT(startup, 0u);
    w(chip.rcc, kCsr, kLsion);
    // Checks the last picosecond before the oscillator is ready and then the exact moment, so the
    // delay is tested from both sides.
    run_for(startup - 1);
    EXPECT_EQ(r(chip.rcc, kCsr) & (kLsion | kLsirdy), kLsion);
    run_for(1);
    EXPECT_EQ(r(chip.rcc, kCsr) & (kLsion | kLsirdy), kLsion | kLsirdy);
    w(chip.rcc, kCsr, 0);
    EXPECT_EQ(r(chip.rcc, kCsr) & (kLsion | kLsirdy), 0u) << "switching it off drops LSIRDY";
    EXPECT_EQ(Rcc::kLsiHz, 40'000u);
}

struct ResetCause {
    const char* what;
    bool remove_first;  // RMVF before the reset
    ResetKind kind;
    std::uint32_t flags;
};

class ResetFlags : public ChipFixture, public ::testing::WithParamInterface<ResetCause> {};

TEST_P(ResetFlags, ShowTheCauseOfTheLastResets) {
    const auto& c = GetParam();
    // Covers bits 26 to 31, the reset flags, and leaves out the LSI bits at the bottom of the
    // register.
    constexpr std::uint32_t kFlags = 0xFC00'0000;
    EXPECT_EQ(r(chip.rcc, kCsr) & kFlags, kPorrstf | kPinrstf) << "power-on";
    if (c.remove_first) {
        w(chip.rcc, kCsr, kRmvf);
        // The whole register is compared: the flags are gone, the LSI is off and RMVF itself is
        // not kept.
        EXPECT_EQ(r(chip.rcc, kCsr), 0u) << "RMVF clears the flags and reads 0";
    }
    chip.rcc.reset_as(c.kind);
    EXPECT_EQ(r(chip.rcc, kCsr) & kFlags, c.flags) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResetFlags,
    ::testing::Values(ResetCause{"system reset keeps the power-on flags", false, ResetKind::System,
                                 kPorrstf | kPinrstf | kSftrstf},
                      ResetCause{"system reset after RMVF", true, ResetKind::System, kSftrstf | kPinrstf},
                      ResetCause{"power-on after RMVF", true, ResetKind::PowerOn, kPorrstf | kPinrstf}),
    lumidrift::case_names::named_by(&ResetCause::what));

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

constexpr std::uint32_t kHseon = 1u << 16, kHserdy = 1u << 17, kPllsrcHse = 1u << 16;
constexpr std::uint32_t kSwPll = 0x2, kSwsMask = 0xCu, kSwsPll = 0x8u;

// The PLL taken from the HSE: it locks only once the HSE runs and is ready.
struct PllFromHseCase {
    const char* name;
    std::uint32_t hse_hz;  // 0: no crystal on the board
    bool hse_on;
    bool locks;
    std::vector<Diagnostic::Kind> reported;
};

class PllFromHse : public ::testing::TestWithParam<PllFromHseCase> {};

TEST_P(PllFromHse, LocksOnlyOnARunningHse) {
    const auto& c = GetParam();
    ChipModels m{Chip::Options{Rcc::Options{.hse_hz = c.hse_hz}}};
    Rcc& rcc = m.chip.rcc;
    rcc.write(kCfgr, kPllsrcHse, 4);  // x2
    if (c.hse_on) rcc.write(kCr, rcc.read(kCr, 4) | kHseon, 4);
    rcc.write(kCr, rcc.read(kCr, 4) | kPllon, 4);
    rcc.write(kCfgr, kPllsrcHse | kSwPll, 4);
    m.run_to(20 * kPsPerMs);
    EXPECT_EQ((rcc.read(kCr, 4) & kPllrdy) != 0, c.locks);
    EXPECT_EQ((rcc.read(kCfgr, 4) & kSwsMask) == kSwsPll, c.locks) << "SW = PLL is taken only from a locked PLL";
    EXPECT_EQ(m.clocks.get().sysclk, c.locks ? 2 * c.hse_hz : Rcc::kHsiHz);
    std::vector<Diagnostic::Kind> kinds;
    for (const Diagnostic& d : m.diag.entries()) kinds.push_back(d.kind);
    EXPECT_EQ(kinds, c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Rcc, PllFromHse,
    ::testing::Values(PllFromHseCase{"HseOff", 8'000'000, false, false, {Diagnostic::Kind::FirmwareError}},
                      PllFromHseCase{"NoCrystal", 0, true, false, {Diagnostic::Kind::Info}},
                      PllFromHseCase{"NoCrystalAndHseOff", 0, false, false, {Diagnostic::Kind::FirmwareError}},
                      PllFromHseCase{"RunningHse", 8'000'000, true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PllFromHse, HseFeedingTheSystemClockKeepsRunningAndAStoppedHseUnlocksThePll) {
    ChipModels m{Chip::Options{Rcc::Options{.hse_hz = 8'000'000}}};
    Rcc& rcc = m.chip.rcc;
    rcc.write(kCfgr, kPllsrcHse, 4);
    rcc.write(kCr, rcc.read(kCr, 4) | kHseon | kPllon, 4);
    m.run_to(5 * kPsPerMs);
    ASSERT_TRUE(rcc.read(kCr, 4) & kPllrdy);
    rcc.write(kCr, rcc.read(kCr, 4) & ~kHseon, 4);
    EXPECT_EQ(rcc.read(kCr, 4) & (kHseon | kHserdy | kPllrdy), 0u) << "the PLL loses its input and its lock";
    rcc.write(kCr, rcc.read(kCr, 4) | kHseon, 4);
    m.run_to(10 * kPsPerMs);
    EXPECT_TRUE(rcc.read(kCr, 4) & kPllrdy) << "and locks again once the HSE is back";
    rcc.write(kCfgr, kPllsrcHse | kSwPll, 4);
    m.run_to(11 * kPsPerMs);
    rcc.write(kCr, rcc.read(kCr, 4) & ~kHseon, 4);
    EXPECT_EQ(rcc.read(kCr, 4) & (kHseon | kHserdy | kPllrdy), kHseon | kHserdy | kPllrdy)
        << "the HSE drives SYSCLK through the PLL";
}

// Clock trees the chip does not run correctly: each is a firmware error of the block concerned.
struct LimitCase {
    const char* name;
    std::uint32_t cfgr;                      // PLL source and multiplier, prescalers (SW is added)
    std::uint32_t latency;                   // FLASH ACR.LATENCY
    std::vector<std::string_view> reported;  // blocks with a firmware error
};

class ClockLimits : public ::testing::TestWithParam<LimitCase> {};

constexpr std::uint32_t kMul(unsigned x) { return (x - 2) << 18; }
constexpr std::uint32_t kPpre1Div2 = 4u << 8;

TEST_P(ClockLimits, AreFirmwareErrors) {
    const auto& c = GetParam();
    ChipModels m{Chip::Options{Rcc::Options{.hse_hz = 8'000'000}}};
    Rcc& rcc = m.chip.rcc;
    m.chip.flash.write(0x00, 0x30 | c.latency, 4);
    rcc.write(kCfgr, c.cfgr, 4);
    rcc.write(kCr, rcc.read(kCr, 4) | kHseon | kPllon, 4);
    m.run_to(5 * kPsPerMs);
    rcc.write(kCfgr, c.cfgr | kSwPll, 4);
    m.run_to(6 * kPsPerMs);
    ASSERT_EQ(rcc.read(kCfgr, 4) & kSwsMask, kSwsPll);
    std::vector<std::string_view> blocks;
    for (const Diagnostic& d : m.diag.entries())
        if (d.kind == Diagnostic::Kind::FirmwareError) blocks.push_back(d.block);
    EXPECT_EQ(blocks, c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Rcc, ClockLimits,
    ::testing::Values(LimitCase{"HsiPll64MHzAtZeroWaitStates", kMul(16) | kPpre1Div2, 0, {"FLASH"}},
                      LimitCase{"HsiPll64MHzAtTwoWaitStates", kMul(16) | kPpre1Div2, 2, {}},
                      LimitCase{"HsiPll48MHzAtOneWaitState", kMul(12) | kPpre1Div2, 1, {}},
                      LimitCase{"HsiPll28MHzAtZeroWaitStates", kMul(7), 0, {"FLASH"}},
                      LimitCase{"Pclk1Above36MHz", kPllsrcHse | kMul(9), 2, {"RCC"}},
                      LimitCase{"Pclk1At36MHz", kPllsrcHse | kMul(9) | kPpre1Div2, 2, {}},
                      LimitCase{"SysclkAbove72MHz", kPllsrcHse | kMul(16) | kPpre1Div2, 2, {"RCC", "RCC"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClockLimits, LoweringTheLatencyAtAHighClockIsReported) {
    ChipModels m;
    m.chip.flash.write(0x00, 0x32, 4);
    m.chip.rcc.write(kCfgr, kMul(16) | kPpre1Div2, 4);
    m.chip.rcc.write(kCr, m.chip.rcc.read(kCr, 4) | kPllon, 4);
    m.run_to(1 * kPsPerMs);
    m.chip.rcc.write(kCfgr, kMul(16) | kPpre1Div2 | kSwPll, 4);
    m.run_to(2 * kPsPerMs);
    EXPECT_EQ(m.diag.count(Diagnostic::Kind::FirmwareError), 0u);
    m.chip.flash.write(0x00, 0x31, 4);
    EXPECT_EQ(m.diag.count(Diagnostic::Kind::FirmwareError), 1u) << "one wait state at 64 MHz";
}

}  // namespace
}  // namespace lumidrift::sim::test
