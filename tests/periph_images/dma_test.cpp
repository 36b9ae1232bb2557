// DMA1 on the board: ADC1's scan results carried into a buffer in circular mode, the image counting
// the transfer-complete interrupts; in-process and through lumidrift-sim --strict as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <string>

#include "lumidrift/sim/board/board.hpp"

extern char** environ;

namespace lumidrift::sim::test {
namespace {

const std::string kImage = std::string(LUMIDRIFT_PERIPH_IMAGES) + "/adc_dma.elf";

TEST(DmaOnBoard, AdcScanFillsACircularBufferAndCountsRounds) {
    Board board;
    ASSERT_TRUE(board.load(kImage).ok());
    constexpr std::uint16_t kKnob = 1234;
    board.set_knob(kKnob);
    std::uint64_t conversions = 0;
    const Subscription listening26 = board.on_conversion_end([&](Picoseconds, std::uint16_t) { ++conversions; });
    Machine& m = board.machine();
    board.run_for(2 * kPsPerMs);
    const auto half = [&](unsigned i) { return m.read_u16(m.symbol("samples").value_or(0) + 2 * i).value_or(0xDEAD); };
    const auto vrefint = static_cast<std::uint16_t>(std::lround(Adc::kVrefint / Adc::kVdda * 4096));
    EXPECT_EQ(half(0), kKnob);
    EXPECT_EQ(half(1), vrefint);
    EXPECT_EQ(half(2), kKnob);
    EXPECT_EQ(half(3), vrefint);
    const std::uint32_t rounds = m.read_u32(m.symbol("rounds").value_or(0)).value_or(0);
    EXPECT_GT(rounds, 50u);
    // Every result is carried before the next one ends: a round per four conversions.
    EXPECT_EQ(rounds, conversions / 4);
    EXPECT_EQ(m.exception_count(exc::irq(Dma::kFirstIrq)), rounds);
    EXPECT_TRUE(m.diagnostics().entries().empty());
}

// What the controller reaches as a bus master: memory and the blocks, with their side effects; not
// the core's private peripheral bus, nor flash for a store, nor a reserved address.
TEST(DmaOnBoard, TheBusAnswersASecondMasterAsTheChipDoes) {
    Board board;
    ASSERT_TRUE(board.load(kImage).ok());
    Machine& m = board.machine();
    EXPECT_TRUE(m.master_write(kSramBase + 0x10, 0xABCD, 2));
    EXPECT_EQ(m.read_u16(kSramBase + 0x10), 0xABCDu);
    EXPECT_EQ(m.master_read(kSramBase + 0x10, 1), 0xCDu);
    EXPECT_EQ(m.master_read(kFlashBase, 4), m.read_u32(kFlashBase));
    EXPECT_FALSE(m.master_write(kFlashBase, 0, 4));
    EXPECT_EQ(m.master_read(0xE000'E100, 4), std::nullopt) << "NVIC: the core's own bus";
    EXPECT_EQ(m.master_read(0x6000'0000, 4), std::nullopt);
    EXPECT_EQ(m.master_read(kSramBase + 1, 2), std::nullopt) << "unaligned";
    // A block's register with its side effect: the RCC's APB2 enable takes the write.
    EXPECT_TRUE(m.master_write(0x4002'1018, 1u << 9, 4));
    EXPECT_EQ(m.read_register("RCC", "APB2ENR"), 1u << 9);
}

TEST(DmaOnBoard, StrictRunThroughTheProgramMeetsNothing) {
    std::vector<std::string> args = {LUMIDRIFT_SIM, "--run-for", "2ms", "--strict", kImage};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "--strict stopped the run (its message is on stderr)";
}

}  // namespace
}  // namespace lumidrift::sim::test
