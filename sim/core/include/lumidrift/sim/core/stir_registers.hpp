#pragma once
// Registers and fields of STIR (0xE000EF00), each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::stir {

using A = Access;

struct Stir;
inline constexpr Field<Stir> kIntid{"INTID", 0, 9, A::wo};
inline constexpr Reg<Stir> kStir{"STIR", 0x00, 0, {kIntid}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kStir}; }

}  // namespace lumidrift::sim::stir
