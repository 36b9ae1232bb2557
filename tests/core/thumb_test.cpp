/*
 * Feeds raw instruction halfwords to the classifiers in thumb and compares each answer with a
 * hand-written row, with no machine or engine involved. One table drives one parameterised test,
 * so every row is put to all seven predicates and a row for a store also proves that it is not
 * taken for a sleep or a mask change. Size, width, store and mask checks see the first halfword
 * alone; the sleep and exclusive-load checks need both. A new encoding needs just a new row.
 */
#include "lumidrift/sim/core/thumb.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace lumidrift::sim::test {
namespace {

// Encodings as the assembler produces them (arm-none-eabi-as -mcpu=cortex-m3).
struct InsnCase {
    const char* text;
    // The 16-bit rows leave second at 0, so a predicate that takes both halfwords must reach its
    // answer for them from the first.
    std::uint16_t first, second;  // second is the next halfword (the rest of a 32-bit instruction)
    unsigned size;
    // True for the plain, multiple, push and exclusive stores, false for loads, pops and table
    // branches.
    bool store;
    // Expected for CPS and for MSR to BASEPRI, which write a mask register; MRS from PRIMASK only
    // reads one and stays false.
    bool masks;
    // The byte length of the instruction if it is that kind of sleep, otherwise 0, so one number
    // gives both the match and how far to move PC: wfi is 2, wfi.w is 4, nop.w is 0 for both.
    unsigned wfi, wfe;
    // Defaulted so that only the three LDREX rows have to spell it out.
    bool load_exclusive = false;
};

class Predicates : public ::testing::TestWithParam<InsnCase> {};

TEST_P(Predicates, ClassifyTheInstruction) {
    const InsnCase& c = GetParam();
    EXPECT_EQ(thumb::size(c.first), c.size);
    // Width and size have to agree: a first halfword is wide exactly when its size is 4.
    EXPECT_EQ(thumb::is_wide(c.first), c.size == 4);
    EXPECT_EQ(thumb::may_store(c.first), c.store);
    EXPECT_EQ(thumb::may_change_masks(c.first), c.masks);
    EXPECT_EQ(thumb::wfi_size(c.first, c.second), c.wfi);
    EXPECT_EQ(thumb::wfe_size(c.first, c.second), c.wfe);
    // The first halfword cannot settle this one: 0xE8D0 begins ldrexb, ldrexh, tbb and tbh alike,
    // and only the second (0x1F4F against 0xF001) tells them apart.
    EXPECT_EQ(thumb::is_load_exclusive(c.first, c.second), c.load_exclusive);
}

INSTANTIATE_TEST_SUITE_P(Table, Predicates,
                         ::testing::Values(InsnCase{"movs r0, #1", 0x2001, 0, 2, false, false, 0, 0},
                                           InsnCase{"str r1, [r0]", 0x6001, 0, 2, true, false, 0, 0},
                                           InsnCase{"strb r1, [r0, #1]", 0x7041, 0, 2, true, false, 0, 0},
                                           InsnCase{"strh r1, [r0]", 0x8001, 0, 2, true, false, 0, 0},
                                           InsnCase{"str r1, [sp, #4]", 0x9101, 0, 2, true, false, 0, 0},
                                           InsnCase{"str r1, [r0, r2]", 0x5081, 0, 2, true, false, 0, 0},
                                           InsnCase{"ldr r1, [r0, r2]", 0x5881, 0, 2, false, false, 0, 0},
                                           InsnCase{"ldrsb r1, [r0, r2]", 0x5681, 0, 2, false, false, 0, 0},
                                           InsnCase{"stmia r0!, {r1}", 0xC002, 0, 2, true, false, 0, 0},
                                           InsnCase{"ldmia r0!, {r1}", 0xC802, 0, 2, false, false, 0, 0},
                                           InsnCase{"push {r4, lr}", 0xB510, 0, 2, true, false, 0, 0},
                                           InsnCase{"pop {r4, pc}", 0xBD10, 0, 2, false, false, 0, 0},
                                           InsnCase{"str.w r1, [r0, #4]", 0xF8C0, 0x1004, 4, true, false, 0, 0},
                                           InsnCase{"ldr.w r1, [r0, #4]", 0xF8D0, 0x1004, 4, false, false, 0, 0},
                                           InsnCase{"strd r1, r2, [r0]", 0xE9C0, 0x1200, 4, true, false, 0, 0},
                                           InsnCase{"strex r2, r1, [r0]", 0xE840, 0x1200, 4, true, false, 0, 0},
                                           InsnCase{"ldrex r1, [r0]", 0xE850, 0x1F00, 4, false, false, 0, 0, true},
                                           InsnCase{"ldrexb r1, [r0]", 0xE8D0, 0x1F4F, 4, false, false, 0, 0, true},
                                           InsnCase{"ldrexh r1, [r0]", 0xE8D0, 0x1F5F, 4, false, false, 0, 0, true},
                                           InsnCase{"tbb [r0, r1]", 0xE8D0, 0xF001, 4, false, false, 0, 0},
                                           InsnCase{"tbh [r0, r1, lsl #1]", 0xE8D0, 0xF011, 4, false, false, 0, 0},
                                           InsnCase{"strexb r2, r1, [r0]", 0xE8C0, 0x1F42, 4, true, false, 0, 0},
                                           InsnCase{"clrex", 0xF3BF, 0x8F2F, 4, false, false, 0, 0},
                                           InsnCase{"stmdb sp!, {r4, r5}", 0xE92D, 0x0030, 4, true, false, 0, 0},
                                           InsnCase{"cpsid i", 0xB672, 0, 2, false, true, 0, 0},
                                           InsnCase{"cpsie f", 0xB661, 0, 2, false, true, 0, 0},
                                           InsnCase{"msr basepri, r0", 0xF380, 0x8811, 4, false, true, 0, 0},
                                           InsnCase{"mrs r0, primask", 0xF3EF, 0x8010, 4, false, false, 0, 0},
                                           InsnCase{"wfi", 0xBF30, 0, 2, false, false, 2, 0},
                                           InsnCase{"wfi.w", 0xF3AF, 0x8003, 4, false, false, 4, 0},
                                           InsnCase{"wfe", 0xBF20, 0, 2, false, false, 0, 2},
                                           InsnCase{"wfe.w", 0xF3AF, 0x8002, 4, false, false, 0, 4},
                                           InsnCase{"nop.w", 0xF3AF, 0x8000, 4, false, false, 0, 0},
                                           InsnCase{"bl", 0xF7FF, 0xFFFE, 4, false, false, 0, 0}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "movs
                             // r0, #1" at index 0 becomes "movs_r0___1_0".
                             std::string name;
                             for (const char* p = info.param.text; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             // The index keeps names unique even if two texts turn into the same
                             // string of underscores.
                             return name + "_" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace lumidrift::sim::test
