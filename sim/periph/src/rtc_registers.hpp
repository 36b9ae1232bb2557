#pragma once
// Registers and fields of the RTC, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/rtc.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::rtc {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;
inline constexpr std::uint64_t kCounterRange = std::uint64_t{1} << 32;

// CRH
struct Crh;
inline constexpr Field<Crh> kSecie{"SECIE", 0, 1, A::rw};
inline constexpr Field<Crh> kAlrie{"ALRIE", 1, 1, A::rw};
inline constexpr Field<Crh> kOwie{"OWIE", 2, 1, A::rw};
inline constexpr Reg<Crh> kCrh{"CRH", 0x00, 0, {kSecie, kAlrie, kOwie}};
// CRL
struct Crl;
inline constexpr Field<Crl> kSecf{"SECF", 0, 1, A::rc_w0};
inline constexpr Field<Crl> kAlrf{"ALRF", 1, 1, A::rc_w0};
inline constexpr Field<Crl> kOwf{"OWF", 2, 1, A::rc_w0};
inline constexpr Field<Crl> kRsf{"RSF", 3, 1, A::rc_w0};
inline constexpr Field<Crl> kCnf{"CNF", 4, 1, A::rw};
inline constexpr Field<Crl> kRtoff{"RTOFF", 5, 1, A::ro};
inline constexpr Reg<Crl> kCrl{"CRL", 0x04, kRtoff.mask(), {kSecf, kAlrf, kOwf, kRsf, kCnf, kRtoff}};
// The halves of PRL, DIV, CNT and ALR.
inline constexpr std::uint32_t kPrlReset = 0x8000;
inline constexpr std::uint32_t kAlrReset = 0xFFFF'FFFF;
struct Prlh;
inline constexpr Field<Prlh> kPrlHigh{"PRL", 0, 4, A::wo};
inline constexpr Reg<Prlh> kPrlh{"PRLH", 0x08, 0, {kPrlHigh}};
struct Prll;
inline constexpr Field<Prll> kPrlLow{"PRL", 0, 16, A::wo};
inline constexpr Reg<Prll> kPrll{"PRLL", 0x0C, kPrlReset, {kPrlLow}};
struct Divh;
inline constexpr Field<Divh> kDivHigh{"DIV", 0, 4, A::ro};
inline constexpr Reg<Divh> kDivh{"DIVH", 0x10, 0, {kDivHigh}};
struct Divl;
inline constexpr Field<Divl> kDivLow{"DIV", 0, 16, A::ro};
inline constexpr Reg<Divl> kDivl{"DIVL", 0x14, kPrlReset, {kDivLow}};
struct CntHalf;  // CNTH and CNTL
inline constexpr Field<CntHalf> kCntHalf{"CNT", 0, 16, A::rw};
inline constexpr Reg<CntHalf> kCnth{"CNTH", 0x18, 0, {kCntHalf}};
inline constexpr Reg<CntHalf> kCntl{"CNTL", 0x1C, 0, {kCntHalf}};
struct AlrHalf;  // ALRH and ALRL
inline constexpr Field<AlrHalf> kAlrHalf{"ALR", 0, 16, A::wo};
inline constexpr Reg<AlrHalf> kAlrh{"ALRH", 0x20, kAlrReset >> 16, {kAlrHalf}};
inline constexpr Reg<AlrHalf> kAlrl{"ALRL", 0x24, kAlrReset & 0xFFFF, {kAlrHalf}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    return {kCrh, kCrl, kPrlh, kPrll, kDivh, kDivl, kCnth, kCntl, kAlrh, kAlrl};
}

}  // namespace lumidrift::sim::rtc
