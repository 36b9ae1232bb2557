// The debugger's history: snapshots sharing their unchanged pages, bounded by span and memory, and
// the board after going back and forward again, inputs from outside included, byte for byte.
#include "lumidrift/sim/debug/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lumidrift/sim/debug/board_debug_target.hpp"

namespace lumidrift::sim::debug {
namespace {

using Reg = DebugTarget::Reg;

SavedState state_of(std::size_t size, std::uint8_t fill) {
    SavedState s;
    s.bytes.assign(size, fill);
    return s;
}

TEST(History, SnapshotsShareUnchangedPagesAndGiveTheirBytesBack) {
    History h;
    SavedState a = state_of(40'000, 7);
    h.add({0, 0}, a, 0);
    SavedState b = a;
    b.bytes[12'345] = 8;  // one page differs
    h.add({1'000, 1}, b, 0);
    EXPECT_LT(h.bytes(), a.bytes.size() + 5'000) << "the second snapshot holds one page of its own";
    EXPECT_EQ(h.state_of(h.oldest()).bytes, a.bytes);
    EXPECT_EQ(h.state_of(h.newest()).bytes, b.bytes);
    EXPECT_EQ(&h.at_or_before(999), &h.oldest());
    EXPECT_EQ(&h.at_or_before(5'000), &h.newest());
}

TEST(History, SpanAndMemoryBoundWhatIsKept) {
    struct Case {
        Picoseconds span;
        std::size_t memory;
    };
    for (const Case c : {Case{50 * kPsPerMs, std::size_t{1} << 30}, Case{10 * kPsPerS, 200'000}}) {
        History h({.span = c.span, .memory = c.memory});
        for (std::uint64_t i = 0; i < 1'000; ++i)  // a snapshot each ms, every page its own
            h.add({i * 100, i * kPsPerMs}, state_of(10'000, static_cast<std::uint8_t>(i)), 0);
        SCOPED_TRACE(c.memory);
        EXPECT_LE(h.bytes(), c.memory);
        EXPECT_GE(h.snapshot_count(), 2u);
        const Picoseconds kept = h.newest().at.time - h.oldest().at.time;
        if (c.memory > 1'000'000) {
            EXPECT_GE(kept, c.span) << "the span is reachable from its oldest snapshot";
            EXPECT_LT(kept, c.span + 2 * kPsPerMs) << "nothing much older is kept";
        }
    }
}

// The core's registers and clocks, for the one part whose bytes also count how the run was cut
// into calls (the executor's slices, its idle fast path's share): those differ between a run
// and its re-execution.
struct CoreNow {
    std::vector<std::uint32_t> regs;
    Picoseconds time;
    std::uint64_t cycles, instructions;
    bool operator==(const CoreNow&) const = default;
};

class BoardHistory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(LUMIDRIFT_FIRMWARE_ELF))
            GTEST_SKIP() << "no firmware image at " << LUMIDRIFT_FIRMWARE_ELF << "; run make firmware";
        ASSERT_TRUE(board.load(LUMIDRIFT_FIRMWARE_ELF));
        target.emplace(board, HistoryOptions{.snapshot_instructions = 40'000, .snapshot_time = 2 * kPsPerMs});
    }
    void run_to(std::uint64_t n) {
        while (target->here().instructions < n) {
            const auto stop = target->run(n - target->here().instructions);
            ASSERT_TRUE(stop.reason == DebugTarget::StopReason::Budget || stop.reason == DebugTarget::StopReason::Step)
                << static_cast<int>(stop.reason);
        }
        ASSERT_EQ(target->here().instructions, n);
    }
    CoreNow core() {
        CoreNow c{{}, board.machine().now(), board.machine().cycles(), board.machine().instructions()};
        for (unsigned r = 0; r < static_cast<unsigned>(Reg::Count); ++r)
            c.regs.push_back(board.machine().read_reg(static_cast<Reg>(r)));
        return c;
    }
    // "" when `a` is `b` byte for byte in every part but the CPU's, and the core is `was`; else
    // what differs.
    std::string differences(const BoardState& a, const BoardState& b, const CoreNow& was) {
        if (a.parts != b.parts || a.bytes.size() != b.bytes.size()) return "the states hold other parts";
        for (std::size_t i = 0; i < a.parts.size(); ++i) {
            const std::size_t from = a.parts[i].second;
            const std::size_t to = i + 1 < a.parts.size() ? a.parts[i + 1].second : a.bytes.size();
            if (a.parts[i].first == "CPU") continue;
            if (!std::equal(a.bytes.begin() + from, a.bytes.begin() + to, b.bytes.begin() + from))
                return a.parts[i].first;
        }
        return core() == was ? "" : "CPU registers or clocks";
    }

    Board board;
    std::optional<BoardDebugTarget> target;
};

TEST_F(BoardHistory, BackAndForwardAgainGivesTheSameBoardInputsIncluded) {
    run_to(150'000);
    EXPECT_EQ(target->monitor("knob 3000").substr(0, 11), "knob = 3000");
    run_to(220'000);
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_TRUE(target->write_memory(0x2000'4f00, bytes));
    EXPECT_NE(target->monitor("button 2ms").find("B1 pressed"), std::string::npos);
    run_to(400'000);
    const BoardState live = board.save_state();
    const CoreNow core_now = core();

    ASSERT_TRUE(target->go_to(100'000));
    EXPECT_EQ(target->here().instructions, 100'000u);
    EXPECT_NE(board.knob_at(board.machine().now()), 3000) << "before the knob moved";
    EXPECT_EQ(target->reverse_step().reason, DebugTarget::StopReason::Step);
    EXPECT_EQ(target->here().instructions, 99'999u);
    run_to(400'000);
    EXPECT_EQ(differences(board.save_state(), live, core_now), "");

    // An input in the past starts another timeline: the old future is gone.
    ASSERT_TRUE(target->go_to(200'000));
    target->monitor("knob 100");
    run_to(400'000);
    EXPECT_EQ(board.knob_at(board.machine().now()), 100);
    EXPECT_FALSE(board.save_state().bytes == live.bytes);
}

TEST_F(BoardHistory, ReverseRunStopsAtTheLastBreakpointThenAtTheStart) {
    const auto map_value = board.machine().symbol("mapValue");
    ASSERT_TRUE(map_value);
    run_to(400'000);
    ASSERT_TRUE(target->add_breakpoint(*map_value));
    const auto back = target->reverse_run();
    EXPECT_EQ(back.reason, DebugTarget::StopReason::Breakpoint);
    EXPECT_EQ(target->read_reg(Reg::PC) & ~1u, *map_value);
    const std::uint64_t last_call = target->here().instructions;
    EXPECT_LT(last_call, 400'000u);
    // The call before: further back; then, without the breakpoint, the start of the history.
    EXPECT_EQ(target->reverse_run().reason, DebugTarget::StopReason::Breakpoint);
    EXPECT_LT(target->here().instructions, last_call);
    target->remove_breakpoint(*map_value);
    EXPECT_EQ(target->reverse_run().reason, DebugTarget::StopReason::HistoryStart);
    EXPECT_EQ(target->here().instructions, 0u);
    EXPECT_EQ(target->reverse_step().reason, DebugTarget::StopReason::HistoryStart);
}

}  // namespace
}  // namespace lumidrift::sim::debug
