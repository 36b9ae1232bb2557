#pragma once
// Registers and fields of the MPU (0xE000ED90) of a part without one, each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::mpu {

using A = Access;

// TYPE of a part without an MPU: no regions.
struct Type;
inline constexpr Reg<Type> kType{"TYPE", 0x00, 0, A::ro};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kType}; }

}  // namespace lumidrift::sim::mpu
