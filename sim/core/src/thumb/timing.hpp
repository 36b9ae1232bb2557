#pragma once
#include <bit>
#include <cstdint>

#include "decode.hpp"

// The core's cycle timing: every number the timing model uses, with where it comes from. "TRM" is
// the Cortex-M3 Technical Reference Manual's instruction timing table (chapter 18), "RM0008" the
// STM32F10x reference manual's embedded flash chapter. Where the TRM gives a range without a rule,
// the rule below is ours, chosen within the range, and says why.
namespace lumidrift::sim::thumb::timing {

// How time is counted: as the chip does (the default), or one cycle per instruction (the
// simulator's earlier model, kept for comparison and for outputs recorded with it).
enum class Mode : std::uint8_t { Chip, Simple };

// --- the table ---------------------------------------------------------------------------------
struct Cycles {
    // TRM: ADD, MOV, logical, shifts, compares, bit fields, extends, MOVW/MOVT, ADR, CLZ, REV...
    static constexpr std::uint8_t kDataProcessing = 1;
    // TRM: MUL 1, MLA/MLS 2.
    static constexpr std::uint8_t kMul = 1, kMulAccumulate = 2;
    // TRM: UMULL/SMULL 3-5, UMLAL/SMLAL 4-7, "early termination depending on the operands". Ours:
    // one cycle more for each byte the multiplier Rm holds past its lowest (its magnitude for the
    // signed forms), since the multiplier array retires the multiplier eight bits a cycle.
    static constexpr std::uint8_t kLongMulMin = 3, kLongMulMax = 5;
    static constexpr std::uint8_t kLongMlaMin = 4, kLongMlaMax = 7;
    // TRM: SDIV/UDIV 2-12, early termination by the operands' magnitudes. Ours: 2 when the quotient
    // is 0 (divisor larger than dividend, or zero), else 3 plus one cycle for every 32/9 quotient
    // bits, so a one-bit quotient takes 4 and a full 32-bit one the TRM's 12.
    static constexpr std::uint8_t kDivMin = 2, kDivMax = 12;
    static constexpr unsigned kDivBase = 3, kDivSteps = 9, kQuotientBits = 32;
    // TRM: LDR/STR (single) 2; a load or store right after a single load pipelines, 1.
    static constexpr std::uint8_t kLoadStore = 2, kPipelined = 1;
    // TRM: LDM/STM, PUSH/POP, LDRD/STRD 1+N (N registers moved).
    static constexpr std::uint8_t kMultipleBase = 1;
    // TRM: LDREX/STREX 2, CLREX 1.
    static constexpr std::uint8_t kExclusive = 2;
    // TRM: B, BL, BX, BLX, CBZ taken 1+P, not taken 1; TBB/TBH 2+P; a load to PC +P.
    static constexpr std::uint8_t kBranch = 1, kTableBranch = 2;
    // TRM: P, the pipeline refill, 1-3 "depending on the alignment and width of the target
    // instruction". Ours: 1, plus 1 when the target is a 32-bit instruction that starts in the
    // upper half of a word (two fetches before it can issue); the third cycle of the range is the
    // flash's, counted by the fetch stream model below.
    static constexpr std::uint8_t kRefill = 1, kRefillUnalignedWide = 1;
    // TRM: IT 1, folded onto the 16-bit instruction before it, 0.
    static constexpr std::uint8_t kIt = 1;
    // TRM: MSR 2, MRS 2, CPS 1, ISB/DSB/DMB 1+B (B: the barrier's wait; nothing is pending to wait for on our bus, so
    // 0), NOP 1, WFI/WFE 1 (then sleep).
    static constexpr std::uint8_t kMsrMrs = 2, kCps = 1, kBarrier = 1, kHint = 1;
    // TRM: SVC, BKPT, UDF: 1 before the exception they raise.
    static constexpr std::uint8_t kException = 1;
    // TRM (exception model): entry 12 cycles from the last instruction to the handler's first,
    // tail-chaining 6. Return: the TRM gives none as a single figure; ours 10: the eight-word unstack
    // (one word a cycle after the first access) and the refill of the return address.
    static constexpr std::uint8_t kEntry = 12, kTailChain = 6, kReturn = 10;
};

// RM0008 (embedded flash, read interface): instruction fetches read 64-bit lines with
// FLASH_ACR.LATENCY wait states (0 up to 24 MHz, 1 up to 48, 2 up to 72); the prefetch buffer
// (PRFTBE, on after reset) holds two lines and reads the next line while the current one runs, so
// sequential code waits only when it runs a line faster than a line is read. Data reads from flash
// (literal pools, tables) wait LATENCY cycles. SRAM reads at zero wait states. HLFCYA (half-cycle
// access) only changes the array's read timing within the cycle at LATENCY 0 and costs no cycle.
struct Flash {
    static constexpr unsigned kLineShift = 3;               // 64-bit lines
    static constexpr unsigned kLineRead = 1;                // the line's read cycle, before the wait states
    static constexpr std::uint32_t kCodeEnd = 0x2000'0000;  // flash, its alias and system memory below
};

// The AHB-to-APB bridges: an access to a peripheral on APB1 or APB2 waits for the bridge, ours
// one PCLK cycle (counted in HCLK cycles: the bus's prescaler), since RM0008 gives no figure.
struct Bridge {
    static constexpr std::uint32_t kApb1Base = 0x4000'0000, kApb2Base = 0x4001'0000, kAhbBase = 0x4001'8000;
};

// --- rules the executor applies ------------------------------------------------------------------

// Flags kept with a decoded instruction (Insn::timing): the low bits say what the instruction
// saves after the one before it, the high bits what it offers to the one after it.
enum Flag : std::uint8_t {
    kPipelinesAfterLoad = 1,  // a single load or store: one cycle less right after a single load
    kFoldsOnto16 = 2,         // IT: no cycle of its own right after a 16-bit instruction
    kSavesMask = 3,
    kIsSingleLoad = kPipelinesAfterLoad << 4,
    kIs16Bit = kFoldsOnto16 << 4,
    kOfferShift = 4,
};

// The cycles of `i` that its operation and operands fixed at decode time give (a taken branch's
// refill, a divide's and a long multiply's early termination and wait states come on top).
std::uint8_t base_cycles(const Insn& i);
std::uint8_t flags(const Insn& i);

// The significant bits of a magnitude.
constexpr unsigned significant_bits(std::uint32_t v) { return 32u - static_cast<unsigned>(std::countl_zero(v)); }
constexpr std::uint32_t magnitude(std::uint32_t v, bool is_signed) { return is_signed && (v >> 31) ? ~v + 1u : v; }

// SDIV/UDIV on magnitudes `n` / `m`.
constexpr unsigned divide_cycles(std::uint32_t n, std::uint32_t m) {
    if (m == 0 || m > n) return Cycles::kDivMin;
    const unsigned quotient_bits = significant_bits(n) - significant_bits(m) + 1;
    return Cycles::kDivBase + (quotient_bits * Cycles::kDivSteps + Cycles::kQuotientBits - 1) / Cycles::kQuotientBits;
}
static_assert(divide_cycles(0xFFFF'FFFFu, 1) == Cycles::kDivMax && divide_cycles(1, 2) == Cycles::kDivMin);

// UMULL/SMULL (`accumulate`: UMLAL/SMLAL) with multiplier magnitude `m`.
constexpr unsigned long_multiply_cycles(std::uint32_t m, bool accumulate) {
    const unsigned extra_bytes = significant_bits(m) > 8 ? (significant_bits(m) - 1) / 8 : 0;
    const unsigned lo = accumulate ? Cycles::kLongMlaMin : Cycles::kLongMulMin;
    const unsigned hi = accumulate ? Cycles::kLongMlaMax : Cycles::kLongMulMax;
    return lo + extra_bytes > hi ? hi : lo + extra_bytes;
}
static_assert(long_multiply_cycles(0xFF, false) == 3 && long_multiply_cycles(0xFFFF'FFFFu, false) == 5);
static_assert(long_multiply_cycles(0xFF, true) == 4 && long_multiply_cycles(0xFFFF'FFFFu, true) == 7);

}  // namespace lumidrift::sim::thumb::timing
