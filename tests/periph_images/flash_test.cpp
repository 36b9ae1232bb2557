// A firmware's settings store through the flash controller, on the board: the core's stores to
// flash reach the controller, which programs, keeps and erases the core's flash.
#include <gtest/gtest.h>

#include "lumidrift/sim/board/board.hpp"

namespace lumidrift::sim::test {
namespace {

TEST(FlashOnBoard, ProgramKeepAndEraseAHalfWord) {
    Board board;
    const Expected<> r = board.load(std::string(LUMIDRIFT_PERIPH_IMAGES) + "/flash_store.elf");
    ASSERT_TRUE(r.ok()) << r.error();
    Machine& m = board.machine();
    board.run_for(100 * kPsPerMs);
    const auto word = [&](const char* symbol) { return m.read_u32(m.symbol(symbol).value_or(0)).value_or(0xDEAD); };
    ASSERT_EQ(word("done"), 1u) << "the image ran to its end";
    EXPECT_EQ(word("programmed"), 0xA55Au);
    EXPECT_EQ(word("sr_after"), 0x24u) << "EOP of the first, PGERR of the second";
    EXPECT_EQ(word("kept"), 0xA55Au) << "a half-word that is not erased keeps its value";
    EXPECT_EQ(word("erased"), 0xFFFFu);
    EXPECT_EQ(m.read_u16(0x0801'FC00), 0xFFFFu);
    EXPECT_EQ(m.read_register("FLASH", "CR"), 0x80u) << "locked again";
    EXPECT_EQ(m.diagnostics().count(Diagnostic::Kind::FirmwareError), 0u);
}

}  // namespace
}  // namespace lumidrift::sim::test
