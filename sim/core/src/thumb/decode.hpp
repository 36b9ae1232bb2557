#pragma once
#include <cstdint>

#include "lumidrift/sim/core/thumb.hpp"  // is_wide

namespace lumidrift::sim::thumb {

// Every operation the executor has, each executed by the function of the same name.
// clang-format off
#define LUMIDRIFT_THUMB_OPS(X)                                                                    \
    X(Undefined) X(Unpredictable) X(NoCoprocessor)                                                \
    X(AND) X(BIC) X(ORR) X(ORN) X(EOR) X(ADD) X(ADC) X(SBC) X(SUB) X(RSB)                         \
    X(TST) X(TEQ) X(CMP) X(CMN) X(MOV) X(MVN) X(MUL) X(ShiftImm) X(ShiftReg)                      \
    X(ADDW) X(SUBW) X(ADR) X(MOVW) X(MOVT) X(SSAT) X(USAT) X(SBFX) X(UBFX) X(BFI) X(BFC)          \
    X(CLZ) X(RBIT) X(REV) X(REV16) X(REVSH) X(SXTB) X(SXTH) X(UXTB) X(UXTH)                       \
    X(MLA) X(MLS) X(SMULL) X(UMULL) X(SMLAL) X(UMLAL) X(SDIV) X(UDIV)                             \
    X(LDR) X(LDRLiteral) X(STR) X(LDM) X(LDMDB) X(STM) X(STMDB) X(PUSH) X(POP) X(LDRD) X(STRD)    \
    X(LDREX) X(STREX) X(CLREX) X(TBB) X(TBH) X(B) X(BCond) X(BL) X(BX) X(BLX) X(CBZ) X(IT)        \
    X(MRS) X(MSR) X(CPS) X(NOP) X(YIELD) X(WFE) X(WFI) X(SEV) X(Barrier) X(SVC) X(BKPT) X(UDF)
// clang-format on

enum class Op : std::uint8_t {
#define LUMIDRIFT_THUMB_OP_ENUM(name) name,
    LUMIDRIFT_THUMB_OPS(LUMIDRIFT_THUMB_OP_ENUM)
#undef LUMIDRIFT_THUMB_OP_ENUM
        Count
};
const char* op_name(Op op);

enum Shift : std::uint8_t { kLsl, kLsr, kAsr, kRor, kRrx };
// When an instruction sets the flags: never, always, or (most 16-bit ones) outside an IT block.
enum SetFlags : std::uint8_t { kNoFlags, kFlags, kFlagsOutsideIt };
inline constexpr std::uint8_t kNoCarry = 2;
// IT rules kept above the condition in Insn::cond: the instruction may not be inside an IT
// block, or only as its last instruction (UNPREDICTABLE otherwise).
inline constexpr std::uint8_t kItNotInBlock = 0x10, kItLastOnly = 0x20,
                              kCondMask = 0x0F;  // an immediate leaves C as it is

// One decoded instruction: the fields of the manual's decode pseudocode. Registers d, n, m and a
// (Ra, the second transfer register Rt2 or RdHi); `imm` the immediate, offset or register list.
// Packed into 16 bytes: the executor keeps one beside its handler for every halfword of flash,
// and a loop's instructions then fit the host's first-level cache.
struct Insn {
    Op op = Op::Undefined;
    std::uint8_t d = 0, n = 0, m = 0, a = 0;
    std::uint8_t shift_n = 0;        // the shift applied to m (or to the immediate's rotation)
    std::uint8_t cond = 0xE;
    std::uint8_t access = 4;         // bytes a load or store moves
    std::uint8_t size : 3 = 2;       // bytes of the instruction
    std::uint8_t shift : 3 = kLsl;   // the shift's type
    std::uint8_t setflags : 2 = kNoFlags;
    std::uint8_t carry : 2 = kNoCarry;  // carry out of the modified immediate
    bool sign : 1 = false;              // the load extends the sign
    bool index : 1 = true, add : 1 = true, wback : 1 = false;
    bool reg_offset : 1 = false;  // the offset is m shifted left by shift_n, not imm
    bool unprivileged : 1 = false;
    bool may_branch : 1 = true;  // may write PC (the executor sets it when it keeps the instruction)
    std::uint32_t imm = 0;
};
static_assert(sizeof(Insn) == 16);

// Decodes the instruction that starts with `hw1` (`hw2` is its second halfword, if it has one).
// Encodings the architecture leaves UNPREDICTABLE decode to Op::Unpredictable, those it leaves
// UNDEFINED, or which belong to extensions the Cortex-M3 does not have, to Op::Undefined.
Insn decode(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace lumidrift::sim::thumb
