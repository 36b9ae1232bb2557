// Small images on the core: the DWT delay, the fixed identity values, fault causes and strict runs.
#include <optional>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/debug/board_tools.hpp"
#include "truth_support.hpp"

namespace lumidrift::sim::test {
namespace {

// Runs small purpose-built images and compares what their code saw, left in named variables, with
// what the machine reports from outside. The pattern is to load an image, run to a symbol or for a
// set time, then read the variables with word(). The stop has to come after the image's stores,
// which is why several tests run on to "done" before they read. Diagnostics are part of the
// expected result: absent in clean runs, exact in the placeholder and fault tests.
class DwtDelay : public ::testing::TestWithParam<bool> {};

// CYCCNT moves with the core's own cycle count, over a busy delay and over a WFI sleep, with the
// idle fast path on or off.
TEST_P(DwtDelay, CycleCounterCountsTheCoresCyclesExactly) {
    Machine m;
    m.set_fast_idle(GetParam());
    ASSERT_TRUE(m.load_elf(truth_image("dwt_delay")).ok());
    std::uint64_t at[3] = {};
    const char* points[] = {"t0", "t1", "t2"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m.run_until_symbol(points[i], ms(5)).reason, RunStop::AddressReached) << points[i];
        at[i] = m.cycles();
    }
    ASSERT_EQ(m.run_until_symbol("done", ms(1)).reason, RunStop::AddressReached);
    const std::uint32_t s0 = word(m, "samples", 0), s1 = word(m, "samples", 1), s2 = word(m, "samples", 2);
    // CYCCNT is read by a load: the one at t0 follows a load and pipelines, the one at t1 follows
    // the loop's branch (not taken) and takes a load's whole cycles.
    constexpr std::uint32_t kLoadAfterBranch = 2, kLoadAfterLoad = 1;
    EXPECT_EQ(s1 - s0, at[1] - at[0] + kLoadAfterBranch - kLoadAfterLoad);
    EXPECT_EQ(s2 - s1, at[2] - at[1]);
    EXPECT_GE(s1 - s0, word(m, "delay_cycles")) << "the delay waited at least its cycles";
    // The loop: a load, two data operations and a taken branch (1 + P, P = 1).
    constexpr std::uint32_t kIteration = kLoadAfterBranch + 2 + 2;
    EXPECT_LE(s1 - s0, word(m, "delay_cycles") + kIteration + kLoadAfterBranch)
        << "and one loop iteration and the load at t1 more at most";
    EXPECT_GE(s2 - s1, 7'900u) << "slept until the first 1 ms tick";
    EXPECT_TRUE(m.diagnostics().empty()) << m.diagnostics().entries()[0].message;
}

INSTANTIATE_TEST_SUITE_P(FastIdle, DwtDelay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// The firmware's own FLASH_ACR write times the core's fetches: the loop's branch back waits
// LATENCY for its line (a data operation, and a branch of 1 + P, P = 1, at LATENCY 0).
TEST(FlashWait, AcrLatencyTheFirmwareWritesTimesItsLoops) {
    Board board;
    ASSERT_TRUE(board.load(truth_image("flash_wait")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("done", ms(1)).reason, RunStop::AddressReached);
    constexpr std::uint32_t kIteration = 1 + 2, kLatency = 2;
    EXPECT_EQ(word(m, "per_iteration", 0), kIteration);
    EXPECT_EQ(word(m, "per_iteration", 1), kIteration + kLatency);
    Board::Options options;
    options.machine.timing = Timing::Simple;
    Board simple(options);
    ASSERT_TRUE(simple.load(truth_image("flash_wait")).ok());
    ASSERT_EQ(simple.machine().run_until_symbol("done", ms(1)).reason, RunStop::AddressReached);
    EXPECT_EQ(word(simple.machine(), "per_iteration", 1), 2u) << "--timing simple: one cycle an instruction";
}

// On the board every block of the memory map answers: the documented fixed values reach the
// firmware, the rest reads 0 and says so once per register.
TEST(Placeholders, FixedValuesReachTheFirmwareAndTheRestIsReported) {
    Board board;
    ASSERT_TRUE(board.load(truth_image("placeholder")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("done", ms(1)).reason, RunStop::AddressReached);
    EXPECT_EQ(word(m, "flash_kb"), 0x80u);
    EXPECT_EQ(word(m, "idcode") & 0xFFFu, 0x410u);
    EXPECT_EQ(word(m, "can_msr"), 0u);
    const auto& d = m.diagnostics().entries();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].block + " " + d[0].reg, "USB +0x040");
    EXPECT_EQ(d[1].block + " " + d[1].reg, "CAN1 +0x004");
    EXPECT_EQ(d[0].symbol, "Reset_Handler");
    EXPECT_EQ(m.exception_count(exc::kHardFault), 0u);
    debug::BoardDebugTarget gdb(board);
    const std::string listed = gdb.monitor("diag");
    EXPECT_NE(listed.find("not modelled USB +0x040"), std::string::npos) << listed;
    EXPECT_NE(listed.find("not modelled CAN1 +0x004"), std::string::npos) << listed;
}

TEST(SleepOnExit, TheThreadNeverRunsAgainAfterTheFirstHandler) {
    Machine m;
    ASSERT_TRUE(m.load_elf(truth_image("sleep_on_exit")).ok());
    ASSERT_EQ(m.run_for(us(1500)).reason, RunStop::TimeReached);
    const std::uint32_t spins = word(m, "spins");
    EXPECT_GT(spins, 100u) << "the loop ran until the first tick";
    ASSERT_EQ(m.run_for(us(4000)).reason, RunStop::TimeReached);
    EXPECT_EQ(word(m, "ticks"), 5u);
    EXPECT_EQ(word(m, "spins"), spins) << "each return to thread mode slept instead";
    EXPECT_EQ(m.mode(), CoreMode::Thread);
    EXPECT_TRUE(m.diagnostics().empty()) << summary(m.diagnostics());
}

// A row gives the number the image uses to choose its fault, the exception expected to handle it
// and the complete CFSR value, so an extra cause bit fails the test too.
struct CauseCase {
    const char* name;
    std::uint32_t kind;
    unsigned handler;
    std::uint32_t cfsr;
};

class FaultCauses : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FaultCauses, TheHandlerSeesTheCauseBit) {
    const CauseCase& c = GetParam();
    Machine m;
    ASSERT_TRUE(m.load_elf(truth_image("causes")).ok());
    ASSERT_TRUE(m.write_u32(sym(m, "kind"), c.kind));
    const RunResult r = m.run_for(us(200));
    ASSERT_EQ(r.reason, RunStop::TimeReached) << r.message;
    EXPECT_EQ(word(m, "handled_by"), c.handler) << summary(m.diagnostics());
    EXPECT_EQ(word(m, "cfsr_seen"), c.cfsr) << summary(m.diagnostics());
    ASSERT_EQ(m.diagnostics().count(Diagnostic::Kind::FaultTaken), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultCauses,
                         ::testing::Values(CauseCase{"Invstate", 1, exc::kUsageFault, scb::kInvstate.mask()},
                                           CauseCase{"Nocp", 2, exc::kUsageFault, scb::kNocp.mask()},
                                           CauseCase{"InvalidExcReturn", 3, exc::kUsageFault, scb::kInvpc.mask()},
                                           CauseCase{"UnprivilegedScs", 4, exc::kBusFault,
                                                     scb::kPreciserr.mask() | scb::kBfarvalid.mask()},
                                           CauseCase{"DivideByZero", 5, exc::kUsageFault, scb::kDivbyzero.mask()},
                                           CauseCase{"UnalignedTrap", 6, exc::kUsageFault, scb::kUnaligned.mask()},
                                           CauseCase{"UnalignedLdm", 7, exc::kUsageFault, scb::kUnaligned.mask()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StrictRun, StopsAtTheFirstFaultAndGoesOnFromThere) {
    Machine m;
    ASSERT_TRUE(m.load_elf(truth_image("own_fault")).ok());
    m.set_strict(true);
    const RunResult r = m.run_for(us(200));
    ASSERT_EQ(r.reason, RunStop::Strict);
    EXPECT_NE(r.message.find("UsageFault taken"), std::string::npos) << r.message;
    EXPECT_EQ(m.ipsr(), exc::kUsageFault) << "stopped with the handler about to run";
    EXPECT_EQ(m.run_for(us(200)).reason, RunStop::TimeReached) << "a repeat does not stop it again";
    EXPECT_EQ(word(m, "cfsr_seen"), scb::kUndefinstr.mask());
}

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

// The watchdog the first boot starts and never reloads resets the chip after its timeout; the
// second boot reads the cause in RCC_CSR.
TEST(IndependentWatchdog, ExpiryResetsTheChipWithItsFlag) {
    Board board;
    ASSERT_TRUE(board.load(truth_image("watchdog")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("wait", ms(1)).reason, RunStop::AddressReached);
    const Picoseconds started = m.now();
    ASSERT_EQ(m.run_until_symbol("done", ms(500)).reason, RunStop::AddressReached);
    EXPECT_EQ(word(m, "boots"), 2u);
    constexpr std::uint32_t kPinrstf = 1u << 26, kSftrstf = 1u << 28, kIwdgrstf = 1u << 29;
    const std::uint32_t csr = word(m, "csr_seen");
    EXPECT_TRUE(csr & kIwdgrstf) << std::hex << csr;
    EXPECT_TRUE(csr & kPinrstf) << std::hex << csr;
    EXPECT_FALSE(csr & kSftrstf) << std::hex << csr;
    EXPECT_GE(m.now() - started, 409'600 * kPsPerUs) << "4096 ticks of LSI / 4";
    EXPECT_LT(m.now() - started, 409'700 * kPsPerUs);
    ASSERT_FALSE(m.diagnostics().empty());
    EXPECT_NE(m.diagnostics().entries().back().message.find("IWDGRSTF"), std::string::npos);
}

// TIM3 counts TIM2's update events until the image stops TIM2 at the eighth; TIM4's channel 2
// captures the falling edge of channel 1's PWM on PB6, 200 ticks after each period starts.
TEST(TimerLinks, ChainedCounterAndCaptureOfThePinsPwm) {
    Board board;
    ASSERT_TRUE(board.load(truth_image("timer_links")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("done", ms(1)).reason, RunStop::AddressReached);
    EXPECT_GE(m.now(), us(100)) << "eight updates 12.5 us apart";
    EXPECT_EQ(word(m, "chained"), 8u);
    EXPECT_EQ(word(m, "high_time"), 200u);
    m.run_for(us(200));
    EXPECT_EQ(m.read_register("TIM3", "CNT").value_or(0), 8u) << "TIM2 stopped, so TIM3 stands";
    EXPECT_TRUE(m.diagnostics().empty()) << m.diagnostics().entries().front().message;
}

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

// The aliases change and read one bit of SRAM or of a peripheral register, and the alias of no
// memory bus-faults with a message that says where SRAM's alias ends.
TEST(BitBand, AliasWordsAreBitsOfSramAndOfThePeripherals) {
    Board board;
    ASSERT_TRUE(board.load(truth_image("bitband")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("beyond", ms(1)).reason, RunStop::AddressReached);
    EXPECT_EQ(word(m, "seen"), 1u) << "bit 9 reads 1 and bit 3, set then cleared, reads 0";
    EXPECT_EQ(word(m, "byte_seen"), (1u << 9) | (1u << 16)) << "the bits the alias writes set, and no other";
    EXPECT_EQ(word(m, "odr_seen"), 1u << 5);
    EXPECT_EQ(word(m, "idr_bit"), 1u) << "PA5 driven high, read back through the alias of IDR";
    EXPECT_TRUE(board.pin(kLd2Pin));
    EXPECT_TRUE(m.diagnostics().empty()) << m.diagnostics().entries()[0].message;
    m.run_for(ms(1));
    EXPECT_EQ(m.exception_count(exc::kHardFault), 1u);
    ASSERT_FALSE(m.diagnostics().empty());
    EXPECT_NE(m.diagnostics().entries().back().message.find("0x220A0000"), std::string::npos)
        << m.diagnostics().entries().back().message;
}

}  // namespace
}  // namespace lumidrift::sim::test
