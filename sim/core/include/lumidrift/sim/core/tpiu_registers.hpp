#pragma once
// Registers and fields of the TPIU (0xE0040000), each declared once.
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::tpiu {

using A = Access;

struct Sspsr;
inline constexpr Reg<Sspsr> kSspsr{"SSPSR", 0x000, 0x1, A::ro};  // port sizes supported: 1 bit
struct Cspsr;
inline constexpr Reg<Cspsr> kCspsr{"CSPSR", 0x004, 0x1};
struct Acpr;
inline constexpr Reg<Acpr> kAcpr{"ACPR", 0x010, 0, {{"SWOSCALER", 0, 13, A::rw}}};
// SPPR
struct Sppr;
inline constexpr Field<Sppr> kTxmode{"TXMODE", 0, 2, A::rw};
inline constexpr Reg<Sppr> kSppr{"SPPR", 0x0F0, 0x1, {kTxmode}};
struct Ffsr;
inline constexpr Reg<Ffsr> kFfsr{"FFSR", 0x300, 0x8, A::ro};
struct Ffcr;
inline constexpr Reg<Ffcr> kFfcr{
    "FFCR", 0x304, 0x102, {{"ENFCONT", 1, 1, A::rw, not_modelled}, {"TRIGIN", 8, 1, A::rw, not_modelled}}};
struct Type;
inline constexpr Reg<Type> kType{"TYPE", 0xFC8, 0xCA0, A::ro};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kSspsr, kCspsr, kAcpr, kSppr, kFfsr, kFfcr, kType}; }

}  // namespace lumidrift::sim::tpiu
