#pragma once
// Registers and fields of the backup registers, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/bkp.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::bkp {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;
inline constexpr std::uint32_t kFirstData = 0x04;

// DR1-DR10: sixteen bits of data each.
struct Dr;
inline constexpr Field<Dr> kData{"D", 0, 16, A::rw};
inline constexpr std::array<std::string_view, Bkp::kDataRegisters> kDataNames = {"DR1", "DR2", "DR3", "DR4", "DR5",
                                                                                 "DR6", "DR7", "DR8", "DR9", "DR10"};
inline constexpr auto kDr = [] {
    std::array<Reg<Dr>, Bkp::kDataRegisters> regs{};
    for (unsigned i = 0; i < Bkp::kDataRegisters; ++i) regs[i] = {kDataNames[i], kFirstData + 4 * i, 0, {kData}};
    return regs;
}();

// RTCCR
struct Rtccr;
inline constexpr Field<Rtccr> kCal{"CAL", 0, 7, A::rw, not_modelled};
inline constexpr Field<Rtccr> kCco{"CCO", 7, 1, A::rw, not_modelled};
inline constexpr Field<Rtccr> kAsoe{"ASOE", 8, 1, A::rw, not_modelled};
inline constexpr Field<Rtccr> kAsos{"ASOS", 9, 1, A::rw, not_modelled};
inline constexpr Reg<Rtccr> kRtccr{"RTCCR", 0x2C, 0, {kCal, kCco, kAsoe, kAsos}};
// CR
struct Cr;
inline constexpr Field<Cr> kTpe{"TPE", 0, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kTpal{"TPAL", 1, 1, A::rw, not_modelled};
inline constexpr Reg<Cr> kCr{"CR", 0x30, 0, {kTpe, kTpal}};
// CSR
struct Csr;
inline constexpr Field<Csr> kCte{"CTE", 0, 1, A::wo, not_modelled};
inline constexpr Field<Csr> kCti{"CTI", 1, 1, A::wo, not_modelled};
inline constexpr Field<Csr> kTpie{"TPIE", 2, 1, A::rw, not_modelled};
inline constexpr Field<Csr> kTef{"TEF", 8, 1, A::ro};
inline constexpr Field<Csr> kTif{"TIF", 9, 1, A::ro};
inline constexpr Reg<Csr> kCsr{"CSR", 0x34, 0, {kCte, kCti, kTpie, kTef, kTif}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    std::vector<RegisterSpec> s(kDr.begin(), kDr.end());
    s.push_back(kRtccr);
    s.push_back(kCr);
    s.push_back(kCsr);
    return s;
}

}  // namespace lumidrift::sim::bkp
