#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "block_map.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// --- the block map, without a CPU ------------------------------------------------------------------

// Flash holding the given halfwords from its start.
std::vector<std::uint8_t> flash_with(std::initializer_list<std::uint16_t> code) {
    std::vector<std::uint8_t> f(kFlashSize, 0xFF);
    std::size_t i = 0;
    for (std::uint16_t h : code) {
        f[i++] = static_cast<std::uint8_t>(h);
        f[i++] = static_cast<std::uint8_t>(h >> 8);
    }
    return f;
}

constexpr std::uint32_t at(unsigned halfwords) { return kFlashBase + 2 * halfwords; }

TEST(BlockMap, WhatMustBeHookedIsLearntWhenItFirstRuns) {
    // movs r0,#1 | ite eq | moveq r1,#1 | movne r1,#2 | cpsie i | nop | ldr.w r2,[r3] (wide) | nop | wfi | sev
    const auto flash =
        flash_with({0x2001, 0xBF0C, 0x2101, 0x2102, 0xB662, 0xBF00, 0xF8D3, 0x2000, 0xBF00, 0xBF30, 0xBF40});
    BlockMap map(flash);
    for (unsigned h : {0u, 1u, 4u, 5u, 6u, 8u, 9u, 10u}) map.see(at(h));
    struct Row {
        unsigned halfword;
        bool hooked;
        const char* why;
    };
    const Row rows[] = {
        {0, false, "a plain instruction"},
        {1, false, "the IT itself always runs"},
        {2, true, "first of the IT block: no hook is called when its condition fails"},
        {3, true, "second of the IT block"},
        {4, true, "CPS may unmask a pending exception"},
        {5, true, "after a CPS: the exception is taken before it"},
        {6, false, "a load that touched nothing yet"},
        {9, true, "WFI"},
        {10, true, "SEV: the core sets the event register itself"},
    };
    for (const Row& r : rows) EXPECT_EQ(map.hooked(at(r.halfword)), r.hooked) << r.why;
    EXPECT_TRUE(map.flags(at(3)) & BlockMap::kSeen) << "an IT block counts as seen with its IT";

    map.mark_side(at(6), false);
    EXPECT_TRUE(map.side(at(6)));
    EXPECT_TRUE(map.hooked(at(6)));
    EXPECT_TRUE(map.hooked(at(8))) << "the instruction after a 32-bit one that touched a peripheral";
    EXPECT_EQ(map.next(at(6)), at(8));
}

TEST(BlockMap, OnlyWantedHooksAreInstalledAndTooManyRangesAreMerged) {
    std::vector<std::uint16_t> code(64, 0xBF00);  // nops
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    for (std::size_t i = 0; i < code.size(); ++i) {
        flash[2 * i] = 0x00;
        flash[2 * i + 1] = 0xBF;
    }
    BlockMap map(flash);
    for (unsigned h : {0u, 10u, 12u, 40u}) map.mark_side(at(h), false);
    EXPECT_TRUE(map.hook_ranges(16).empty()) << "code that did not run a block at a time adds no hook";
    map.want(at(0), 2 * 64);
    EXPECT_TRUE(map.changed());
    using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(map.hook_ranges(16), (Ranges{{at(0), at(2) - 1}, {at(10), at(14) - 1}, {at(40), at(42) - 1}}));
    EXPECT_EQ(map.hook_ranges(2), (Ranges{{at(0), at(14) - 1}, {at(40), at(42) - 1}})) << "the smallest gap closes";
    map.cover(map.hook_ranges(2));
    EXPECT_TRUE(map.covered(at(5))) << "inside a merged range";
    EXPECT_FALSE(map.covered(at(20)));
}

// --- settled code on the whole core ----------------------------------------------------------------

struct Outcome {
    Picoseconds now = 0;
    std::uint64_t cycles = 0;
    std::array<std::uint32_t, 16> regs{};
    std::array<std::uint32_t, 5> words{};  // ticks, sum, pended, irq_pc, fault_pc
    Machine::Statistics stats;
    std::size_t not_modelled = 0;

    bool operator==(const Outcome& o) const {
        return now == o.now && cycles == o.cycles && regs == o.regs && words == o.words;
    }
};

