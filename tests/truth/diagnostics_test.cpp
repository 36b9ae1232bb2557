// The diagnostics stream and the blocks that answer for what the simulator does not model, without
// a CPU.
#include "lumidrift/sim/diagnostics.hpp"

#include <gtest/gtest.h>

#include "lumidrift/sim/core/core_debug_registers.hpp"
#include "lumidrift/sim/core/debug_blocks.hpp"
#include "lumidrift/sim/placeholder.hpp"

namespace lumidrift::sim::test {
namespace {

using Kind = Diagnostic::Kind;

struct NullIrq final : InterruptController {
    void set_irq_level(unsigned, bool) override {}
    void pulse_irq(unsigned) override {}
    void send_event() override {}
};

// Members are initialised in the order they are declared, so ctx has to stay last: it is built
// from the four above it.
struct Context {
    Scheduler sched;
    ClockTree clocks;
    NullIrq irq;
    Diagnostics diag;
    PeripheralContext ctx{sched, clocks, irq, diag};
};

TEST(Diagnostics, RepeatsAreCountedAndEachNewOneReachesTheListenersOnce) {
    Diagnostics d;
    std::vector<std::string> heard;
    const Subscription listening =
        d.add_listener([&](const Diagnostic& x) { heard.push_back(x.block + "/" + x.reg + "/" + x.message); });
    d.set_locator([](Diagnostic& x) {
        x.pc = 0x0800'0100;
        x.symbol = "main";
    });
    d.report({Kind::NotModelled, 10, "TIM2", "first write", "+0x000"});
    d.report({Kind::NotModelled, 20, "TIM2", "another value", "+0x000"});  // same register: a repeat
    d.report({Kind::NotModelled, 30, "TIM2", "first write", "+0x004"});
    d.report({Kind::FirmwareError, 40, "CPU", "no register"});
    d.report({Kind::FirmwareError, 50, "CPU", "no register"});  // same message, no register: a repeat
    d.report({Kind::FirmwareError, 60, "CPU", "other"});
    ASSERT_EQ(d.entries().size(), 4u);
    EXPECT_EQ(heard, (std::vector<std::string>{"TIM2/+0x000/first write", "TIM2/+0x004/first write", "CPU//no register",
                                               "CPU//other"}));
    EXPECT_EQ(d.entries()[0].count, 2u);
    EXPECT_EQ(d.entries()[0].time, 10u);
    EXPECT_EQ(d.entries()[0].last_time, 20u);
    EXPECT_EQ(d.entries()[2].count, 2u);
    EXPECT_EQ(d.entries()[1].symbol, "main");
    EXPECT_EQ(d.count(Kind::NotModelled), 2u);
    EXPECT_EQ(to_json(d.entries()[0]),
              "{\"kind\": \"not_modelled\", \"time_ns\": 0.010, \"block\": \"TIM2\", \"register\": \"+0x000\", "
              "\"pc\": \"0x08000100\", \"symbol\": \"main\", \"message\": \"first write\", \"count\": 2, "
              "\"last_time_ns\": 0.020}");
    const std::string text = summary(d);
    EXPECT_NE(text.find("4 diagnostics"), std::string::npos) << text;
    EXPECT_NE(text.find("not modelled TIM2 +0x000 at 0x08000100 (main): first write [2 times]"), std::string::npos)
        << text;
    d.clear();
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(summary(d), "");
    d.report({Kind::Info, 0, "ADC1", "again"});
    EXPECT_EQ(heard.size(), 5u) << "listeners stay over a clear";
}

TEST(Diagnostics, StrictRunsStopAtEverythingButInfo) {
    for (Kind k : {Kind::FirmwareError, Kind::NotModelled, Kind::FaultTaken, Kind::Lockup})
        EXPECT_TRUE(stops_strict_run(k)) << to_string(k);
    EXPECT_FALSE(stops_strict_run(Kind::Info));
}

TEST(PlaceholderBlock, ReadsZeroIgnoresWritesAndReportsEachWordOnce) {
    Context c;
    // One word, at offset 0x10, is given a fixed value; the rest of the block is unknown to the
    // simulator.
    PlaceholderBlock b({"SPI1", 0x4001'3000, 0x400, "SPI controller", {{"ID", 0x10, 0x1234'5678}}}, c.ctx);
    b.write(0x00, 0x44, 4);
    EXPECT_EQ(b.read(0x00, 4), 0u);
    // Reports go by the 32-bit word, so the write, the full read and this half-word read count as
    // three uses of +0x000.
    EXPECT_EQ(b.read(0x02, 2), 0u) << "a part of the same word";
    EXPECT_EQ(b.read(0x08, 1), 0u);
    EXPECT_EQ(b.read(0x10, 4), 0x1234'5678u) << "a documented fixed value";
    // The upper half of the fixed word, in little-endian order.
    EXPECT_EQ(b.read(0x12, 2), 0x1234u);
    ASSERT_EQ(c.diag.entries().size(), 2u) << "the fixed word is modelled";
    EXPECT_EQ(c.diag.entries()[0].reg, "+0x000");
    EXPECT_EQ(c.diag.entries()[0].count, 3u);
    EXPECT_EQ(c.diag.entries()[0].kind, Kind::NotModelled);
    EXPECT_NE(c.diag.entries()[0].message.find("SPI controller SPI1"), std::string::npos);
    EXPECT_EQ(c.diag.entries()[1].reg, "+0x008");
    // Writing a fixed word is an error of the firmware, not a gap in the model, and the value
    // stays.
    b.write(0x10, 1, 4);
    EXPECT_EQ(c.diag.entries().back().kind, Kind::FirmwareError) << "a read-only word written";
    EXPECT_EQ(b.read(0x10, 4), 0x1234'5678u);
}

struct DwtCase {
    const char* name;
    bool trcena;
    bool cyccntena;
    bool counts;
};

class DwtCounting : public ::testing::TestWithParam<DwtCase> {};

TEST_P(DwtCounting, CountsTheCoresCyclesOnlyWithBothEnables) {
    const DwtCase& p = GetParam();
    Context c;
    std::uint64_t cycles = 1000;
    Dwt dwt(c.ctx, [&] { return cycles; });
    CoreDebug debug(c.ctx, dwt);
    EXPECT_EQ(dwt.read(0x00, 4) >> 28, 4u) << "NUMCOMP";
    dwt.write(0x04, 50, 4);
    debug.write(0x0C, p.trcena ? core_debug::kTrcena.mask() : 0, 4);
    dwt.write(0x00, p.cyccntena ? 1 : 0, 4);
    cycles += 123'456;
    EXPECT_EQ(dwt.read(0x04, 4), p.counts ? 50u + 123'456u : 50u);
    EXPECT_EQ(dwt.read_is_stable(0x04), !p.counts);
    // Stopping keeps the count; starting again goes on from it.
    debug.write(0x0C, 0, 4);
    cycles += 1000;
    const std::uint32_t held = dwt.read(0x04, 4);
    EXPECT_EQ(held, p.counts ? 50u + 123'456u : 50u);
    EXPECT_TRUE(c.diag.empty()) << c.diag.entries()[0].message;
}

INSTANTIATE_TEST_SUITE_P(Table, DwtCounting,
                         ::testing::Values(DwtCase{"Both", true, true, true}, DwtCase{"NoTrcena", false, true, false},
                                           DwtCase{"NoCyccntena", true, false, false},
                                           DwtCase{"Neither", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dwt, CounterWrapsAndUnmodelledPartsSayso) {
    Context c;
    std::uint64_t cycles = 0;
    Dwt dwt(c.ctx, [&] { return cycles; });
    CoreDebug debug(c.ctx, dwt);
    debug.write(0x0C, core_debug::kTrcena.mask(), 4);
    dwt.write(0x04, 0xFFFF'FFF0u, 4);
    dwt.write(0x00, 1, 4);
    cycles = 0x20;
    EXPECT_EQ(dwt.read(0x04, 4), 0x10u);
    EXPECT_TRUE(c.diag.empty());
    dwt.read(0x08, 4);                   // CPICNT
    dwt.write(0x00, 1 | (1u << 12), 4);  // PCSAMPLENA
    ASSERT_EQ(c.diag.entries().size(), 2u);
    EXPECT_EQ(c.diag.entries()[0].reg, "+0x008");
    EXPECT_EQ(c.diag.entries()[1].reg, "CTRL.PCSAMPLENA");
}

TEST(CoreDebug, NoDebuggerAttachedAndResetSeenOnce) {
    Context c;
    std::uint64_t cycles = 0;
    Dwt dwt(c.ctx, [&] { return cycles; });
    CoreDebug debug(c.ctx, dwt);
    // Bit 25 is sticky and the first read clears it, so the two reads differ although nothing
    // happened between them.
    EXPECT_EQ(debug.read(0x00, 4), (1u << 24) | (1u << 25)) << "S_RETIRE_ST, S_RESET_ST; C_DEBUGEN 0";
    EXPECT_EQ(debug.read(0x00, 4), 1u << 24) << "S_RESET_ST clears on read";
    // The upper half is the key that makes a write to this register count, so the request is
    // refused for what it asks and not for a missing key.
    debug.write(0x00, 0xA05F'0003u, 4);  // software cannot halt the core
    EXPECT_EQ(debug.read(0x00, 4) & 3u, 0u);
    EXPECT_TRUE(c.diag.empty());
}

TEST(SystemBlocks, FixedIdentityValues) {
    Context c;
    Dbgmcu dbgmcu(c.ctx);
    ScsControl scs(c.ctx);
    AbsentMpu mpu(c.ctx);
    EXPECT_EQ(dbgmcu.read(0x00, 4) & 0xFFFu, 0x410u) << "DEV_ID of the medium-density line";
    // The register holds the number of groups of 32 lines, less one: 1 stands for up to 64.
    EXPECT_EQ(scs.read(0x04, 4), 1u) << "ICTR: 33-64 interrupt lines";
    EXPECT_EQ(mpu.read(0x00, 4), 0u) << "MPU_TYPE: no MPU";
    EXPECT_TRUE(c.diag.empty());
    // Reading the identity values is silent, but enabling a unit the chip does not have is
    // reported, and the bit does not stick.
    mpu.write(0x04, 1, 4);  // MPU_CTRL.ENABLE
    ASSERT_EQ(c.diag.entries().size(), 1u);
    EXPECT_EQ(c.diag.entries()[0].kind, Kind::FirmwareError);
    EXPECT_EQ(mpu.read(0x04, 4), 0u);
}

TEST(Stir, PendsTheInterruptItNames) {
    Context c;
    ExceptionState state;
    Stir stir(c.ctx, state);
    stir.write(0x00, 29, 4);  // TIM3
    // Interrupt 29 is exception 45, since the first 16 exception numbers belong to the core.
    EXPECT_TRUE(state.pending(exc::irq(29)));
    // 200 is beyond the chip's interrupt lines, so it is reported as a firmware error.
    stir.write(0x00, 200, 4);
    ASSERT_EQ(c.diag.entries().size(), 1u);
    EXPECT_EQ(c.diag.entries()[0].kind, Kind::FirmwareError);
}

}  // namespace
}  // namespace lumidrift::sim::test
