#pragma once
// Registers and fields of the EXTI, each declared once.
#include <array>
#include <string_view>
#include <vector>

#include "lumidrift/sim/periph/exti.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::exti {

using A = Access;

inline constexpr std::uint32_t kAll = (1u << Exti::kLines) - 1;

// Every register holds one bit per line; EMR's event masks carry the manual's names, MR0-MR18.
inline constexpr std::array<std::string_view, Exti::kLines> kEventMaskNames = {
    "MR0",  "MR1",  "MR2",  "MR3",  "MR4",  "MR5",  "MR6",  "MR7",  "MR8", "MR9",
    "MR10", "MR11", "MR12", "MR13", "MR14", "MR15", "MR16", "MR17", "MR18"};
struct Imr;
inline constexpr Reg<Imr> kImr{"IMR", 0x00, 0, A::rw, kAll};
struct Emr;
inline constexpr auto kEmr = Reg<Emr>{"EMR", 0x04}.with(field_row<Emr>(kEventMaskNames, 0, 1, 1, A::rw));
struct Rtsr;
inline constexpr Reg<Rtsr> kRtsr{"RTSR", 0x08, 0, A::rw, kAll};
struct Ftsr;
inline constexpr Reg<Ftsr> kFtsr{"FTSR", 0x0C, 0, A::rw, kAll};
struct Swier;
inline constexpr Reg<Swier> kSwier{"SWIER", 0x10, 0, A::rw, kAll};
struct Pr;
inline constexpr Reg<Pr> kPr{"PR", 0x14, 0, A::rc_w1, kAll};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kImr, kEmr, kRtsr, kFtsr, kSwier, kPr}; }

}  // namespace lumidrift::sim::exti