// The blocks image for 45 ms, as runs of `slice` each.
Outcome run_blocks(bool fast_blocks, Picoseconds slice) {
    MachineOptions o;
    o.fast_blocks = fast_blocks;
    Machine m(o);
    Outcome out;
    const LoadResult loaded = m.load_elf(image_path("blocks"));
    EXPECT_TRUE(loaded.ok) << loaded.error;
    if (!loaded.ok) return out;
    for (Picoseconds t = 0; t < 45_ms; t += slice) {
        const RunResult r = m.run_for(std::min(slice, 45_ms - t));
        EXPECT_EQ(r.reason, RunStop::TimeReached) << r.message;
    }
    out.now = m.now();
    out.cycles = m.cycles();
    for (unsigned n = 0; n < 16; ++n) out.regs[n] = m.reg(n);
    const char* names[] = {"ticks", "sum", "pended", "irq_pc", "fault_pc"};
    for (std::size_t i = 0; i < out.words.size(); ++i) out.words[i] = word(m, names[i]);
    out.stats = m.statistics();
    out.not_modelled = m.diagnostics().count(Diagnostic::Kind::NotModelled);
    return out;
}

// A load that starts touching a peripheral, a store that pends an interrupt in the middle of a
// block and a load that faults there, with SysTick anywhere in the loop and run limits anywhere:
// a block at a time gives what an instruction at a time gives, and says nothing it did not know.
TEST(Blocks, SettledCodeGivesWhatAnInstructionAtATimeGives) {
    const Outcome whole = run_blocks(false, 45_ms);
    ASSERT_EQ(whole.words[0], 40u) << "ticks until the fault (HardFault then holds off SysTick)";
    ASSERT_GT(whole.words[2], 0u) << "IRQ0 was pended";
    Machine m;
    load(m, "blocks");
    EXPECT_EQ(whole.words[3], sym(m, "after_pend")) << "IRQ0 returns to the instruction after the store";
    EXPECT_EQ(whole.words[4], sym(m, "faulting_load")) << "the fault's stacked PC";
    EXPECT_EQ(whole.stats.fast_blocks, 0u);

    // Runs end within an IT block a little late, as an instruction at a time has it: each slicing
    // is compared with the same slicing.
    for (Picoseconds slice : {45_ms, 1_ms, 37_us}) {
        const Outcome reference = run_blocks(false, slice);
        const Outcome fast = run_blocks(true, slice);
        EXPECT_TRUE(fast == reference) << "slices of " << slice << " ps: time " << fast.now << " vs " << reference.now
                                       << ", sum " << fast.words[1] << " vs " << reference.words[1] << ", pended "
                                       << fast.words[2] << " vs " << reference.words[2];
        EXPECT_GT(fast.stats.fast_blocks, 0u) << "the settled loop ran a block at a time";
        EXPECT_LT(fast.stats.hooked, reference.stats.hooked * 3 / 4) << "settled code ran without the code hook";
        EXPECT_EQ(fast.not_modelled, reference.not_modelled) << "each access was found exactly";
    }
}

// A scheduled event's callback ends the run under way before the next instruction (a stop asked for
// inside a data access goes on after the instruction: the watchpoint test in stores_test shows it).
TEST(Blocks, ACallbackEndsTheRunUnderWay) {
    Machine m;
    load(m, "tick_wait");
    m.scheduler().schedule_at(2_ms + 5 * kCycle8MHz, [&m] { m.request_stop(); });
    const RunResult r = m.run_for(10_ms);
    EXPECT_EQ(r.reason, RunStop::Predicate) << r.message;
    EXPECT_EQ(r.time, 2_ms + 5 * kCycle8MHz) << "before the instruction at the event's time";
    const RunResult rest = m.run_for(10_ms);
    EXPECT_EQ(rest.reason, RunStop::TimeReached) << "the request ends only the run it came in";
    m.request_stop();  // outside a run: nothing
    EXPECT_EQ(m.run_for(1_ms).reason, RunStop::TimeReached);
}

}  // namespace
}  // namespace lumidrift::sim::test
