#include <array>
#include <vector>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// SRAM stores go straight to SRAM or, while the write log takes RAM stores, through the bus; both
// must give what the architecture says.
class Stores : public ::testing::TestWithParam<bool> {
protected:
    MachineOptions options() const {
        MachineOptions o;
        o.log_ram_writes = true;
        return o;
    }
    void choose_path(Machine& m) const {
        if (!GetParam()) m.enable_bus_write_log(true);
    }
};

TEST_P(Stores, EveryKindLandsAsWritten) {
    Machine m(options());
    choose_path(m);
    load(m, "stores");
    const RunResult r = m.run_for(100_us);
    ASSERT_EQ(r.reason, RunStop::TimeReached) << r.message;
    ASSERT_EQ(word(m, "done"), 1u);
    const std::uint32_t out = sym(m, "out");
    const std::array<std::uint32_t, 10> expected = {
        0x1122'3344,  // STR
        0x7788'0088,  // STRB at +4, STRH at +6
        0x1122'3344,  // STRD
        0x5566'7788,
        0x1122'3344,  // STMIA
        0x5566'7788,
        0x5566'7788,  // PUSH, then POP: the word came back from the stack
        0x1122'3344,  // STREX
        0x7788'0088,  // STREXB at +32, STREXH at +34
        0,            // STREX after CLREX stores nothing
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(m.read_u32(out + 4 * i), expected[i]) << "word " << i;
    const std::uint32_t status = sym(m, "status");
    EXPECT_EQ(m.read_u32(status), 0u);
    EXPECT_EQ(m.read_u32(status + 4), 0u);
    EXPECT_EQ(m.read_u32(status + 8), 0u);
    EXPECT_EQ(m.read_u32(status + 12), 1u) << "the cleared monitor fails the STREX";
    // Code in SRAM sees the store that changed it.
    EXPECT_EQ(m.read_u32(sym(m, "ram_calls")), 1u);
    EXPECT_EQ(m.read_u32(sym(m, "ram_calls") + 4), 2u);
}

// ClearExclusiveLocal on exception entry and on exception return: a STREX across either fails
// and stores nothing, wherever the LDREX was.
TEST_P(Stores, ExceptionEntryAndReturnClearTheExclusiveMonitor) {
    Machine m(options());
    choose_path(m);
    load(m, "exclusive");
    const RunResult r = m.run_for(100_us);
    ASSERT_EQ(r.reason, RunStop::TimeReached) << r.message;
    ASSERT_EQ(word(m, "done"), 1u);
    const std::uint32_t status = sym(m, "status"), out = sym(m, "out");
    EXPECT_EQ(m.read_u32(status), 1u) << "the handler's STREX after entry";
    EXPECT_EQ(m.read_u32(out), 0u);
    EXPECT_EQ(m.read_u32(status + 4), 1u) << "the thread's STREX after the handler's LDREX and return";
    EXPECT_EQ(m.read_u32(out + 4), 0u);
    EXPECT_EQ(m.read_u32(status + 8), 0u) << "LDREX and STREX with no exception between";
    EXPECT_EQ(m.read_u32(out + 8), 0x1122'3344u);
    EXPECT_TRUE(m.diagnostics().entries().empty());
    // The page the monitor is cleared from is the simulator's own: code that jumps there faults as
    // on any empty address.
    m.write_reg(DebugTarget::Reg::PC, 0x6000'0001u);
    const RunResult stray = m.run_for(10_us);
    ASSERT_EQ(stray.reason, RunStop::TimeReached) << stray.message;
    EXPECT_EQ(m.exception_count(exc::kHardFault), 1u);
    EXPECT_EQ(reg(m, "SCB", "CFSR") & scb::kIbuserr.mask(), scb::kIbuserr.mask());
}

TEST_P(Stores, WatchpointStopsAfterTheStore) {
    Machine m(options());
    choose_path(m);
    load(m, "stores");
    const std::uint32_t target = sym(m, "out") + 28;
    ASSERT_TRUE(m.add_watchpoint(target, 4, DebugTarget::WatchKind::Write));
    const RunResult r = m.run_for(100_us);
    ASSERT_EQ(r.reason, RunStop::Watchpoint) << r.message;
    EXPECT_EQ(r.address, target);
    EXPECT_EQ(m.read_u32(target), 0x1122'3344u);
    // Going on does not store again (the image stores there once): the run carries on to its end.
    const RunResult next = m.run_for(100_us);
    EXPECT_EQ(next.reason, RunStop::TimeReached) << "stopped again at " << std::hex << next.pc;
    EXPECT_EQ(word(m, "done"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Path, Stores, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Direct" : "Bus"); });

}  // namespace
}  // namespace lumidrift::sim::test
