#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "fault.hpp"
#include "lumidrift/sim/core/scb_registers.hpp"

namespace lumidrift::sim {

// The UsageFaults the engine does not raise by itself, found from an instruction before it runs:
// DIVBYZERO for SDIV/UDIV by 0 with CCR.DIV_0_TRP, UNALIGNED for a halfword or word access that is
// not aligned with CCR.UNALIGN_TRP, and UNALIGNED for LDM/STM/PUSH/POP, LDRD/STRD and the
// exclusives LDREX/STREX(H), which take aligned addresses only. `reg(n)` reads r0-r15 (r15 as the instruction sees it:
// its address + 4), `xpsr` gives the flags and IT state (an instruction whose IT condition fails accesses nothing).
using RegisterReader = std::function<std::uint32_t(unsigned n)>;
std::optional<PendingFault> instruction_trap(std::uint32_t pc, std::uint16_t first, std::uint16_t second,
                                             std::uint32_t ccr, std::uint32_t xpsr, const RegisterReader& reg);

// Whether an instruction starting with `first` takes aligned addresses only (LDM, STM, LDRD, STRD,
// and the exclusives LDREX*, STREX*): the core checks those wherever they run, traps or not. PUSH
// and POP, on SP, are left out. TBB and TBH share their first halfword with LDREXB/H and STREXB/H:
// they are checked too and found to access nothing that must be aligned.
constexpr bool takes_aligned_only(std::uint16_t first) {
    if ((first & 0xF000u) == 0xC000u) return true;                  // LDM, STM (narrow)
    if ((first & 0xFE40u) == 0xE800u) return true;                  // LDM, STM (wide)
    if ((first & 0xFFE0u) == 0xE840u) return true;                  // LDREX, STREX
    if ((first & 0xFFE0u) == 0xE8C0u) return true;                  // LDREXB/H, STREXB/H, TBB/TBH
    return (first & 0xFE40u) == 0xE840u && (first & 0x0120u) != 0;  // LDRD, STRD
}

// CCR bits the traps follow.
inline constexpr std::uint32_t kCcrUnalignTrp = scb::kUnalignTrp.mask();
inline constexpr std::uint32_t kCcrDiv0Trp = scb::kDiv0Trp.mask();

}  // namespace lumidrift::sim
