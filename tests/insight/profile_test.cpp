// Cycle split, calls and stacks of a profile against runs whose path is known; the files read back
// by callgrind_annotate.
#include <regex>

#include "fixture.hpp"
#include "lumidrift/sim/insight/writers.hpp"

namespace lumidrift::sim::insight::test {
namespace {

// Long enough for the three SysTick exceptions that the first test insists on before it computes
// anything from them.
constexpr Picoseconds kPathRun = 10 * kPsPerMs;

struct FunctionCost {
    std::uint64_t cycles = 0, instructions = 0;
};

// Adds up the per-address counts by the function that holds the address. Addresses outside every
// function are gathered under "?", and a function that never ran has no entry at all, which the
// "never" check relies on.
std::map<std::string, FunctionCost> self_costs(const Recorder& r) {
    std::map<std::string, FunctionCost> out;
    for (const auto& [a, c] : r.executed()) {
        const int f = r.image().function_at(a);
        FunctionCost& cost = out[f >= 0 ? r.image().functions()[static_cast<std::size_t>(f)].name : "?"];
        cost.cycles += c.cycles;
        cost.instructions += c.executed;
    }
    return out;
}

// Reads the folded output back into a map. Each line is a stack, its frames joined by ';', then a
// blank and a cycle count, so parsing stops at the first line of another shape. A stack listed
// twice would keep its last count instead of the sum.
std::map<std::string, std::uint64_t> folded(const Recorder& r) {
    std::ostringstream out;
    write_folded(r, out);
    std::map<std::string, std::uint64_t> stacks;
    std::istringstream in(out.str());
    std::string stack;
    std::uint64_t cycles;
    while (in >> stack >> cycles) stacks[stack] = cycles;
    return stacks;
}

TEST(Profile, KnownPathGivesTheExactCycleSplit) {
    RecordedRun run("path");
    run.machine.run_for(kPathRun);
    run.recorder->detach();
    const Recorder& r = *run.recorder;
    const std::uint64_t ticks = run.machine.exception_count(exc::kSysTick);
    ASSERT_EQ(ticks, 3u);
    // One cycle per instruction; what the core spends on top is exception entry, billed to the handler.
    const std::uint64_t entry_cycles = run.machine.cycles() - run.machine.instructions();
    // work costs 3 cycles in each of 10 calls, 30 in all. The handler's 5 instructions over 3
    // ticks make 15, and its cycles are those 15 plus the entry cycles.
    constexpr std::uint64_t kWorkPerCall = 3, kCalls = 10, kHandlerLength = 5;

    EXPECT_EQ(r.total_cycles(), run.machine.cycles());
    EXPECT_EQ(r.total_instructions(), run.machine.instructions());
    const auto self = self_costs(r);
    EXPECT_EQ(self.at("work").cycles, kWorkPerCall * kCalls);
    EXPECT_EQ(self.at("SysTick_Handler").cycles, kHandlerLength * ticks + entry_cycles);
    EXPECT_EQ(self.at("SysTick_Handler").instructions, kHandlerLength * ticks);
    // Whatever is left belongs to Reset_Handler, so the three self costs must add up to the
    // machine's own count with nothing lost or billed twice.
    EXPECT_EQ(self.at("Reset_Handler").cycles,
              run.machine.cycles() - kWorkPerCall * kCalls - self.at("SysTick_Handler").cycles);
    EXPECT_EQ(self.count("never"), 0u);

    const auto calls = r.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].site, run.address_of(marks("path").at("call")));
    EXPECT_EQ(calls[0].callee, run.function("work"));
    EXPECT_EQ(calls[0].count, kCalls);
    // Equal to the self cost of work, so no exception entry or handler time may slip into the
    // call.
    EXPECT_EQ(calls[0].inclusive_cycles, kWorkPerCall * kCalls);

    // The handler interrupts Reset_Handler but is listed as a root, not as a frame below it.
    const std::map<std::string, std::uint64_t> stacks = {
        {"Reset_Handler", self.at("Reset_Handler").cycles},
        {"Reset_Handler;work", kWorkPerCall * kCalls},
        {"SysTick_Handler", self.at("SysTick_Handler").cycles},
    };
    EXPECT_EQ(folded(r), stacks);
}

