#include <optional>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// The SHCSR enable bits of MemManage, BusFault and UsageFault, in that order. With them clear,
// these faults escalate to HardFault.
constexpr std::uint32_t kAllFaults = (1u << 16) | (1u << 17) | (1u << 18);

struct FaultCase {
    const char* name;
    // Written to the firmware's variable of the same name; the numbers must match those the image
    // uses.
    std::uint32_t kind;
    std::uint32_t enable;  // SHCSR fault enables
    unsigned handler;      // exception that takes the fault
    // Compared with the whole register, so an additional cause bit fails the test too.
    std::uint32_t cfsr;
    std::uint32_t hfsr;
    // Takes precedence over `stacked`. With neither given, as in BadExcReturn, the stacked PC is
    // not checked.
    const char* stacked_symbol;            // expected stacked PC, by symbol
    std::optional<std::uint32_t> stacked;  // or by address
    // Left empty where the fault records no data address; BFAR is then not compared.
    std::optional<std::uint32_t> bfar;
    // BadExcReturn expects 2, which puts the stack pointer 64 bytes below its initial value.
    unsigned frames = 1;  // exception frames on the main stack when the handler runs
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

// TimeReached is the expected end: the handler must stay active until the limit, which the IPSR
// check confirms. A count of exactly one shows that the fault was not taken again after the
// handler returned.
TEST_P(Faults, TakeTheHandlerWithTheCauseRecorded) {
    const FaultCase& c = GetParam();
    Machine m;
    load(m, "faults");
    set_word(m, "kind", c.kind);
    set_word(m, "enable_faults", c.enable);
    const RunResult r = m.run_for(100_us);
    ASSERT_EQ(r.reason, RunStop::TimeReached) << r.message;
    EXPECT_EQ(word(m, "handled_by"), c.handler);
    EXPECT_EQ(m.exception_count(c.handler), 1u);
    EXPECT_EQ(m.ipsr(), c.handler);
    EXPECT_EQ(reg(m, "SCB", "CFSR"), c.cfsr);
    EXPECT_EQ(reg(m, "SCB", "HFSR"), c.hfsr);
    if (c.bfar) {
        EXPECT_EQ(reg(m, "SCB", "BFAR"), *c.bfar);
    }
    // The frame on the main stack holds the address of the instruction that faulted.
    const std::uint32_t sp = m.read_reg(DebugTarget::Reg::MSP);
    const std::uint32_t expected = c.stacked_symbol ? sym(m, c.stacked_symbol) : c.stacked.value_or(0);
    if (c.stacked_symbol || c.stacked) {
        // Byte 24 of a frame is the stacked PC. This holds only while the handler has pushed
        // nothing itself, because the frame is found through the current MSP.
        EXPECT_EQ(m.read_u32(sp + 24), expected);
    }
    constexpr std::uint32_t kFrameBytes = 32;
    // Word 0 of the vector table is the initial stack pointer, so the depth is measured from the
    // image's own value. The check catches a frame too many or too few, and padding as well.
    EXPECT_EQ(sp, m.read_u32(kFlashBase).value_or(0) - c.frames * kFrameBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Escalation, Faults,
    ::testing::Values(
        FaultCase{"ReadUnmapped",
                  1,
                  0,
                  exc::kHardFault,
                  scb::kPreciserr.mask() | scb::kBfarvalid.mask(),
                  scb::kForced.mask(),
                  "fault_insn",
                  {},
                  0x3000'0000u},
        FaultCase{"ReadUnmappedBusFaultEnabled",
                  1,
                  kAllFaults,
                  exc::kBusFault,
                  scb::kPreciserr.mask() | scb::kBfarvalid.mask(),
                  0,
                  "fault_insn",
                  {},
                  0x3000'0000u},
        FaultCase{"WriteUnmapped",
                  2,
                  0,
                  exc::kHardFault,
                  scb::kPreciserr.mask() | scb::kBfarvalid.mask(),
                  scb::kForced.mask(),
                  "f2",
                  {},
                  0x3000'0000u},
        FaultCase{"WriteToFlash",
                  9,
                  0,
                  exc::kHardFault,
                  scb::kPreciserr.mask() | scb::kBfarvalid.mask(),
                  scb::kForced.mask(),
                  "f9",
                  {},
                  0x0800'0000u},
        FaultCase{"Udf", 3, 0, exc::kHardFault, scb::kUndefinstr.mask(), scb::kForced.mask(), "f3", {}, {}},
        FaultCase{"UdfUsageFaultEnabled", 3, kAllFaults, exc::kUsageFault, scb::kUndefinstr.mask(), 0, "f3", {}, {}},
        FaultCase{"DspInstructionIsUndefined",
                  4,
                  0,
                  exc::kHardFault,
                  scb::kUndefinstr.mask(),
                  scb::kForced.mask(),
                  "f4",
                  {},
                  {}},
        FaultCase{"V8mInstructionIsUndefined",
                  7,
                  0,
                  exc::kHardFault,
                  scb::kUndefinstr.mask(),
                  scb::kForced.mask(),
                  "f7",
                  {},
                  {}},
        // An invalid return deactivates the returning exception (PendSV) and takes UsageFault on its
        // frame: no second frame, and UsageFault pre-empts the thread the return would have gone to.
        FaultCase{
            "BadExcReturn", 5, 0, exc::kHardFault, scb::kInvpc.mask(), scb::kForced.mask(), "pendsv_return", {}, {}},
        FaultCase{"BadExcReturnUsageFaultEnabled",
                  5,
                  kAllFaults,
                  exc::kUsageFault,
                  scb::kInvpc.mask(),
                  0,
                  "pendsv_return",
                  {},
                  {}},
        // Exclusive loads and stores take aligned addresses only.
        FaultCase{"UnalignedLdrex", 17, kAllFaults, exc::kUsageFault, scb::kUnaligned.mask(), 0, "f17_insn", {}, {}},
        FaultCase{
            "UnalignedStrexh", 18, 0, exc::kHardFault, scb::kUnaligned.mask(), scb::kForced.mask(), "f18_insn", {}, {}},
        FaultCase{"FetchExecuteNever",
                  6,
                  0,
                  exc::kHardFault,
                  scb::kIaccviol.mask(),
                  scb::kForced.mask(),
                  nullptr,
                  0x4000'0000u,
                  {}},
        FaultCase{"FetchExecuteNeverMemManageEnabled",
                  6,
                  kAllFaults,
                  exc::kMemManage,
                  scb::kIaccviol.mask(),
                  0,
                  nullptr,
                  0x4000'0000u,
                  {}},
        FaultCase{"FetchUnmapped",
                  10,
                  0,
                  exc::kHardFault,
                  scb::kIbuserr.mask(),
                  scb::kForced.mask(),
                  nullptr,
                  0x3000'0000u,
                  {}},
        // External RAM: nothing of this chip is there, whatever the simulator keeps there for itself.
        FaultCase{"ReadExternalRam",
                  12,
                  0,
                  exc::kHardFault,
                  scb::kPreciserr.mask() | scb::kBfarvalid.mask(),
                  scb::kForced.mask(),
                  "f12",
                  {},
                  0x6000'0000u},
        FaultCase{"WriteExternalRam",
                  13,
                  0,
                  exc::kHardFault,
                  scb::kPreciserr.mask() | scb::kBfarvalid.mask(),
                  scb::kForced.mask(),
                  "f13",
                  {},
                  0x6000'0000u},
        FaultCase{"FetchExternalRam",
                  14,
                  0,
                  exc::kHardFault,
                  scb::kIbuserr.mask(),
                  scb::kForced.mask(),
                  nullptr,
                  0x6000'0000u,
                  {}},
        FaultCase{"Bkpt", 8, 0, exc::kHardFault, 0, scb::kDebugevt.mask(), "f8", {}, {}},
        // The interrupt's frame is pushed before its vector is read; HardFault is taken on that frame.
        FaultCase{"VectorReadFails", 11, 0, exc::kHardFault, 0, scb::kVecttbl.mask(), "f11_next", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused loads leave their registers: in a gap of a page with blocks (the block's callback stops
// the run, and the engine abandons the instruction as the chip does on a precise bus fault) and on
// a reserved page of the private peripheral bus, with the message of any reserved address.
struct RefusedLoad {
    const char* name;
    std::uint32_t kind;
    // Expected both in BFAR and in the stacked r2, the base register of the load.
    std::uint32_t address;
    const char* insn;
    // Must occur somewhere in the collected diagnostics.
    const char* says;
};

class RefusedLoads : public ::testing::TestWithParam<RefusedLoad> {};

TEST_P(RefusedLoads, LeaveTheirRegistersAsTheyWere) {
    const RefusedLoad& c = GetParam();
    Machine m;
    load(m, "faults");
    set_word(m, "kind", c.kind);
    ASSERT_EQ(m.run_for(100_us).reason, RunStop::TimeReached);
    EXPECT_EQ(word(m, "handled_by"), exc::kHardFault);
    EXPECT_EQ(reg(m, "SCB", "CFSR"), scb::kPreciserr.mask() | scb::kBfarvalid.mask());
    EXPECT_EQ(reg(m, "SCB", "BFAR"), c.address);
    const std::uint32_t sp = m.read_reg(DebugTarget::Reg::MSP);
    EXPECT_EQ(m.read_u32(sp + 4), 0x5A5A'5A5Au) << "r1: the load did not happen";
    EXPECT_EQ(m.read_u32(sp + 8), c.address) << "r2: no writeback";
    EXPECT_EQ(m.read_u32(sp + 24), sym(m, c.insn));
    std::string said;
    for (const Diagnostic& d : m.diagnostics().entries()) said += d.message + "\n";
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
}

// 0xE000E020 shares its page with working blocks, while 0xE0005000 lies in a page that has none.
// The two give different messages but must leave the same core state.
INSTANTIATE_TEST_SUITE_P(Faults, RefusedLoads,
                         ::testing::Values(RefusedLoad{"GapOfAPageWithBlocks", 15, 0xE000'E020u, "f15_insn",
                                                       "read of 0xe000e020: no block of the chip answers"},
                                           RefusedLoad{
                                               "ReservedPage", 16, 0xE000'5000u, "f16_insn",
                                               "read of 0xe0005000, a reserved address where nothing of the chip is"}),
                         [](const auto& info) { return std::string(info.param.name); });

// After an invalid return the exception that returned is no longer active, and LR holds the value
// it branched to, for the fault handler to see.
TEST(InvalidReturn, DeactivatesTheReturningExceptionAndKeepsLrAsBranchedTo) {
    Machine m;
    load(m, "faults");
    set_word(m, "kind", 5);
    set_word(m, "enable_faults", kAllFaults);
    ASSERT_EQ(m.run_for(100_us).reason, RunStop::TimeReached);
    constexpr std::uint32_t kUsgFaultAct = 1u << 3, kPendSvAct = 1u << 10;
    EXPECT_EQ(reg(m, "SCB", "SHCSR") & (kUsgFaultAct | kPendSvAct), kUsgFaultAct);
    EXPECT_EQ(m.read_reg(DebugTarget::Reg::LR), 0xFFFF'FFF5u);
    std::string said;
    for (const Diagnostic& d : m.diagnostics().entries()) said += d.message + "\n";
    EXPECT_NE(said.find("UsageFault taken for the instruction at"), std::string::npos) << said;
    EXPECT_NE(said.find("invalid exception return 0xfffffff5"), std::string::npos) << said;
}

// Kind 3 is the undefined instruction, which escalates to HardFault; the second variable makes
// that handler fault as well. Nothing is left to escalate to, so the core locks up.
TEST(Lockup, FaultInsideHardFaultStopsTheRun) {
    Machine m;
    load(m, "faults");
    set_word(m, "kind", 3);
    set_word(m, "fault_in_hardfault", 1);
    const RunResult r = m.run_for(1_ms);
    ASSERT_EQ(r.reason, RunStop::Lockup);
    EXPECT_TRUE(m.locked_up());
    // The address reported is that of the fault inside the handler, not of the first one.
    EXPECT_EQ(r.pc, sym(m, "second_fault"));
    EXPECT_NE(r.message.find("lockup"), std::string::npos) << r.message;
    EXPECT_LT(r.time, 1_ms);
    // The core stays locked: a further run returns at once, until reset.
    EXPECT_EQ(m.run_for(1_ms).reason, RunStop::Lockup);
    // A reset alone ends the lockup; the image need not be loaded again.
    m.reset();
    EXPECT_FALSE(m.locked_up());
}

}  // namespace
}  // namespace lumidrift::sim::test
