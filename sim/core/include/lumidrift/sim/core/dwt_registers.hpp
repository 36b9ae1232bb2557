#pragma once
// Registers and fields of the DWT (0xE0001000), each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::dwt {

using A = Access;

// CTRL. NUMCOMP: the number of comparators, 4 on this core (the reset value of DWT_CTRL).
struct Ctrl;
inline constexpr Field<Ctrl> kCyccntena{"CYCCNTENA", 0, 1, A::rw};
inline constexpr Field<Ctrl> kNumcomp{"NUMCOMP", 28, 4, A::ro};
inline constexpr Reg<Ctrl> kCtrl{"CTRL",
                                 0x00,
                                 kNumcomp.value(4),
                                 {kCyccntena,
                                  {"POSTPRESET", 1, 4, A::rw, not_modelled},
                                  {"POSTINIT", 5, 4, A::rw, not_modelled},
                                  {"CYCTAP", 9, 1, A::rw, not_modelled},
                                  {"SYNCTAP", 10, 2, A::rw, not_modelled},
                                  {"PCSAMPLENA", 12, 1, A::rw, not_modelled},
                                  {"EXCTRCENA", 16, 1, A::rw, not_modelled},
                                  {"CPIEVTENA", 17, 1, A::rw, not_modelled},
                                  {"EXCEVTENA", 18, 1, A::rw, not_modelled},
                                  {"SLEEPEVTENA", 19, 1, A::rw, not_modelled},
                                  {"LSUEVTENA", 20, 1, A::rw, not_modelled},
                                  {"FOLDEVTENA", 21, 1, A::rw, not_modelled},
                                  {"CYCEVTENA", 22, 1, A::rw, not_modelled},
                                  {"NOPRFCNT", 24, 1, A::ro},
                                  {"NOCYCCNT", 25, 1, A::ro},
                                  {"NOEXTTRIG", 26, 1, A::ro},
                                  {"NOTRCPKT", 27, 1, A::ro},
                                  kNumcomp}};
// CYCCNT
struct Cyccnt;
inline constexpr Reg<Cyccnt> kCyccnt{"CYCCNT", 0x04};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kCtrl, kCyccnt}; }

}  // namespace lumidrift::sim::dwt