TEST(Profile, IdleSkippedIterationsAreBilledToTheWaitingFunction) {
    // The two runs differ only in the fast_idle option. Skipping idle iterations may save host
    // time but must not change a single count.
    RecordedRun fast("path", true), plain("path", false);
    fast.machine.run_for(kPathRun);
    plain.machine.run_for(kPathRun);
    fast.recorder->detach();
    plain.recorder->detach();
    EXPECT_EQ(folded(*fast.recorder), folded(*plain.recorder));
    // The loop below walks the fast run's addresses only, so the sizes are compared as well to
    // catch an address that only the plain run recorded.
    EXPECT_EQ(fast.recorder->executed().size(), plain.recorder->executed().size());
    for (const auto& [a, c] : fast.recorder->executed()) EXPECT_EQ(plain.recorder->at(a).cycles, c.cycles) << a;
}

TEST(Profile, RecursionGivesOneEdgePerCallSiteAndNestedStacks) {
    // Depth 1 is the case without recursion: descend is entered once and never calls itself.
    const struct { std::uint32_t depth; } cases[] = {{1}, {4}, {30}};
    for (const auto& c : cases) {
        RecordedRun run("depth");
        // Set after loading, which would overwrite it, and before the first instruction runs.
        ASSERT_TRUE(run.machine.write_u32(*run.machine.symbol("depth"), c.depth));
        run.machine.run_for(kPsPerMs);
        run.recorder->detach();
        // The value is the number of edges to descend with that caller and count. An edge to
        // another function adds 0 but still creates its key, so it fails the comparison too. Depth
        // 4 must give {Reset_Handler, 1} and {descend, 3}, each once: the recursive call site is
        // one edge however deep it goes.
        std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> counts;  // (caller, count) per callee
        for (const CallEdge& e : run.recorder->calls())
            counts[{run.info.functions()[static_cast<std::size_t>(run.info.function_at(e.site))].name, e.count}] +=
                e.callee == run.function("descend");
        std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> expected = {{{"Reset_Handler", 1}, 1}};
        if (c.depth > 1) expected[{"descend", c.depth - 1}] = 1;
        EXPECT_EQ(counts, expected) << "depth " << c.depth;
        std::string deepest = "Reset_Handler";
        // Depth 4 gives Reset_Handler followed by four times ";descend".
        for (std::uint32_t i = 0; i < c.depth; ++i) deepest += ";descend";
        const auto stacks = folded(*run.recorder);
        // A string sorts after its own prefixes, so the last key is the longest chain of descend
        // frames. Its length shows that no deeper stack was recorded, which the lookup below would
        // not notice.
        EXPECT_EQ(stacks.rbegin()->first.size(), deepest.size()) << "depth " << c.depth;
        EXPECT_TRUE(stacks.count(deepest)) << "depth " << c.depth;
    }
}

// Cycles per root of the folded stacks after IRQ0's handler pends IRQ1 (the core's preempt image).
std::map<std::string, std::uint64_t> handler_roots(std::uint32_t prio_a, std::uint32_t prio_b, std::string& trail) {
    RecordedRun run("preempt");
    trail.clear();
    const auto trail_at = run.machine.symbol("trail"), trail_len = run.machine.symbol("trail_len");
    // The addresses are dereferenced further down, so a missing symbol has to end the helper here.
    // The cleared trail then fails the caller's assertion.
    if (!trail_at || !trail_len) {
        ADD_FAILURE() << "preempt.elf has no trail";
        return {};
    }
    for (const auto& [name, value] : {std::pair{"prio_a", prio_a}, {"prio_b", prio_b}, {"mode", 0u}}) {
        const auto at = run.machine.symbol(name);
        EXPECT_TRUE(at && run.machine.write_u32(*at, value)) << name;
    }
    run.machine.run_for(kPsPerMs);
    run.recorder->detach();
    // An unreadable length gives an empty trail and an unreadable byte a '?'; either one fails the
    // comparison in the test.
    for (std::uint32_t i = 0; i < run.machine.read_u32(*trail_len).value_or(0); ++i)
        trail += static_cast<char>(run.machine.read_u8(*trail_at + i).value_or('?'));
    std::map<std::string, std::uint64_t> roots;
    std::uint64_t total = 0;
    for (const auto& [stack, cycles] : folded(*run.recorder)) {
        // For a stack of one frame find returns npos, and substr then yields the whole string.
        const std::string root = stack.substr(0, stack.find(';'));
        EXPECT_FALSE(stack.find("IRQ0_Handler") != std::string::npos && stack.find("IRQ1_Handler") != std::string::npos)
            << "a handler inside another's stack: " << stack;
        roots[root] += cycles;
        total += cycles;
    }
    // Each cycle of the run has to appear under exactly one stack, handlers included.
    EXPECT_EQ(total, run.machine.cycles());
    return roots;
}

