#pragma once
// Registers and fields of the system control space words at 0xE000E000, each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::scs_control {

using A = Access;

// ICTR: INTLINESNUM 1, 33-64 interrupt lines.
struct Ictr;
inline constexpr Reg<Ictr> kIctr{"ICTR", 0x04, 1, A::ro};
// ACTLR: the disable bits are stored, not acted on.
struct Actlr;
inline constexpr Reg<Actlr> kActlr{"ACTLR",
                                   0x08,
                                   0,
                                   {{"DISMCYCINT", 0, 1, A::rw, not_modelled},
                                    {"DISDEFWBUF", 1, 1, A::rw, not_modelled},
                                    {"DISFOLD", 2, 1, A::rw, not_modelled}}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kIctr, kActlr}; }

}  // namespace lumidrift::sim::scs_control
