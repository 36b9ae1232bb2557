#include "traps.hpp"

#include <cstdio>
#include <string>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/thumb.hpp"
#include "lumidrift/sim/hex.hpp"
#include "thumb/state.hpp"

namespace lumidrift::sim {

namespace {

// The condition of the current instruction of an IT block holds (true outside IT blocks).
bool it_condition_holds(std::uint32_t xpsr) {
    const std::uint32_t it = ((xpsr >> 25) & 3u) | (((xpsr >> 10) & 0x3Fu) << 2);
    if ((it & 0xFu) == 0) return true;  // not in an IT block
    const unsigned cond = it >> 4;
    return thumb::condition_holds(cond, xpsr >> 31 & 1u, xpsr >> 30 & 1u, xpsr >> 29 & 1u, xpsr >> 28 & 1u);
}

// Instructions that fault on an unaligned address whatever UNALIGN_TRP says, as messages name them.
constexpr const char* kMultiple = "LDM/STM/PUSH/POP/LDRD/STRD, which take word-aligned addresses only";
constexpr const char* kExclusive = "an exclusive load or store, which takes aligned addresses only";

// An access of `size` bytes at `addr`.
struct Access {
    std::uint32_t addr;
    unsigned size;
    const char* always_aligned = nullptr;  // faults whatever UNALIGN_TRP says: which instructions these are
};

std::optional<Access> narrow_access(std::uint16_t hw, const RegisterReader& reg) {
    const unsigned rn = (hw >> 3) & 7u;
    const std::uint32_t imm5 = (hw >> 6) & 0x1Fu;
    switch (hw & 0xF800u) {
        case 0x6000u:
        case 0x6800u:  // STR, LDR (immediate)
            return Access{reg(rn) + imm5 * 4, 4};
        case 0x8000u:
        case 0x8800u:  // STRH, LDRH (immediate)
            return Access{reg(rn) + imm5 * 2, 2};
        case 0x9000u:
        case 0x9800u:  // STR, LDR (SP-relative)
            return Access{reg(thumb::kSp) + (hw & 0xFFu) * 4, 4};
        case 0xC000u:
        case 0xC800u:  // STM, LDM
            return Access{reg((hw >> 8) & 7u), 4, kMultiple};
        default:
            break;
    }
    if ((hw & 0xF000u) == 0x5000u) {  // register offset
        static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        return Access{reg(rn) + reg((hw >> 6) & 7u), kSize[(hw >> 9) & 7u]};
    }
    if ((hw & 0xF600u) == 0xB400u) return Access{reg(thumb::kSp), 4, kMultiple};  // PUSH, POP
    return std::nullopt;
}

std::optional<Access> wide_access(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, const RegisterReader& reg) {
    const unsigned rn = hw1 & 0xFu;
    if ((hw1 & 0xFE40u) == 0xE800u) return Access{reg(rn), 4, kMultiple};                       // LDM, STM (IA, DB)
    if ((hw1 & 0xFFE0u) == 0xE840u) return Access{reg(rn) + (hw2 & 0xFFu) * 4, 4, kExclusive};  // LDREX, STREX
    if ((hw1 & 0xFFE0u) == 0xE8C0u) {  // LDREXB/H, STREXB/H by bits 7:4 (TBB, TBH: 0 and 1)
        constexpr unsigned kHalfword = 0x5u;
        if (((hw2 >> 4) & 0xFu) == kHalfword) return Access{reg(rn), 2, kExclusive};
        return std::nullopt;
    }
    if ((hw1 & 0xFE40u) == 0xE840u && (hw1 & 0x0120u)) {  // LDRD, STRD
        const std::uint32_t off = (hw2 & 0xFFu) * 4;
        const bool p = hw1 & 0x100u, u = hw1 & 0x80u;
        const std::uint32_t base = rn == 15 ? (pc + 4) & ~3u : reg(rn);
        return Access{p ? (u ? base + off : base - off) : base, 4, kMultiple};
    }
    if ((hw1 & 0xFE00u) != 0xF800u) return std::nullopt;  // single loads and stores
    static constexpr unsigned kSize[4] = {1, 2, 4, 0};
    const unsigned size = kSize[(hw1 >> 5) & 3u];
    if (size < 2) return std::nullopt;
    if (rn == 15) return std::nullopt;  // literal: PC-relative, word-aligned base
    const std::uint32_t base = reg(rn);
    if (hw1 & 0x80u) return Access{base + (hw2 & 0xFFFu), size};  // imm12
    if (hw2 & 0x800u) {                                           // imm8 with P, U, W
        const std::uint32_t imm8 = hw2 & 0xFFu;
        const bool p = hw2 & 0x400u, u = hw2 & 0x200u;
        return Access{p ? (u ? base + imm8 : base - imm8) : base, size};
    }
    if ((hw2 & 0xFC0u) == 0) return Access{base + (reg(hw2 & 0xFu) << ((hw2 >> 4) & 3u)), size};
    return std::nullopt;  // LDRT and friends: unprivileged forms, not checked
}

}  // namespace

std::optional<PendingFault> instruction_trap(std::uint32_t pc, std::uint16_t first, std::uint16_t second,
                                             std::uint32_t ccr, std::uint32_t xpsr, const RegisterReader& reg) {
    if (!it_condition_holds(xpsr)) return std::nullopt;
    const bool wide = thumb::is_wide(first);
    if (wide && (ccr & kCcrDiv0Trp) && ((first & 0xFFF0u) == 0xFB90u || (first & 0xFFF0u) == 0xFBB0u) &&
        (second & 0x00F0u) == 0x00F0u && reg(second & 0xFu) == 0)
        return PendingFault::UsageFault(scb::kDivbyzero.mask(), pc, "division by zero with CCR.DIV_0_TRP set");
    const auto a = wide ? wide_access(pc, first, second, reg) : narrow_access(first, reg);
    if (!a || a->size < 2 || (a->addr & (a->size - 1)) == 0) return std::nullopt;
    if (!a->always_aligned && !(ccr & kCcrUnalignTrp)) return std::nullopt;
    return PendingFault::UsageFault(
        scb::kUnaligned.mask(), pc,
        "unaligned access to " + hex32(a->addr) +
            (a->always_aligned ? std::string(" by ") + a->always_aligned : std::string(" with CCR.UNALIGN_TRP set")));
}

}  // namespace lumidrift::sim