TEST(Profile, HandlersAreRootsOfTheirOwnWhetherTheyPreemptOrTailChain) {
    std::string nested_trail, chained_trail;
    // A lower number is the more urgent priority on this core, so 0x40 preempts 0x80. In "ABa" the
    // B of IRQ1 falls between the two letters of IRQ0; in "AaB" it comes after both.
    const auto nested = handler_roots(0x80, 0x40, nested_trail);    // IRQ1 more urgent: it preempts
    const auto chained = handler_roots(0x40, 0x80, chained_trail);  // IRQ1 waits for IRQ0's return
    ASSERT_EQ(nested_trail, "ABa");
    ASSERT_EQ(chained_trail, "AaB");
    // Both orders do the same work, so each handler must cost the same in both. If a preempting
    // handler were billed to the one it interrupts, IRQ0_Handler would cost more in the nested
    // run.
    for (const char* root : {"IRQ0_Handler", "IRQ1_Handler"}) {
        ASSERT_TRUE(nested.count(root) && chained.count(root)) << root;
        EXPECT_EQ(nested.at(root), chained.at(root)) << root << ": the other handler's cycles leaked into it";
    }
}

TEST(Profile, CallgrindAnnotateReadsTheProfile) {
    const lumidrift::test::TempDir tmp;
    RecordedRun run("path");
    run.machine.run_for(kPathRun);
    run.recorder->detach();
    const std::string path = tmp.file("callgrind.out");
    {
        std::ofstream f(path);
        write_callgrind(*run.recorder, f, "path.elf");
    }
    const Command c = run_command(std::string(CALLGRIND_ANNOTATE_PROGRAM) + " --threshold=100 --inclusive=no " + path);
    ASSERT_EQ(c.status, 0) << c.out;
    const auto self = self_costs(*run.recorder);
    const std::regex total(R"(([0-9,]+) \(100\.0%\) +([0-9,]+) \(100\.0%\) +PROGRAM TOTALS)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(c.out, m, total)) << c.out;
    auto number = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ','), s.end());
        return std::stoull(s);
    };
    EXPECT_EQ(number(m[1]), run.recorder->total_cycles());
    EXPECT_EQ(number(m[2]), run.recorder->total_instructions());
    for (const char* fn : {"work", "SysTick_Handler", "Reset_Handler"}) {
        const std::regex row("([0-9,]+) \\([ 0-9.]+%\\) +([0-9,]+) \\([ 0-9.]+%\\) +[^ \n]*:" + std::string(fn) +
                             "\\b");
        ASSERT_TRUE(std::regex_search(c.out, m, row)) << fn << "\n" << c.out;
        EXPECT_EQ(number(m[1]), self.at(fn).cycles) << fn;
        EXPECT_EQ(number(m[2]), self.at(fn).instructions) << fn;
    }
    const Command inclusive =
        run_command(std::string(CALLGRIND_ANNOTATE_PROGRAM) + " --threshold=100 --inclusive=yes " + path);
    ASSERT_EQ(inclusive.status, 0) << inclusive.out;
    const std::regex work_row(R"(([0-9,]+) \([ 0-9.]+%\) +[0-9,]+ \([ 0-9.]+%\) +[^ \n]*:work\b)");
    ASSERT_TRUE(std::regex_search(inclusive.out, m, work_row)) << inclusive.out;
    EXPECT_EQ(number(m[1]), self.at("work").cycles);
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
