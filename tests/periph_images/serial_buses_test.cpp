// SPI1 and I2C1 end to end: small images on the board exchange bytes with the parts soldered to
// the buses, on the board object and through lumidrift-sim as a user runs it, strictly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"

extern char** environ;

namespace lumidrift::sim::test {
namespace {

std::string image(const char* name) { return std::string(LUMIDRIFT_PERIPH_IMAGES) + "/" + name + ".elf"; }

std::uint32_t word(Machine& m, const char* symbol, unsigned index = 0) {
    const auto at = m.symbol(symbol);
    EXPECT_TRUE(at.has_value()) << symbol;
    return m.read_u32(at.value_or(0) + 4 * index).value_or(0xDEAD'BEEF);
}

std::string diagnostics_of(Machine& m) {
    std::string out;
    for (const Diagnostic& d : m.diagnostics().entries()) out += d.block + " " + d.reg + ": " + d.message + "\n";
    return out;
}

// lumidrift-sim's exit code for a strict run of `elf`.
int strict_run(const std::string& elf) {
    std::vector<std::string> argv = {LUMIDRIFT_SIM, "--run-for", "20ms", "--strict", elf};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SerialBuses, Spi1BytesComeBackOverTheLoopback) {
    Board board;
    ASSERT_TRUE(board.load(image("spi_loopback")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("finished", 10 * kPsPerMs).reason, RunStop::AddressReached);
    EXPECT_EQ(word(m, "received", 0), 0x3Cu);
    EXPECT_EQ(word(m, "received", 1), 0xA5u);
    EXPECT_EQ(word(m, "received", 2), 0x0Fu);
    EXPECT_TRUE(m.diagnostics().empty()) << diagnostics_of(m);
}

TEST(SerialBuses, Spi1WithoutThePartReadsTheFloatingMisoPin) {
    Board::Options o;
    o.spi_loopback = false;
    Board board(o);
    ASSERT_TRUE(board.load(image("spi_loopback")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("finished", 10 * kPsPerMs).reason, RunStop::AddressReached);
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(word(m, "received", i), 0u);
}

TEST(SerialBuses, I2c1WritesTheMemoryReadsItBackAndNobodyAnswersElsewhere) {
    Board board;
    ASSERT_TRUE(board.load(image("i2c_memory")).ok());
    Machine& m = board.machine();
    ASSERT_EQ(m.run_until_symbol("finished", 20 * kPsPerMs).reason, RunStop::AddressReached);
    ASSERT_NE(board.i2c_memory(), nullptr);
    EXPECT_EQ(board.i2c_memory()->at(0x10), 0xDEu);
    EXPECT_EQ(board.i2c_memory()->at(0x11), 0xADu);
    EXPECT_EQ(board.i2c_memory()->at(0x12), 0xFFu) << "nothing written beyond";
    EXPECT_EQ(word(m, "first"), 0xDEu);
    EXPECT_EQ(word(m, "second"), 0xADu);
    EXPECT_EQ(word(m, "af_sr1"), 0x400u) << "AF alone: no ADDR";
    EXPECT_TRUE(m.diagnostics().empty()) << diagnostics_of(m);
}

TEST(SerialBuses, WithoutAMemoryAt0x50TheFirstAddressGetsNoAcknowledge) {
    for (const std::optional<std::uint8_t> fitted :
         {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0x51}}) {
        Board::Options o;
        o.i2c_memory = fitted;
        Board board(o);
        EXPECT_EQ(board.i2c_memory() != nullptr, fitted.has_value());
        ASSERT_TRUE(board.load(image("i2c_memory")).ok());
        Machine& m = board.machine();
        board.run_for(2 * kPsPerMs);
        EXPECT_EQ(m.read_register("I2C1", "SR1"), 0x400u) << "AF, and the image waits for an ADDR that never comes";
        EXPECT_EQ(m.read_register("I2C1", "SR2"), 0x3u) << "the master keeps the bus";
        EXPECT_EQ(word(m, "done"), 0u);
    }
}

// The part sits on the pins: with SCK left a GPIO input the loopback sees no clock, and says why.
TEST(SerialBuses, PartsNeedTheirPinsInAlternateFunctionMode) {
    Board board;
    Chip& c = board.chip();
    c.rcc.write(0x18, 0x1005, 4);                            // AFIO, GPIOA, SPI1
    c.port('A').write(0x00, 0x4444'4444 | (0xBu << 28), 4);  // MOSI alternate, SCK still an input
    c.spi1.write(0x00, 0x0354, 4);
    c.spi1.write(0x0C, 0x5A, 4);
    Scheduler& sched = board.machine().scheduler();  // no image: the models run on their own
    sched.set_now(sched.now() + c.spi1.frame_time());
    sched.run_due();
    EXPECT_EQ(c.spi1.read(0x0C, 4), 0u) << "MISO floats low";
    const auto& d = board.machine().diagnostics().entries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, Diagnostic::Kind::FirmwareError);
    EXPECT_NE(d[0].message.find("PA5 (SCK)"), std::string::npos) << d[0].message;
}

// I2C lines in push-pull fight the bus: the memory still answers, and the run says what to fix.
TEST(SerialBuses, I2cPinsInPushPullAreReported) {
    Board board;
    Chip& c = board.chip();
    c.rcc.write(0x18, 0x09, 4);               // AFIO, GPIOB
    c.rcc.write(0x1C, 1u << 21, 4);           // I2C1
    c.port('B').write(0x00, 0xBB44'4444, 4);  // PB6, PB7 alternate push-pull
    c.i2c1.write(0x04, 8, 4);                 // FREQ 8 MHz
    c.i2c1.write(0x1C, 40, 4);                // 100 kHz
    c.i2c1.write(0x00, 0x0101, 4);            // PE, START
    Scheduler& sched = board.machine().scheduler();
    const auto run = [&](Picoseconds d) {
        sched.set_now(sched.now() + d);
        sched.run_due();
    };
    run(c.i2c1.scl_period());
    c.i2c1.read(0x14, 4);
    c.i2c1.write(0x10, I2cMemory::kDefaultAddress << 1, 4);
    run(9 * c.i2c1.scl_period());
    EXPECT_EQ(c.i2c1.read(0x14, 4), 0x82u) << "ADDR and TxE: the memory acknowledged";
    const auto& d = board.machine().diagnostics().entries();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NE(d[0].message.find("PB6 in alternate-function push-pull"), std::string::npos) << d[0].message;
    EXPECT_NE(d[1].message.find("PB7"), std::string::npos) << d[1].message;
}

TEST(SerialBuses, StrictRunsMeetNothing) {
    for (const char* name : {"spi_loopback", "i2c_memory"}) EXPECT_EQ(strict_run(image(name)), 0) << name;
}

}  // namespace
}  // namespace lumidrift::sim::test
