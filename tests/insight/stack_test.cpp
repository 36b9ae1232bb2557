// The stack high-water mark of images that recurse to a known depth.
#include "fixture.hpp"
#include "lumidrift/sim/insight/stack_meter.hpp"

namespace lumidrift::sim::insight::test {
namespace {

TEST(StackMeter, RecursionToAKnownDepthGivesItsExactStack) {
    // Two registers of four bytes each, so depth 17 must give 136 bytes and depth 200 must give
    // 1600.
    constexpr std::uint32_t kBytesPerLevel = 8;  // push {r4, lr}
    for (const std::uint32_t depth : {1u, 2u, 17u, 200u}) {
        // A new machine for each depth, so no stack contents are left over from the run before.
        Machine m;
        ASSERT_TRUE(m.load_elf(image_path("depth")));
        const ImageInfo info = load_info(image_path("depth"));
        ASSERT_TRUE(m.write_u32(*m.symbol("depth"), depth));
        StackMeter meter;
        // Painting has to come before the run and measuring after it, since the mark is found from
        // what the run changed.
        meter.paint(m, info);
        m.run_for(kPsPerMs);
        const StackUse use = meter.measure(m);
        EXPECT_EQ(use.bytes, kBytesPerLevel * depth) << "depth " << depth;
        EXPECT_EQ(use.deepest, info.initial_sp() - kBytesPerLevel * depth) << "depth " << depth;
        EXPECT_EQ(use.capacity, info.initial_sp() - info.static_ram_end()) << "depth " << depth;
    }
}

TEST(StackMeter, AnImageThatNeverPushesUsesNoStack) {
    Machine m;
    ASSERT_TRUE(m.load_elf(image_path("depth")));
    const ImageInfo info = load_info(image_path("depth"));
    StackMeter meter;
    meter.paint(m, info);
    // Nothing runs between painting and measuring. This is the zero case: the paint alone must not
    // count as use, and the deepest address is still the initial stack pointer.
    const StackUse use = meter.measure(m);
    EXPECT_EQ(use.bytes, 0u);
    EXPECT_EQ(use.deepest, info.initial_sp());
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
