#pragma once
// Registers and fields of the independent watchdog, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/iwdg.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::iwdg {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;
inline constexpr unsigned kMinDividerLog2 = 2;  // PR = 0 divides by 4
inline constexpr std::uint32_t kLargestPr = 6;  // PR = 6 and 7 both divide by 256

struct Kr;
inline constexpr Field<Kr> kKey{"KEY", 0, 16, A::wo};
inline constexpr Reg<Kr> kKr{"KR", 0x00, 0, {kKey}};
struct Pr;
inline constexpr Field<Pr> kPr{"PR", 0, 3, A::rw};
inline constexpr Reg<Pr> kPrReg{"PR", 0x04, 0, {kPr}};
struct Rlr;
inline constexpr Field<Rlr> kRl{"RL", 0, 12, A::rw};
inline constexpr Reg<Rlr> kRlr{"RLR", 0x08, 0x0FFF, {kRl}};
struct Sr;
inline constexpr Field<Sr> kPvu{"PVU", 0, 1, A::ro};
inline constexpr Field<Sr> kRvu{"RVU", 1, 1, A::ro};
inline constexpr Reg<Sr> kSr{"SR", 0x0C, 0, {kPvu, kRvu}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kKr, kPrReg, kRlr, kSr}; }

}  // namespace lumidrift::sim::iwdg
