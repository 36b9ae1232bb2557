#pragma once
// Registers and fields of the PWR, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/pwr.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::pwr {

using A = Access;

// CR
struct Cr;
inline constexpr Field<Cr> kLpds{"LPDS", 0, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kPdds{"PDDS", 1, 1, A::rw};
inline constexpr Field<Cr> kCwuf{"CWUF", 2, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kCsbf{"CSBF", 3, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kPvde{"PVDE", 4, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kPls{"PLS", 5, 3, A::rw, not_modelled};
inline constexpr Field<Cr> kDbp{"DBP", 8, 1, A::rw};
inline constexpr Reg<Cr> kCr{"CR", 0x00, 0, {kLpds, kPdds, kCwuf, kCsbf, kPvde, kPls, kDbp}};

// CSR
struct Csr;
inline constexpr Field<Csr> kWuf{"WUF", 0, 1, A::ro, not_modelled};
inline constexpr Field<Csr> kSbf{"SBF", 1, 1, A::ro, not_modelled};
inline constexpr Field<Csr> kPvdo{"PVDO", 2, 1, A::ro, not_modelled};
inline constexpr Field<Csr> kEwup{"EWUP", 8, 1, A::rw, not_modelled};
inline constexpr Reg<Csr> kCsr{"CSR", 0x04, 0, {kWuf, kSbf, kPvdo, kEwup}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kCr, kCsr}; }

}  // namespace lumidrift::sim::pwr
