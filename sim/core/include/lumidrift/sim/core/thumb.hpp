#pragma once
#include <cstdint>

// What the core needs to know of a Thumb-2 instruction from its halfwords, without decoding it.
namespace lumidrift::sim::thumb {

// A first halfword of 0b11101, 0b11110 or 0b11111 in bits 15:11 starts a 32-bit instruction.
constexpr bool is_wide(std::uint16_t first) { return (first >> 11) >= 0x1D; }
constexpr unsigned size(std::uint16_t first) { return is_wide(first) ? 4 : 2; }

// Whether the instruction starting with `first` may write memory: STR*, STM*, PUSH, STRD, STREX*.
constexpr bool may_store(std::uint16_t first) {
    if (is_wide(first)) {
        if ((first & 0xFE10u) == 0xE800u)
            return true;                      // STM, STMDB, STRD, STREX (load/store multiple, dual, exclusive)
        return (first & 0xFF10u) == 0xF800u;  // STR, STRB, STRH (wide)
    }
    if (first >= 0x5000u && first < 0x5600u) return true;  // STR, STRH, STRB (register)
    switch (first & 0xF800u) {
        case 0x6000u:  // STR (immediate)
        case 0x7000u:  // STRB (immediate)
        case 0x8000u:  // STRH (immediate)
        case 0x9000u:  // STR (SP-relative)
        case 0xC000u:  // STM
            return true;
        default:
            return (first & 0xFE00u) == 0xB400u;  // PUSH
    }
}

// Whether the instruction may change PRIMASK, FAULTMASK or BASEPRI: CPS, or MSR (first halfword).
constexpr bool may_change_masks(std::uint16_t first) {
    return (first & 0xFFE8u) == 0xB660u || (first & 0xFFF0u) == 0xF380u;
}

// Whether the instruction is LDREX, LDREXB or LDREXH, which open the local exclusive monitor.
// LDREXB/LDREXH share their first halfword with TBB/TBH and differ in bits 7:4 of the second.
constexpr bool is_load_exclusive(std::uint16_t first, std::uint16_t second) {
    if ((first & 0xFFF0u) == 0xE850u) return true;  // LDREX
    const unsigned op = (second >> 4) & 0xFu;
    return (first & 0xFFF0u) == 0xE8D0u && (op == 0x4u || op == 0x5u);  // LDREXB, LDREXH
}

// Size of the instruction if it is WFI (WFE), else 0: BF30 (BF20), or F3AF 8003 (F3AF 8002).
constexpr unsigned wfi_size(std::uint16_t first, std::uint16_t second) {
    if (first == 0xBF30u) return 2;
    return first == 0xF3AFu && second == 0x8003u ? 4 : 0;
}
constexpr unsigned wfe_size(std::uint16_t first, std::uint16_t second) {
    if (first == 0xBF20u) return 2;
    return first == 0xF3AFu && second == 0x8002u ? 4 : 0;
}
// Size of the instruction if it is SEV, else 0: BF40, or F3AF 8004.
constexpr unsigned sev_size(std::uint16_t first, std::uint16_t second) {
    if (first == 0xBF40u) return 2;
    return first == 0xF3AFu && second == 0x8004u ? 4 : 0;
}

// Whether the instruction reads PC as a value (not as the base of a literal load, nor as a branch
// target): ADR, ADD/MOV/CMP with PC as a source register, ADDW/SUBW from PC, ADD/SUB (modified
// immediate) from PC. Code run from the boot alias gives such an instruction the alias address.
constexpr bool reads_pc(std::uint16_t first) {
    if (!is_wide(first)) {
        if ((first & 0xF800u) == 0xA000u) return true;  // ADR
        if ((first & 0xFC00u) == 0x4400u && (first & 0x0300u) != 0x0300u) return ((first >> 3) & 0xFu) == 15u;
        return false;
    }
    const std::uint16_t op = first & 0xFBEFu;  // without i and S
    return op == 0xF20Fu || op == 0xF2AFu ||   // ADDW, SUBW (ADR.W)
           op == 0xF10Fu || op == 0xF1AFu;     // ADD, SUB (modified immediate)
}

}  // namespace lumidrift::sim::thumb
