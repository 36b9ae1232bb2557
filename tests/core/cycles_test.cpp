// The core's cycles as the firmware measures them with DWT CYCCNT, against the timing table: each
// instruction class at zero wait states, a divide and long multiply table over operand sizes,
// exception entry, return and tail-chain measured by the handler, and loops from flash at each
// LATENCY with and without the prefetch buffer.
#include <array>

#include "test_support.hpp"
#include "thumb/timing.hpp"

namespace lumidrift::sim::test {
namespace {

using thumb::timing::Cycles;
using thumb::timing::divide_cycles;
using thumb::timing::long_multiply_cycles;

constexpr std::uint32_t kCases = 25;
constexpr std::uint32_t kTaken = Cycles::kBranch + Cycles::kRefill;
constexpr Picoseconds kMaxRun = 5 * kPsPerMs;  // the image finishes in well under it

struct Operands {
    std::uint32_t n, m;
};
// Pairs 0-2: UDIV dividend, divisor; 3: SDIV; 4: UMULL Rn, Rm; 5: UMLAL Rn, Rm.
using OperandSet = std::array<Operands, 6>;

std::array<std::uint32_t, kCases> measure(const OperandSet& ops, unsigned latency = 0, bool prefetch = true,
                                          std::uint32_t loop_count = 16) {
    Machine m;
    load(m, "cycles");
    m.set_flash_access(latency, prefetch);
    for (std::size_t k = 0; k < ops.size(); ++k) {
        EXPECT_TRUE(m.write_u32(sym(m, "operands") + 8 * static_cast<std::uint32_t>(k), ops[k].n));
        EXPECT_TRUE(m.write_u32(sym(m, "operands") + 8 * static_cast<std::uint32_t>(k) + 4, ops[k].m));
    }
    set_word(m, "loop_count", loop_count);
    EXPECT_EQ(m.run_until_symbol("finished", kMaxRun).reason, RunStop::AddressReached);
    std::array<std::uint32_t, kCases> r{};
    for (std::uint32_t k = 0; k < kCases; ++k) r[k] = m.read_u32(sym(m, "results") + 4 * k).value_or(0xDEADBEEF);
    return r;
}

constexpr OperandSet kSmall = {
    {{7, 3}, {100, 200}, {0xFFFF'FFFFu, 1}, {static_cast<std::uint32_t>(-1000), 10}, {5, 0xFF}, {5, 0xFF}}};

TEST(Cycles, EachInstructionClassTakesTheTablesCount) {
    const auto r = measure(kSmall);
    struct Case {
        const char* what;
        std::uint32_t index, cycles;
    };
    const Case cases[] = {
        {"data processing", 1, Cycles::kDataProcessing},
        {"MUL", 2, Cycles::kMul},
        {"MLA", 3, Cycles::kMulAccumulate},
        {"a load", 4, Cycles::kLoadStore},
        {"a load pipelined after a load", 5, Cycles::kLoadStore + Cycles::kPipelined},
        {"a store", 6, Cycles::kLoadStore},
        {"PUSH and POP of three", 7, 2 * (Cycles::kMultipleBase + 3)},
        {"LDM of two", 8, Cycles::kMultipleBase + 2},
        {"CMP and a branch not taken", 9, Cycles::kDataProcessing + Cycles::kBranch},
        {"a branch to an aligned 32-bit instruction", 10, kTaken + Cycles::kDataProcessing},
        {"a branch to an unaligned 32-bit instruction", 11,
         kTaken + Cycles::kRefillUnalignedWide + Cycles::kDataProcessing},
        {"IT folded", 12, Cycles::kDataProcessing + 0 + Cycles::kDataProcessing},
        {"BL and BX LR", 19, kTaken + kTaken},
    };
    for (const Case& c : cases) EXPECT_EQ(r[c.index] - r[0], c.cycles) << c.what;
}

TEST(Cycles, DividesAndLongMultipliesTerminateEarlyByTheirOperands) {
    const OperandSet sets[] = {
        kSmall,
        {{{0xFFFF'FFFFu, 0xFFFF},
          {0, 5},
          {1u << 31, 1u << 30},
          {static_cast<std::uint32_t>(-7), 7},
          {1, 0xFFFF},
          {1, 0xFF'FFFF}}},
        {{{123'456'789, 10},
          {5, 0},
          {0x8000, 3},
          {0x7FFF'FFFF, static_cast<std::uint32_t>(-1)},
          {1, 0xFFFF'FFFFu},
          {1, 0xFFFF'FFFFu}}},
    };
    for (const OperandSet& ops : sets) {
        const auto r = measure(ops);
        const auto mag = [](std::uint32_t v) { return thumb::timing::magnitude(v, true); };
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_EQ(r[13 + k] - r[0], divide_cycles(ops[k].n, ops[k].m)) << ops[k].n << " / " << ops[k].m;
        EXPECT_EQ(r[16] - r[0], divide_cycles(mag(ops[3].n), mag(ops[3].m))) << "SDIV " << ops[3].n;
        EXPECT_EQ(r[17] - r[0], long_multiply_cycles(ops[4].m, false)) << "UMULL by " << ops[4].m;
        EXPECT_EQ(r[18] - r[0], long_multiply_cycles(ops[5].m, true)) << "UMLAL by " << ops[5].m;
    }
    // The table's ends: a full quotient takes the longest divide, a quotient of 0 the shortest.
    EXPECT_EQ(divide_cycles(0xFFFF'FFFFu, 1), Cycles::kDivMax);
    EXPECT_EQ(divide_cycles(3, 4), Cycles::kDivMin);
}

TEST(Cycles, ExceptionEntryReturnAndTailChainAsTheHandlerMeasuresThem) {
    const auto r = measure(kSmall);
    // Between the two reads: the SVC (or the handler's BX LR), the exception's own cycles, and the
    // load that reads CYCCNT on the other side (not pipelined: the pipeline starts anew).
    EXPECT_EQ(r[20], Cycles::kException + Cycles::kEntry + Cycles::kLoadStore) << "entry";
    EXPECT_EQ(r[21], Cycles::kBranch + Cycles::kReturn + Cycles::kLoadStore) << "return";
    EXPECT_EQ(r[22], Cycles::kBranch + Cycles::kTailChain + Cycles::kLoadStore) << "tail-chain";
}

// The loops' cycles per iteration, from the difference of two runs of 16 and 32 iterations.
TEST(Cycles, LoopsFromFlashWaitAsTheFlashInterfaceMakesThem) {
    constexpr std::uint32_t kShort = 16, kLong = 32;
    for (unsigned latency = 0; latency <= 2; ++latency)
        for (const bool prefetch : {true, false}) {
            const auto a = measure(kSmall, latency, prefetch, kShort), b = measure(kSmall, latency, prefetch, kLong);
            const std::uint32_t tight = (b[23] - a[23]) / (kLong - kShort);
            const std::uint32_t nops = (b[24] - a[24]) / (kLong - kShort);
            // A loop in one line: the branch back reads the line again with the wait states.
            EXPECT_EQ(tight, Cycles::kDataProcessing + kTaken + latency) << latency << " " << prefetch;
            // Eight NOPs and the same two over three lines: with the prefetch buffer the next line is
            // there before the NOPs are done with the last (a line's read, 1 + LATENCY, is shorter
            // than its four instructions); without it each new line waits.
            const std::uint32_t lines_waited = prefetch ? 0 : 2;
            EXPECT_EQ(nops, 9 * Cycles::kDataProcessing + kTaken + latency + lines_waited * latency)
                << latency << " " << prefetch;
        }
}

}  // namespace
}  // namespace lumidrift::sim::test
