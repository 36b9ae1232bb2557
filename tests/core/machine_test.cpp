#include "lumidrift/sim/machine.hpp"

#include <gtest/gtest.h>

using namespace lumidrift::sim;

namespace {
std::string image(const char* name) { return std::string(LUMIDRIFT_TEST_IMAGES) + "/" + name + ".elf"; }
}  // namespace

TEST(Machine, TickWaitRuns) {
    Machine m;
    auto r = m.load_elf(image("tick_wait"));
    ASSERT_TRUE(r.ok) << r.error;
    auto res = m.run_for(10 * kPsPerMs + 100 * kPsPerUs);
    EXPECT_EQ(res.reason, RunStop::TimeReached) << res.message;
    EXPECT_EQ(m.exception_count(exc::kSysTick), 10u);
    EXPECT_EQ(*m.read_u32(*m.symbol("seen")), 10u);
    std::printf("skipped %llu\n", (unsigned long long)m.idle_skipped_instructions());
    std::printf("insns %llu cycles %llu\n", (unsigned long long)m.instructions(), (unsigned long long)m.cycles());
}
