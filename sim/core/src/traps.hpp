#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "fault.hpp"
#include "lumidrift/sim/core/scb_registers.hpp"

namespace lumidrift::sim {

// The UsageFaults of the CCR traps and of the accesses that must be aligned, found from an
// instruction at `pc` before it runs (the messages of the faults the executor raises):
// DIVBYZERO for SDIV/UDIV by 0 with CCR.DIV_0_TRP, UNALIGNED for a halfword or word access that is
// not aligned with CCR.UNALIGN_TRP, and UNALIGNED for LDM/STM/PUSH/POP, LDRD/STRD and the
// exclusives LDREX/STREX(H), which take aligned addresses only. `reg(n)` reads r0-r15 (r15 as the instruction sees it:
// its address + 4), `xpsr` gives the flags and IT state (an instruction whose IT condition fails accesses nothing).
using RegisterReader = std::function<std::uint32_t(unsigned n)>;
std::optional<PendingFault> instruction_trap(std::uint32_t pc, std::uint16_t first, std::uint16_t second,
                                             std::uint32_t ccr, std::uint32_t xpsr, const RegisterReader& reg);

// CCR bits the traps follow.
inline constexpr std::uint32_t kCcrUnalignTrp = scb::kUnalignTrp.mask();
inline constexpr std::uint32_t kCcrDiv0Trp = scb::kDiv0Trp.mask();

}  // namespace lumidrift::sim
