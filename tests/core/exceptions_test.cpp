/*
 * Runs small firmware images that pend exceptions and then compares what they recorded in their
 * own variables with the stacking and priority rules of the core. A test loads an image, writes
 * its settings into the firmware's variables, and runs to the symbol `done` under a time limit, so
 * a core that goes astray fails instead of hanging. The settings must be written after the load
 * and before the run. The first half covers the frame on the main and process stacks, the second
 * which of two handlers runs first.
 */
#include <string>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// --- exception frame and return -------------------------------------------------------------------

struct FrameCase {
    const char* name;
    std::uint32_t stkalign;
    // Bytes the thread's stack pointer lies below 0x20004000 when the exception comes.
    std::uint32_t sp_offset;
    std::uint32_t frame;  // expected frame address
    bool realigned;       // xPSR bit 9 in the frame
};

class ExceptionFrame : public ::testing::TestWithParam<FrameCase> {};

// Checks the frame in memory first, then the registers the firmware saved after the return. A
// fault in stacking and one in unstacking therefore show up as different failures.
TEST_P(ExceptionFrame, PushesEightWordsAndReturnRestoresEverything) {
    const FrameCase& c = GetParam();
    Machine m;
    load(m, "frame");
    set_word(m, "stkalign", c.stkalign);
    set_word(m, "sp_offset", c.sp_offset);
    const RunResult r = m.run_until_symbol("done", 100_us);
    ASSERT_EQ(r.reason, RunStop::AddressReached) << r.message;
    ASSERT_EQ(m.exception_count(exc::kPendSv), 1u);

    // On entry the stack pointer is the frame's lowest address, where r0 lies.
    EXPECT_EQ(word(m, "handler_sp"), c.frame);
    EXPECT_EQ(word(m, "handler_lr"), 0xFFFF'FFF9u);  // thread mode, main stack
    // The order in which the core stacks them: r0 to r3, r12, LR, then the return address. xPSR
    // follows as the eighth word and is checked bit by bit.
    const std::uint32_t expected[] = {0x1010'1010, 0x1111'1111, 0x1212'1212,         0x1313'1313,
                                      0x1c1c'1c1c, 0x1e1e'1e1e, sym(m, "after_pend")};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(m.read_u32(c.frame + 4 * i), expected[i]) << "frame word " << i;
    const std::uint32_t xpsr = m.read_u32(c.frame + 28).value_or(0);
    EXPECT_EQ(xpsr >> 27, 0x1Fu) << "flags NZCVQ";
    EXPECT_EQ((xpsr >> 24) & 1u, 1u) << "Thumb bit";
    EXPECT_EQ((xpsr >> 9) & 1u, c.realigned ? 1u : 0u) << "realignment flag";
    EXPECT_EQ(xpsr & 0x1FFu, 0u) << "stacked IPSR of thread mode";

    // The firmware's save area holds six registers, then SP at byte 24 and the flags at byte 28.
    // The return address has no place there, so only the first six expected values are compared.
    const std::uint32_t after = sym(m, "regs_after");
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(m.read_u32(after + 4 * i), expected[i]) << "register " << i;
    // In the realigned case the return must also add back the 4 bytes of padding: 0x20003FD8 + 32
    // + 4 = 0x20003FFC.
    EXPECT_EQ(m.read_u32(after + 24), word(m, "sp_before")) << "SP after return";
    EXPECT_EQ(m.read_u32(after + 28).value_or(0) >> 27, 0x1Fu) << "flags after return";
    EXPECT_EQ(m.mode(), CoreMode::Thread);
    EXPECT_EQ(m.ipsr(), 0u);
}

// With offset 4 the thread's SP is 0x20003FFC, and 32 bytes less is 0x20003FDC. Under 8-byte
// alignment that is rounded down to 0x20003FD8, and bit 9 of the stacked xPSR records it. An SP
// already aligned gives 0x20003FE0 in both modes.
INSTANTIATE_TEST_SUITE_P(Alignment, ExceptionFrame,
                         ::testing::Values(FrameCase{"FourByteModeAligned", 0, 0, 0x2000'3FE0, false},
                                           FrameCase{"FourByteModeOdd", 0, 4, 0x2000'3FDC, false},
                                           FrameCase{"EightByteModeAligned", 1, 0, 0x2000'3FE0, false},
                                           FrameCase{"EightByteModeRealigns", 1, 4, 0x2000'3FD8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessStack, FrameGoesOnPspHandlerRunsOnMspReturnRestoresPsp) {
    Machine m;
    load(m, "psp");
    ASSERT_EQ(m.run_until_symbol("done", 100_us).reason, RunStop::AddressReached);
    ASSERT_EQ(m.exception_count(exc::kPendSv), 1u);
    EXPECT_EQ(word(m, "handler_psp"), 0x2000'3000u - 32);
    EXPECT_EQ(m.read_u32(0x2000'3000u - 32), 0xAAAA'0000u) << "stacked r0 on the process stack";
    EXPECT_EQ(word(m, "handler_msp"), 0x2000'5000u) << "nothing stacked on the main stack";
    EXPECT_EQ(word(m, "handler_sp"), 0x2000'5000u) << "the handler runs on MSP";
    // The return code for thread mode on the process stack; without it the return would unstack
    // from MSP.
    EXPECT_EQ(word(m, "handler_lr"), 0xFFFF'FFFDu);
    EXPECT_EQ(word(m, "sp_after"), 0x2000'3000u);
    // CONTROL bit 1 selects PSP for thread mode and must survive the exception.
    EXPECT_EQ(word(m, "control_after") & 2u, 2u);
}

// --- pre-emption, grouping, PRIMASK ---------------------------------------------------------------

struct PreemptCase {
    const char* name;
    std::uint32_t mode;  // 0: A pends B inside its handler; 1: both pended under PRIMASK
    // Bits up to and including this number are sub-priority, the bits above it group priority.
    std::uint32_t prigroup;
    std::uint32_t prio_a;
    std::uint32_t prio_b;
    // Expected order of marks: A and a are the start and end of handler A, B is handler B, T the
    // thread while both are masked.
    const char* trail;
};

class Preemption : public ::testing::TestWithParam<PreemptCase> {};

TEST_P(Preemption, FollowsGroupThenSubPriorityThenNumber) {
    const PreemptCase& c = GetParam();
    Machine m;
    load(m, "preempt");
    set_word(m, "mode", c.mode);
    set_word(m, "prigroup", c.prigroup);
    set_word(m, "prio_a", c.prio_a);
    set_word(m, "prio_b", c.prio_b);
    ASSERT_EQ(m.run_until_symbol("done", 200_us).reason, RunStop::AddressReached);
    ASSERT_EQ(m.run_for(50_us).reason, RunStop::TimeReached);  // let the unmasked ones run
    const std::uint32_t len = word(m, "trail_len");
    // Bounds the length before it sizes the string and the read.
    ASSERT_LE(len, 16u);
    std::string trail(len, '?');
    ASSERT_TRUE(m.read_memory(sym(m, "trail"), std::span(reinterpret_cast<std::uint8_t*>(trail.data()), len)));
    EXPECT_EQ(trail, c.trail);
    // A nested handler returns to handler mode; a chained one to thread mode.
    const bool nested = std::string(c.trail) == "ABa";
    // In "TBAa" B also runs before A ends, but it was entered from the thread, so only "ABa"
    // counts as nested.
    EXPECT_EQ(word(m, "b_lr"), nested ? 0xFFFF'FFF1u : 0xFFFF'FFF9u);
    EXPECT_EQ(m.mode(), CoreMode::Thread);
}

// Under prigroup 5 only bits 7:6 form the group. 0x60 and 0x50 both give 1, so B waits; 0x30 gives
// 0 and pre-empts. With prigroup 7 no group bits are left, so even 0x00 cannot interrupt 0xF0.
// 0x2F counts as 0x20, which makes the two equal.
INSTANTIATE_TEST_SUITE_P(Rules, Preemption,
                         ::testing::Values(
                             // Pre-emption needs a strictly more urgent group priority.
                             PreemptCase{"MoreUrgentGroupPreempts", 0, 3, 0x40, 0x20, "ABa"},
                             PreemptCase{"LessUrgentWaits", 0, 3, 0x20, 0x40, "AaB"},
                             PreemptCase{"EqualPriorityWaits", 0, 3, 0x20, 0x20, "AaB"},
                             PreemptCase{"SameGroupBetterSubPriorityWaits", 0, 5, 0x60, 0x50, "AaB"},
                             PreemptCase{"OtherGroupPreemptsUnderPrigroup5", 0, 5, 0x60, 0x30, "ABa"},
                             PreemptCase{"Prigroup7HasNoPreemption", 0, 7, 0xF0, 0x00, "AaB"},
                             PreemptCase{"LowNibbleIsNotImplemented", 0, 3, 0x2F, 0x20, "AaB"},
                             // PRIMASK holds both until the thread unmasks; then priority, sub-priority, number decide.
                             PreemptCase{"MaskedThenLowerNumberFirst", 1, 3, 0x20, 0x20, "TAaB"},
                             PreemptCase{"MaskedThenMoreUrgentFirst", 1, 3, 0x40, 0x20, "TBAa"},
                             PreemptCase{"MaskedThenSubPriorityFirst", 1, 5, 0x50, 0x40, "TBAa"},
                             PreemptCase{"MaskedSubPriorityBeforeNumber", 1, 5, 0x40, 0x50, "TAaB"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumidrift::sim::test
