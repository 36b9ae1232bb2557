#pragma once
// Registers and fields of CoreDebug (0xE000EDF0), each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::core_debug {

using A = Access;

// DHCSR. Software cannot set C_DEBUGEN (a debugger's probe does), and without it the other
// control bits have no effect: every software write leaves DHCSR as it is.
struct Dhcsr;
inline constexpr Field<Dhcsr> kCDebugen{"C_DEBUGEN", 0, 1, A::ro};
inline constexpr Field<Dhcsr> kSRetireSt{"S_RETIRE_ST", 24, 1, A::ro};
inline constexpr Field<Dhcsr> kSResetSt{"S_RESET_ST", 25, 1, A::ro};
inline constexpr Reg<Dhcsr> kDhcsr{"DHCSR",
                                   0x00,
                                   0,
                                   {kCDebugen,
                                    {"C_HALT", 1, 1, A::ro},
                                    {"C_STEP", 2, 1, A::ro},
                                    {"C_MASKINTS", 3, 1, A::ro},
                                    {"C_SNAPSTALL", 5, 1, A::ro},
                                    {"S_REGRDY", 16, 1, A::ro},
                                    {"S_HALT", 17, 1, A::ro},
                                    {"S_SLEEP", 18, 1, A::ro},
                                    {"S_LOCKUP", 19, 1, A::ro},
                                    kSRetireSt,
                                    kSResetSt}};

// DEMCR. TRCENA enables the DWT (and the ITM).
struct Demcr;
inline constexpr Field<Demcr> kTrcena{"TRCENA", 24, 1, A::rw};
inline constexpr Reg<Demcr> kDemcr{"DEMCR",
                                   0x0C,
                                   0,
                                   {{"VC_CORERESET", 0, 1, A::rw},
                                    {"VC_MMERR", 4, 1, A::rw},
                                    {"VC_NOCPERR", 5, 1, A::rw},
                                    {"VC_CHKERR", 6, 1, A::rw},
                                    {"VC_STATERR", 7, 1, A::rw},
                                    {"VC_BUSERR", 8, 1, A::rw},
                                    {"VC_INTERR", 9, 1, A::rw},
                                    {"VC_HARDERR", 10, 1, A::rw},
                                    {"MON_EN", 16, 1, A::rw, not_modelled},
                                    {"MON_PEND", 17, 1, A::rw, not_modelled},
                                    {"MON_STEP", 18, 1, A::rw, not_modelled},
                                    {"MON_REQ", 19, 1, A::rw, not_modelled},
                                    kTrcena}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kDhcsr, kDemcr}; }

}  // namespace lumidrift::sim::core_debug
