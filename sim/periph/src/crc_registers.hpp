#pragma once
// Registers and fields of the CRC unit, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/crc.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::crc {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;

struct Dr;
inline constexpr Reg<Dr> kDr{"DR", 0x00, Crc::kInitial, A::rw};
struct Idr;
inline constexpr Field<Idr> kIdr{"IDR", 0, 8, A::rw};
inline constexpr Reg<Idr> kIdrReg{"IDR", 0x04, 0, {kIdr}};
struct Cr;
inline constexpr Field<Cr> kReset{"RESET", 0, 1, A::wo};  // reads 0: the unit clears it as it resets DR
inline constexpr Reg<Cr> kCr{"CR", 0x08, 0, {kReset}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kDr, kIdrReg, kCr}; }

}  // namespace lumidrift::sim::crc
