#include "decode.hpp"

#include <bit>
#include <span>

namespace lumidrift::sim::thumb {

const char* op_name(Op op) {
    static constexpr const char* kNames[] = {
#define LUMIDRIFT_THUMB_OP_NAME(name) #name,
        LUMIDRIFT_THUMB_OPS(LUMIDRIFT_THUMB_OP_NAME)
#undef LUMIDRIFT_THUMB_OP_NAME
    };
    const auto i = static_cast<unsigned>(op);
    return i < static_cast<unsigned>(Op::Count) ? kNames[i] : "?";
}

namespace {

// Bits hi..lo of `v`.
constexpr std::uint32_t f(std::uint32_t v, unsigned hi, unsigned lo) {
    return (v >> lo) & ((1u << (hi - lo + 1)) - 1u);
}
constexpr std::uint8_t r(std::uint32_t v, unsigned lo) { return static_cast<std::uint8_t>(f(v, lo + 3, lo)); }
constexpr std::uint8_t r3(std::uint32_t v, unsigned lo) { return static_cast<std::uint8_t>(f(v, lo + 2, lo)); }
constexpr bool bad_reg(unsigned n) { return n == 13 || n == 15; }
// The special registers MRS and MSR name: xPSR views 0-3 and 5-7, MSP, PSP, the masks, CONTROL.
constexpr bool special_register(std::uint32_t sysm) {
    return sysm <= 3 || (sysm >= 5 && sysm <= 9) || (sysm >= 16 && sysm <= 20);
}
constexpr std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

void unpredictable(Insn& i) { i.op = Op::Unpredictable; }
void undefined(Insn& i) { i.op = Op::Undefined; }

// DecodeImmShift.
void imm_shift(Insn& i, unsigned type, unsigned imm5) {
    if (type == 3 && imm5 == 0) {
        i.shift = kRrx;
        i.shift_n = 1;
        return;
    }
    i.shift = static_cast<std::uint8_t>(type);
    i.shift_n = static_cast<std::uint8_t>((type == kLsr || type == kAsr) && imm5 == 0 ? 32 : imm5);
}

// ThumbExpandImm_C, with the carry out kept as kNoCarry where it is the carry in.
bool expand_imm(Insn& i, std::uint32_t imm12) {
    const std::uint32_t imm8 = imm12 & 0xFFu;
    if (f(imm12, 11, 10) == 0) {
        switch (f(imm12, 9, 8)) {
            case 0:
                i.imm = imm8;
                break;
            case 1:
                i.imm = imm8 << 16 | imm8;
                break;
            case 2:
                i.imm = imm8 << 24 | imm8 << 8;
                break;
            default:
                i.imm = imm8 * 0x0101'0101u;
                break;
        }
        i.carry = kNoCarry;
        return f(imm12, 9, 8) == 0 || imm8 != 0;
    }
    i.imm = std::rotr(0x80u | (imm12 & 0x7Fu), static_cast<int>(f(imm12, 11, 7)));
    i.carry = static_cast<std::uint8_t>(i.imm >> 31);
    return true;
}

std::uint32_t thumb_imm12(std::uint32_t b) { return f(b, 26, 26) << 11 | f(b, 14, 12) << 8 | f(b, 7, 0); }

struct Encoding {
    std::uint32_t mask, value;
    void (*decode)(Insn&, std::uint32_t bits);
};

// --- 16-bit encodings ------------------------------------------------------------------------------

constexpr Encoding kNarrow[] = {
    // Shift (immediate), add, subtract, move and compare.
    {0xF800, 0x0000,
     [](Insn& i, std::uint32_t b) {  // LSL (immediate); MOV (register) T2 with imm5 0
         i.op = Op::ShiftImm;
         i.d = r3(b, 0);
         i.m = r3(b, 3);
         imm_shift(i, kLsl, f(b, 10, 6));
         i.setflags = kFlagsOutsideIt;
         if (f(b, 10, 6) == 0) i.cond = kItNotInBlock | 0xE;  // MOVS: not inside an IT block
     }},
    {0xFC00, 0x1800,
     [](Insn& i, std::uint32_t b) {  // ADD, SUB (register)
         i.op = f(b, 9, 9) ? Op::SUB : Op::ADD;
         i.d = r3(b, 0);
         i.n = r3(b, 3);
         i.m = r3(b, 6);
         i.reg_offset = true;
         i.setflags = kFlagsOutsideIt;
     }},
    {0xFC00, 0x1C00,
     [](Insn& i, std::uint32_t b) {  // ADD, SUB (immediate) T1
         i.op = f(b, 9, 9) ? Op::SUB : Op::ADD;
         i.d = r3(b, 0);
         i.n = r3(b, 3);
         i.imm = f(b, 8, 6);
         i.setflags = kFlagsOutsideIt;
     }},
    {0xE000, 0x0000,
     [](Insn& i, std::uint32_t b) {  // LSR, ASR (immediate)
         i.op = Op::ShiftImm;
         i.d = r3(b, 0);
         i.m = r3(b, 3);
         imm_shift(i, f(b, 12, 11), f(b, 10, 6));
         i.setflags = kFlagsOutsideIt;
     }},
    {0xE000, 0x2000,
     [](Insn& i, std::uint32_t b) {  // MOV, CMP, ADD, SUB (8-bit immediate)
         static constexpr Op kOps[] = {Op::MOV, Op::CMP, Op::ADD, Op::SUB};
         i.op = kOps[f(b, 12, 11)];
         i.d = i.n = r3(b, 8);
         i.imm = f(b, 7, 0);
         i.setflags = i.op == Op::CMP ? kFlags : kFlagsOutsideIt;
     }},
    // Data processing on low registers.
    {0xFC00, 0x4000,
     [](Insn& i, std::uint32_t b) {
         const unsigned op = f(b, 9, 6);
         i.d = i.n = r3(b, 0);
         i.m = r3(b, 3);
         i.reg_offset = true;
         i.setflags = kFlagsOutsideIt;
         switch (op) {
             case 0x2:
             case 0x3:
             case 0x4:
             case 0x7: {  // LSL, LSR, ASR, ROR (register): Rdn shifted by Rm
                 static constexpr std::uint8_t kType[8] = {0, 0, kLsl, kLsr, kAsr, 0, 0, kRor};
                 i.op = Op::ShiftReg;
                 i.shift = kType[op];
                 return;
             }
             case 0x9:  // RSB #0
                 i.op = Op::RSB;
                 i.n = r3(b, 3);
                 i.reg_offset = false;
                 i.imm = 0;
                 return;
             case 0xD:  // MUL Rdm, Rn, Rdm
                 i.op = Op::MUL;
                 i.n = r3(b, 3);
                 i.m = r3(b, 0);
                 return;
             default: {
                 static constexpr Op kOps[16] = {Op::AND,       Op::EOR,       Op::Undefined, Op::Undefined,
                                                 Op::Undefined, Op::ADC,       Op::SBC,       Op::Undefined,
                                                 Op::TST,       Op::Undefined, Op::CMP,       Op::CMN,
                                                 Op::ORR,       Op::Undefined, Op::BIC,       Op::MVN};
                 i.op = kOps[op];
                 if (i.op == Op::TST || i.op == Op::CMP || i.op == Op::CMN) i.setflags = kFlags;
                 return;
             }
         }
     }},
    // Special data instructions and branch and exchange.
    {0xFF00, 0x4400,
     [](Insn& i, std::uint32_t b) {  // ADD (register) T2, high registers
         i.op = Op::ADD;
         i.d = i.n = static_cast<std::uint8_t>(f(b, 7, 7) << 3 | f(b, 2, 0));
         i.m = r(b, 3);
         i.reg_offset = true;
         if (i.d == 15 && i.m == 15) unpredictable(i);
         if (i.d == 15) i.cond = kItLastOnly | 0xE;  // last in an IT block at most
     }},
    {0xFF00, 0x4500,
     [](Insn& i, std::uint32_t b) {  // CMP (register) T2
         i.op = Op::CMP;
         i.n = static_cast<std::uint8_t>(f(b, 7, 7) << 3 | f(b, 2, 0));
         i.m = r(b, 3);
         i.reg_offset = true;
         i.setflags = kFlags;
         if ((i.n < 8 && i.m < 8) || i.n == 15 || i.m == 15) unpredictable(i);
     }},
    {0xFF00, 0x4600,
     [](Insn& i, std::uint32_t b) {  // MOV (register) T1
         i.op = Op::MOV;
         i.d = static_cast<std::uint8_t>(f(b, 7, 7) << 3 | f(b, 2, 0));
         i.m = r(b, 3);
         i.reg_offset = true;
         if (i.d == 15) i.cond = kItLastOnly | 0xE;
     }},
    {0xFF00, 0x4700,
     [](Insn& i, std::uint32_t b) {  // BX, BLX (register)
         i.op = f(b, 7, 7) ? Op::BLX : Op::BX;
         i.m = r(b, 3);
         i.cond = kItLastOnly | 0xE;
         if (f(b, 2, 0) != 0 || (i.op == Op::BLX && i.m == 15)) unpredictable(i);
     }},
    {0xF800, 0x4800,
     [](Insn& i, std::uint32_t b) {  // LDR (literal)
         i.op = Op::LDRLiteral;
         i.d = r3(b, 8);
         i.imm = f(b, 7, 0) * 4;
     }},
    // Load and store, register offset.
    {0xF000, 0x5000,
     [](Insn& i, std::uint32_t b) {
         static constexpr Op kOps[8] = {Op::STR, Op::STR, Op::STR, Op::LDR, Op::LDR, Op::LDR, Op::LDR, Op::LDR};
         static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
         const unsigned op = f(b, 11, 9);
         i.op = kOps[op];
         i.access = kSize[op];
         i.sign = op == 3 || op == 7;
         i.d = r3(b, 0);
         i.n = r3(b, 3);
         i.m = r3(b, 6);
         i.reg_offset = true;
     }},
    // Load and store, immediate offset.
    {0xE000, 0x6000,
     [](Insn& i, std::uint32_t b) {  // STR, LDR, STRB, LDRB (immediate)
         i.op = f(b, 11, 11) ? Op::LDR : Op::STR;
         i.access = f(b, 12, 12) ? 1 : 4;
         i.d = r3(b, 0);
         i.n = r3(b, 3);
         i.imm = f(b, 10, 6) * i.access;
     }},
    {0xF000, 0x8000,
     [](Insn& i, std::uint32_t b) {  // STRH, LDRH (immediate)
         i.op = f(b, 11, 11) ? Op::LDR : Op::STR;
         i.access = 2;
         i.d = r3(b, 0);
         i.n = r3(b, 3);
         i.imm = f(b, 10, 6) * 2;
     }},
    {0xF000, 0x9000,
     [](Insn& i, std::uint32_t b) {  // STR, LDR (SP-relative)
         i.op = f(b, 11, 11) ? Op::LDR : Op::STR;
         i.d = r3(b, 8);
         i.n = 13;
         i.imm = f(b, 7, 0) * 4;
     }},
    {0xF800, 0xA000,
     [](Insn& i, std::uint32_t b) {  // ADR
         i.op = Op::ADR;
         i.d = r3(b, 8);
         i.imm = f(b, 7, 0) * 4;
     }},
    {0xF800, 0xA800,
     [](Insn& i, std::uint32_t b) {  // ADD (SP plus immediate) T1
         i.op = Op::ADD;
         i.d = r3(b, 8);
         i.n = 13;
         i.imm = f(b, 7, 0) * 4;
     }},
    // Miscellaneous.
    {0xFF00, 0xB000,
     [](Insn& i, std::uint32_t b) {  // ADD, SUB (SP plus immediate) T2
         i.op = f(b, 7, 7) ? Op::SUB : Op::ADD;
         i.d = i.n = 13;
         i.imm = f(b, 6, 0) * 4;
     }},
    {0xF500, 0xB100,
     [](Insn& i, std::uint32_t b) {  // CBZ, CBNZ
         i.op = Op::CBZ;
         i.n = r3(b, 0);
         i.imm = f(b, 9, 9) << 6 | f(b, 7, 3) << 1;
         i.sign = f(b, 11, 11);  // CBNZ
         i.cond = kItNotInBlock | 0xE;
     }},
    {0xFF00, 0xB200,
     [](Insn& i, std::uint32_t b) {  // SXTH, SXTB, UXTH, UXTB
         static constexpr Op kOps[4] = {Op::SXTH, Op::SXTB, Op::UXTH, Op::UXTB};
         i.op = kOps[f(b, 7, 6)];
         i.d = r3(b, 0);
         i.m = r3(b, 3);
     }},
    {0xFE00, 0xB400,
     [](Insn& i, std::uint32_t b) {  // PUSH
         i.op = Op::PUSH;
         i.imm = f(b, 8, 8) << 14 | f(b, 7, 0);
         if (i.imm == 0) unpredictable(i);
     }},
    {0xFFE0, 0xB660,
     [](Insn& i, std::uint32_t b) {  // CPS
         i.op = Op::CPS;
         i.imm = f(b, 1, 0);   // I, F
         i.sign = f(b, 4, 4);  // im: disable
         i.cond = kItNotInBlock | 0xE;
         if (f(b, 3, 2) != 0 || i.imm == 0) unpredictable(i);
     }},
    {0xFF00, 0xBA00,
     [](Insn& i, std::uint32_t b) {  // REV, REV16, REVSH
         static constexpr Op kOps[4] = {Op::REV, Op::REV16, Op::Undefined, Op::REVSH};
         i.op = kOps[f(b, 7, 6)];
         i.d = r3(b, 0);
         i.m = r3(b, 3);
     }},
    {0xFE00, 0xBC00,
     [](Insn& i, std::uint32_t b) {  // POP
         i.op = Op::POP;
         i.imm = f(b, 8, 8) << 15 | f(b, 7, 0);
         if (i.imm == 0) unpredictable(i);
         if (f(b, 8, 8)) i.cond = kItLastOnly | 0xE;
     }},
    {0xFF00, 0xBE00,
     [](Insn& i, std::uint32_t b) {  // BKPT
         i.op = Op::BKPT;
         i.imm = f(b, 7, 0);
     }},
    {0xFF00, 0xBF00,
     [](Insn& i, std::uint32_t b) {  // IT, and the hints
         if (f(b, 3, 0) != 0) {
             i.op = Op::IT;
             i.imm = f(b, 7, 0);
             i.cond = kItNotInBlock | 0xE;
             const unsigned first = f(b, 7, 4);
             if (first == 0xF || (first == 0xE && std::popcount(f(b, 3, 0)) != 1)) unpredictable(i);
             return;
         }
         static constexpr Op kHints[5] = {Op::NOP, Op::YIELD, Op::WFE, Op::WFI, Op::SEV};
         i.op = f(b, 7, 4) < 5 ? kHints[f(b, 7, 4)] : Op::NOP;
     }},
    // Load and store multiple.
    {0xF800, 0xC000,
     [](Insn& i, std::uint32_t b) {  // STM (STMIA, STMEA)
         i.op = Op::STM;
         i.n = r3(b, 8);
         i.imm = f(b, 7, 0);
         i.wback = true;
         if (i.imm == 0) unpredictable(i);
         // The base in the list must be its lowest register (the value stored is the original).
         if ((i.imm >> i.n & 1u) && (i.imm & ((1u << i.n) - 1u))) unpredictable(i);
     }},
    {0xF800, 0xC800,
     [](Insn& i, std::uint32_t b) {  // LDM (LDMIA, LDMFD)
         i.op = Op::LDM;
         i.n = r3(b, 8);
         i.imm = f(b, 7, 0);
         i.wback = !(i.imm >> i.n & 1u);
         if (i.imm == 0) unpredictable(i);
     }},
    // Conditional branch, UDF and SVC.
    {0xFF00, 0xDE00,
     [](Insn& i, std::uint32_t b) {
         i.op = Op::UDF;
         i.imm = f(b, 7, 0);
     }},
    {0xFF00, 0xDF00,
     [](Insn& i, std::uint32_t b) {
         i.op = Op::SVC;
         i.imm = f(b, 7, 0);
     }},
    {0xF000, 0xD000,
     [](Insn& i, std::uint32_t b) {  // B T1
         i.op = Op::BCond;
         i.cond = static_cast<std::uint8_t>(kItNotInBlock | f(b, 11, 8));
         i.imm = sign_extend(f(b, 7, 0) << 1, 9);
     }},
    {0xF800, 0xE000,
     [](Insn& i, std::uint32_t b) {  // B T2
         i.op = Op::B;
         i.imm = sign_extend(f(b, 10, 0) << 1, 12);
         i.cond = kItLastOnly | 0xE;
     }},
};

// --- 32-bit encodings ------------------------------------------------------------------------------

// The data-processing operations of the shifted-register and modified-immediate forms, by op; the
// Rd == 15 with S forms are the compares and tests, the Rn == 15 forms the moves.
void data_processing(Insn& i, std::uint32_t b, bool reg) {
    const unsigned op = f(b, 24, 21);
    const bool s = f(b, 20, 20);
    i.n = r(b, 16);
    i.d = r(b, 8);
    i.setflags = s ? kFlags : kNoFlags;
    const bool compare = i.d == 15 && s;
    switch (op) {
        case 0x0:
            i.op = compare ? Op::TST : Op::AND;
            break;
        case 0x1:
            i.op = Op::BIC;
            break;
        case 0x2:
            i.op = i.n == 15 ? (reg ? Op::ShiftImm : Op::MOV) : Op::ORR;
            break;
        case 0x3:
            i.op = i.n == 15 ? Op::MVN : Op::ORN;
            break;
        case 0x4:
            i.op = compare ? Op::TEQ : Op::EOR;
            break;
        case 0x8:
            i.op = compare ? Op::CMN : Op::ADD;
            break;
        case 0xA:
            i.op = Op::ADC;
            break;
        case 0xB:
            i.op = Op::SBC;
            break;
        case 0xD:
            i.op = compare ? Op::CMP : Op::SUB;
            break;
        case 0xE:
            i.op = Op::RSB;
            break;
        default:
            undefined(i);
            return;
    }
    const bool no_d = i.op == Op::TST || i.op == Op::TEQ || i.op == Op::CMN || i.op == Op::CMP;
    const bool no_n = i.op == Op::MOV || i.op == Op::MVN || i.op == Op::ShiftImm;
    const bool sp_arith = i.n == 13 && (i.op == Op::ADD || i.op == Op::SUB || i.op == Op::CMP || i.op == Op::CMN);
    if (!no_d && (i.d == 15 || (i.d == 13 && !sp_arith))) unpredictable(i);
    if (!no_n && i.n == 15) unpredictable(i);
    if (!no_n && i.n == 13 && !sp_arith) unpredictable(i);
    if (i.d == 13 && sp_arith && reg && !(i.shift == kLsl && i.shift_n <= 3)) unpredictable(i);
    if (reg) {
        i.m = r(b, 0);
        i.reg_offset = true;
        if (bad_reg(i.m)) unpredictable(i);
    }
    if (no_d && i.n == 13 && i.op != Op::CMP && i.op != Op::CMN) unpredictable(i);
    // MOV.W (register) without flags may move to or from SP, not both.
    if (i.op == Op::ShiftImm && i.shift == kLsl && i.shift_n == 0 && !i.setflags && i.d != 15 && i.m != 15 &&
        !(i.d == 13 && i.m == 13))
        i.op = Op::MOV;
}

void load_store_single(Insn& i, std::uint32_t b) {
    const bool load = f(b, 20, 20);
    const unsigned size_bits = f(b, 22, 21);  // 00 byte, 01 halfword, 10 word
    i.op = load ? Op::LDR : Op::STR;
    i.access = static_cast<std::uint8_t>(1u << size_bits);
    i.sign = f(b, 24, 24);
    i.n = r(b, 16);
    i.d = r(b, 12);
    if (size_bits == 3 || (i.sign && (!load || size_bits == 2))) return undefined(i);
    if (i.n == 15) {
        if (!load) return undefined(i);
        i.op = Op::LDRLiteral;
        i.add = f(b, 23, 23);
        i.imm = f(b, 11, 0);
    } else if (f(b, 23, 23)) {
        i.imm = f(b, 11, 0);
    } else if (f(b, 11, 6) == 0) {
        i.m = r(b, 0);
        i.reg_offset = true;
        i.shift_n = static_cast<std::uint8_t>(f(b, 5, 4));
        if (bad_reg(i.m)) unpredictable(i);
    } else if (f(b, 11, 8) == 0xE) {
        i.imm = f(b, 7, 0);
        i.unprivileged = true;
    } else if (f(b, 11, 11)) {
        i.index = f(b, 10, 10);
        i.add = f(b, 9, 9);
        i.wback = f(b, 8, 8);
        i.imm = f(b, 7, 0);
        if (!i.index && !i.wback) return undefined(i);
        if (i.wback && i.n == i.d) unpredictable(i);
    } else {
        return undefined(i);
    }
    if (load && i.d == 15) {
        // Preload hints (byte, halfword): the literal, imm12, register and negative imm8 forms;
        // the other forms to PC are UNPREDICTABLE. LDR to PC branches.
        if (i.access != 4) {
            const bool hint = i.op == Op::LDRLiteral || f(b, 23, 23) || i.reg_offset ||
                              (i.index && !i.add && !i.wback && !i.unprivileged);
            i.op = hint ? Op::NOP : Op::Unpredictable;
            return;
        }
        if (i.unprivileged) return unpredictable(i);
        i.cond = kItLastOnly | 0xE;
        return;
    }
    if (!load && i.d == 15) unpredictable(i);
    if (i.d == 13 && (i.access != 4 || i.unprivileged)) unpredictable(i);
    if (i.wback && i.d == 13 && i.access != 4) unpredictable(i);
}

void multiple(Insn& i, std::uint32_t b) {
    const bool load = f(b, 20, 20), db = f(b, 24, 23) == 2;
    i.n = r(b, 16);
    i.wback = f(b, 21, 21);
    i.imm = f(b, 15, 0);
    i.op = load ? (db ? Op::LDMDB : Op::LDM) : (db ? Op::STMDB : Op::STM);
    const unsigned count = static_cast<unsigned>(std::popcount(i.imm));
    if (i.n == 15 || count < 2 || (i.imm >> 13 & 1u)) return unpredictable(i);
    if (load) {
        if ((i.imm >> 15 & 1u) && (i.imm >> 14 & 1u)) return unpredictable(i);
        if (i.wback && (i.imm >> i.n & 1u)) return unpredictable(i);
        if (i.imm >> 15 & 1u) i.cond = kItLastOnly | 0xE;
    } else {
        if (i.imm >> 15 & 1u) return unpredictable(i);
        if (i.wback && (i.imm >> i.n & 1u)) return unpredictable(i);
    }
}

void dual_exclusive_table(Insn& i, std::uint32_t b) {
    const unsigned op1 = f(b, 24, 23), op2 = f(b, 21, 20), op3 = f(b, 7, 4);
    i.n = r(b, 16);
    i.d = r(b, 12);
    if (op1 == 0 && op2 == 0) {  // STREX Rd, Rt, [Rn, #imm]
        i.op = Op::STREX;
        i.access = 4;
        i.m = r(b, 8);  // the status register
        i.imm = f(b, 7, 0) * 4;
        if (bad_reg(i.m) || bad_reg(i.d) || i.n == 15 || i.m == i.n || i.m == i.d) unpredictable(i);
        return;
    }
    if (op1 == 0 && op2 == 1) {  // LDREX
        i.op = Op::LDREX;
        i.access = 4;
        i.imm = f(b, 7, 0) * 4;
        if (bad_reg(i.d) || i.n == 15 || f(b, 11, 8) != 0xF) unpredictable(i);
        return;
    }
    if ((op1 & 2) || (op2 & 2)) {  // STRD, LDRD (immediate, literal)
        const bool load = op2 & 1;
        i.op = load ? Op::LDRD : Op::STRD;
        i.a = r(b, 8);
        i.index = f(b, 24, 24);
        i.add = f(b, 23, 23);
        i.wback = f(b, 21, 21);
        i.imm = f(b, 7, 0) * 4;
        if (i.wback && (i.n == i.d || i.n == i.a)) unpredictable(i);
        if (load) {
            if (i.n == 15 && i.wback) unpredictable(i);
            if (bad_reg(i.d) || bad_reg(i.a) || i.d == i.a) unpredictable(i);
        } else if (i.n == 15 || bad_reg(i.d) || bad_reg(i.a)) {
            unpredictable(i);
        }
        return;
    }
    if (op1 == 1 && op2 == 0) {  // STREXB, STREXH Rd, Rt, [Rn]
        if (op3 != 4 && op3 != 5) return undefined(i);
        i.op = Op::STREX;
        i.access = op3 == 4 ? 1 : 2;
        i.m = r(b, 0);
        if (bad_reg(i.m) || bad_reg(i.d) || i.n == 15 || i.m == i.n || i.m == i.d || f(b, 11, 8) != 0xF)
            unpredictable(i);
        return;
    }
    // op1 == 1, op2 == 1: TBB, TBH, LDREXB, LDREXH
    if (op3 == 0 || op3 == 1) {
        i.op = op3 ? Op::TBH : Op::TBB;
        i.m = r(b, 0);
        i.cond = kItLastOnly | 0xE;
        if (i.n == 13 || bad_reg(i.m) || f(b, 15, 8) != 0xF0) unpredictable(i);
        return;
    }
    if (op3 != 4 && op3 != 5) return undefined(i);
    i.op = Op::LDREX;
    i.access = op3 == 4 ? 1 : 2;
    if (bad_reg(i.d) || i.n == 15 || f(b, 11, 8) != 0xF || f(b, 3, 0) != 0xF) unpredictable(i);
}

void plain_immediate(Insn& i, std::uint32_t b) {
    const unsigned op = f(b, 24, 20);
    i.n = r(b, 16);
    i.d = r(b, 8);
    const std::uint32_t imm12 = f(b, 26, 26) << 11 | f(b, 14, 12) << 8 | f(b, 7, 0);
    const unsigned lsb = f(b, 14, 12) << 2 | f(b, 7, 6);
    const unsigned widthm1 = f(b, 4, 0);
    switch (op) {
        case 0x00:  // ADDW, ADR (add)
        case 0x0A:  // SUBW, ADR (subtract)
            i.imm = imm12;
            if (i.n == 15) {
                i.op = Op::ADR;
                i.add = op == 0;
                if (bad_reg(i.d)) unpredictable(i);
                return;
            }
            i.op = op == 0 ? Op::ADDW : Op::SUBW;
            if (i.d == 15 || (i.d == 13 && i.n != 13)) unpredictable(i);
            return;
        case 0x04:
        case 0x0C:  // MOVW, MOVT
            i.op = op == 4 ? Op::MOVW : Op::MOVT;
            i.imm = f(b, 19, 16) << 12 | imm12;
            if (bad_reg(i.d)) unpredictable(i);
            return;
        case 0x10:
        case 0x12:
        case 0x18:
        case 0x1A:  // SSAT, USAT (SSAT16 and USAT16 are of the DSP extension)
            if ((op & 2) && lsb == 0) return undefined(i);
            i.op = op >= 0x18 ? Op::USAT : Op::SSAT;
            i.shift = (op & 2) ? kAsr : kLsl;
            i.shift_n = static_cast<std::uint8_t>(lsb);
            i.imm = (op >= 0x18 ? 0 : 1) + widthm1;  // saturate to this many bits
            i.m = i.n;
            if (bad_reg(i.d) || bad_reg(i.n) || f(b, 5, 5) != 0 || f(b, 26, 26) != 0) unpredictable(i);
            return;
        case 0x14:
        case 0x1C:  // SBFX, UBFX
            i.op = op == 0x14 ? Op::SBFX : Op::UBFX;
            i.shift_n = static_cast<std::uint8_t>(lsb);
            i.imm = widthm1 + 1;
            if (bad_reg(i.d) || bad_reg(i.n) || lsb + widthm1 > 31 || f(b, 5, 5) != 0 || f(b, 26, 26) != 0)
                unpredictable(i);
            return;
        case 0x16:  // BFI, BFC (msb in bits 4:0)
            i.op = i.n == 15 ? Op::BFC : Op::BFI;
            i.shift_n = static_cast<std::uint8_t>(lsb);
            i.imm = widthm1;  // msb
            if (bad_reg(i.d) || i.n == 13 || widthm1 < lsb || f(b, 5, 5) != 0 || f(b, 26, 26) != 0) unpredictable(i);
            return;
        default:
            return undefined(i);
    }
}

void branches_misc(Insn& i, std::uint32_t b) {
    const unsigned op = f(b, 26, 20), op1 = f(b, 14, 12);
    const std::uint32_t s = f(b, 26, 26), j1 = f(b, 13, 13), j2 = f(b, 11, 11);
    if (op1 & 1) {  // B T4, BL
        const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        i.imm = sign_extend(s << 24 | i1 << 23 | i2 << 22 | f(b, 25, 16) << 12 | f(b, 10, 0) << 1, 25);
        i.op = (op1 & 4) ? Op::BL : Op::B;
        i.cond = kItLastOnly | 0xE;
        return;
    }
    if (op1 & 4) return undefined(i);  // BLX (immediate): no ARM state here
    if (op1 == 2 && op == 0x7F) {
        i.op = Op::UDF;
        i.imm = f(b, 19, 16) << 12 | f(b, 11, 0);
        return;
    }
    if ((op & 0x38) != 0x38) {  // B T3
        i.op = Op::BCond;
        i.cond = static_cast<std::uint8_t>(kItNotInBlock | f(b, 25, 22));
        i.imm = sign_extend(s << 20 | j2 << 19 | j1 << 18 | f(b, 21, 16) << 12 | f(b, 10, 0) << 1, 21);
        return;
    }
    if (op1 != 0) return unpredictable(i);  // bit 13 of these is (0)
    switch (op & 0x7E) {
        case 0x38:  // MSR
            i.op = Op::MSR;
            i.n = r(b, 16);
            i.imm = f(b, 7, 0);                                   // SYSm
            i.shift_n = static_cast<std::uint8_t>(f(b, 11, 10));  // mask
            if (f(b, 20, 20) || f(b, 9, 8) || f(b, 13, 13)) return unpredictable(i);
            if (bad_reg(i.n) || i.shift_n == 0 || (i.shift_n != 2 && i.imm > 3) || !special_register(i.imm))
                unpredictable(i);
            return;
        case 0x3E:  // MRS
            i.op = Op::MRS;
            i.d = r(b, 8);
            i.imm = f(b, 7, 0);
            if (f(b, 20, 20) || f(b, 19, 16) != 0xF || f(b, 13, 13)) return unpredictable(i);
            if (bad_reg(i.d) || !special_register(i.imm)) unpredictable(i);
            return;
        default:
            break;
    }
    if (op == 0x3A) {  // hints (CPS.W belongs to the A and R profiles)
        if (f(b, 10, 8) != 0) return undefined(i);
        if (f(b, 19, 16) != 0xF || f(b, 11, 11)) return unpredictable(i);  // (1)(1)(1)(1) and (0)
        static constexpr Op kHints[5] = {Op::NOP, Op::YIELD, Op::WFE, Op::WFI, Op::SEV};
        i.op = f(b, 7, 0) < 5 ? kHints[f(b, 7, 0)] : Op::NOP;
        return;
    }
    if (op == 0x3B) {                                                            // CLREX, DSB, DMB, ISB
        if (f(b, 19, 16) != 0xF || f(b, 11, 8) != 0xF) return unpredictable(i);  // (1)(1)(1)(1)
        switch (f(b, 7, 4)) {
            case 0x2:
                i.op = Op::CLREX;
                return;
            case 0x4:
            case 0x5:
            case 0x6:
                i.op = Op::Barrier;
                return;
            default:
                return undefined(i);
        }
    }
    undefined(i);
}

void register_ops(Insn& i, std::uint32_t b) {
    const unsigned op1 = f(b, 23, 20), op2 = f(b, 7, 4);
    i.d = r(b, 8);
    i.n = r(b, 16);
    i.m = r(b, 0);
    if (f(b, 15, 12) != 0xF) return undefined(i);
    if (op2 == 0 && op1 < 8) {  // LSL, LSR, ASR, ROR (register)
        i.op = Op::ShiftReg;
        i.shift = static_cast<std::uint8_t>(op1 >> 1);
        i.setflags = (op1 & 1) ? kFlags : kNoFlags;
        if (bad_reg(i.d) || bad_reg(i.m) || bad_reg(i.n)) unpredictable(i);
        return;
    }
    if ((op2 & 8) && op1 < 8) {  // extends; the add forms (Rn != 15) belong to the DSP extension
        static constexpr Op kOps[8] = {Op::SXTH, Op::UXTH, Op::Undefined, Op::Undefined,
                                       Op::SXTB, Op::UXTB, Op::Undefined, Op::Undefined};
        if (i.n != 15) return undefined(i);
        i.op = kOps[op1];
        i.shift_n = static_cast<std::uint8_t>(f(b, 5, 4) * 8);
        if (f(b, 6, 6) != 0) return unpredictable(i);
        if (i.op != Op::Undefined && (bad_reg(i.d) || bad_reg(i.m))) unpredictable(i);
        return;
    }
    if ((op1 & 0xC) == 0x8 && (op2 & 0xC) == 0x8) {
        // op1 1000 and 1010 (saturating arithmetic, SEL) belong to the DSP extension.
        static constexpr Op kOps[4][4] = {{Op::Undefined, Op::Undefined, Op::Undefined, Op::Undefined},
                                          {Op::REV, Op::REV16, Op::RBIT, Op::REVSH},
                                          {Op::Undefined, Op::Undefined, Op::Undefined, Op::Undefined},
                                          {Op::CLZ, Op::Undefined, Op::Undefined, Op::Undefined}};
        i.op = kOps[op1 & 3][op2 & 3];
        if (i.op != Op::Undefined && (i.n != i.m || bad_reg(i.d) || bad_reg(i.m))) unpredictable(i);
        return;
    }
    undefined(i);
}

void multiply(Insn& i, std::uint32_t b) {
    const unsigned op1 = f(b, 22, 20), op2 = f(b, 5, 4);
    i.n = r(b, 16);
    i.a = r(b, 12);
    i.d = r(b, 8);
    i.m = r(b, 0);
    if (op1 != 0 || op2 > 1 || f(b, 7, 6) != 0) return undefined(i);
    i.op = op2 ? Op::MLS : (i.a == 15 ? Op::MUL : Op::MLA);
    if (bad_reg(i.d) || bad_reg(i.n) || bad_reg(i.m) || (i.op != Op::MUL && i.a == 13)) unpredictable(i);
}

void long_multiply(Insn& i, std::uint32_t b) {
    const unsigned op1 = f(b, 22, 20), op2 = f(b, 7, 4);
    i.n = r(b, 16);
    i.a = r(b, 8);   // RdHi
    i.d = r(b, 12);  // RdLo
    i.m = r(b, 0);
    struct Long {
        unsigned op1, op2;
        Op op;
    };
    static constexpr Long kOps[] = {{0, 0x0, Op::SMULL}, {1, 0xF, Op::SDIV},  {2, 0x0, Op::UMULL},
                                    {3, 0xF, Op::UDIV},  {4, 0x0, Op::SMLAL}, {6, 0x0, Op::UMLAL}};
    for (const auto& e : kOps)
        if (e.op1 == op1 && e.op2 == op2) i.op = e.op;
    if (i.op == Op::Undefined) return;
    if (i.op == Op::SDIV || i.op == Op::UDIV) {
        i.d = r(b, 8);
        if (f(b, 15, 12) != 0xF) return unpredictable(i);
        if (bad_reg(i.d) || bad_reg(i.n) || bad_reg(i.m)) unpredictable(i);
        return;
    }
    if (bad_reg(i.d) || bad_reg(i.a) || bad_reg(i.n) || bad_reg(i.m) || i.d == i.a) unpredictable(i);
}

constexpr Encoding kWide[] = {
    {0xFE40'0000, 0xE800'0000,
     [](Insn& i, std::uint32_t b) {
         if (f(b, 24, 23) == 1 || f(b, 24, 23) == 2)
             multiple(i, b);
         else
             undefined(i);  // SRS, RFE
     }},
    {0xFE40'0000, 0xE840'0000, dual_exclusive_table},
    {0xFE00'0000, 0xEA00'0000,
     [](Insn& i, std::uint32_t b) {
         if (f(b, 24, 21) == 0x6) return undefined(i);  // PKHBT, PKHTB: DSP extension
         imm_shift(i, f(b, 5, 4), f(b, 14, 12) << 2 | f(b, 7, 6));
         data_processing(i, b, true);
         if (f(b, 15, 15)) unpredictable(i);
         if (i.op == Op::ShiftImm) i.setflags = f(b, 20, 20) ? kFlags : kNoFlags;
     }},
    {0xEC00'0000, 0xEC00'0000, [](Insn& i, std::uint32_t) { i.op = Op::NoCoprocessor; }},
    {0xFA00'8000, 0xF000'0000,
     [](Insn& i, std::uint32_t b) {
         if (!expand_imm(i, thumb_imm12(b))) return unpredictable(i);
         data_processing(i, b, false);
     }},
    {0xFA00'8000, 0xF200'0000, plain_immediate},
    {0xF800'8000, 0xF000'8000, branches_misc},
    {0xFE00'0000, 0xF800'0000,
     [](Insn& i, std::uint32_t b) {
         if (f(b, 20, 20) == 0 && f(b, 24, 24)) return undefined(i);
         load_store_single(i, b);
     }},
    {0xFF00'0000, 0xFA00'0000, register_ops},
    {0xFF80'0000, 0xFB00'0000, multiply},
    {0xFF80'0000, 0xFB80'0000, long_multiply},
};

Insn from_table(std::span<const Encoding> table, std::uint32_t bits, std::uint8_t size) {
    Insn i;
    i.size = size;
    for (const auto& e : table)
        if ((bits & e.mask) == e.value) {
            e.decode(i, bits);
            return i;
        }
    i.op = Op::Undefined;
    return i;
}

}  // namespace

Insn decode(std::uint16_t hw1, std::uint16_t hw2) {
    if (is_wide(hw1)) return from_table(kWide, static_cast<std::uint32_t>(hw1) << 16 | hw2, 4);
    return from_table(kNarrow, hw1, 2);
}

}  // namespace lumidrift::sim::thumb
