#pragma once
// Registers and fields of the window watchdog, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/wwdg.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::wwdg {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;

// CR
struct Cr;
inline constexpr Field<Cr> kT{"T", 0, 7, A::rw};
inline constexpr Field<Cr> kWdga{"WDGA", 7, 1, A::rw};
inline constexpr Reg<Cr> kCr{"CR", 0x00, 0x7F, {kT, kWdga}};
inline constexpr std::uint32_t kT6 = 1u << 6;
// CFR
struct Cfr;
inline constexpr Field<Cfr> kW{"W", 0, 7, A::rw};
inline constexpr Field<Cfr> kWdgtb{"WDGTB", 7, 2, A::rw};
inline constexpr Field<Cfr> kEwi{"EWI", 9, 1, A::rw};
inline constexpr Reg<Cfr> kCfr{"CFR", 0x04, 0x7F, {kW, kWdgtb, kEwi}};
// SR
struct Sr;
inline constexpr Field<Sr> kEwif{"EWIF", 0, 1, A::rc_w0};
inline constexpr Reg<Sr> kSr{"SR", 0x08, 0, {kEwif}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kCr, kCfr, kSr}; }

}  // namespace lumidrift::sim::wwdg
