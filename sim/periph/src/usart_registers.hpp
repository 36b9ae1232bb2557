#pragma once
// Registers and fields of the USARTs, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/usart.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::usart {

using A = Access;

// SR
struct Sr;
inline constexpr Field<Sr> kPe{"PE", 0, 1, A::ro};
inline constexpr Field<Sr> kFe{"FE", 1, 1, A::ro};
inline constexpr Field<Sr> kNe{"NE", 2, 1, A::ro};
inline constexpr Field<Sr> kOre{"ORE", 3, 1, A::ro};
inline constexpr Field<Sr> kIdle{"IDLE", 4, 1, A::ro};
inline constexpr Field<Sr> kRxne{"RXNE", 5, 1, A::rc_w0};
inline constexpr Field<Sr> kTc{"TC", 6, 1, A::rc_w0};
inline constexpr Field<Sr> kTxe{"TXE", 7, 1, A::ro};
inline constexpr Field<Sr> kLbd{"LBD", 8, 1, A::rc_w0, not_modelled};
inline constexpr Field<Sr> kCts{"CTS", 9, 1, A::rc_w0, not_modelled};
inline constexpr Reg<Sr> kSr{
    "SR", 0x00, kTc.mask() | kTxe.mask(), {kPe, kFe, kNe, kOre, kIdle, kRxne, kTc, kTxe, kLbd, kCts}};
// Cleared by a read of SR followed by a read of DR.
inline constexpr std::uint32_t kReadClearedFlags = kPe.mask() | kFe.mask() | kNe.mask() | kOre.mask() | kIdle.mask();

// DR, declared as one 9-bit number
struct Dr;
inline constexpr Field<Dr> kData{"DR", 0, 9, A::rw};
inline constexpr Reg<Dr> kDr{"DR", 0x04, 0, A::rw, kData.mask()};

// BRR
struct Brr;
inline constexpr Field<Brr> kDivFraction{"DIV_Fraction", 0, 4, A::rw};
inline constexpr Field<Brr> kDivMantissa{"DIV_Mantissa", 4, 12, A::rw};
inline constexpr Reg<Brr> kBrr{"BRR", 0x08, 0, {kDivFraction, kDivMantissa}};
inline constexpr std::uint32_t kBrrMask = kDivFraction.mask() | kDivMantissa.mask();

// CR1
struct Cr1;
inline constexpr Field<Cr1> kSbk{"SBK", 0, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kRwu{"RWU", 1, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kRe{"RE", 2, 1, A::rw};
inline constexpr Field<Cr1> kTe{"TE", 3, 1, A::rw};
inline constexpr Field<Cr1> kIdleie{"IDLEIE", 4, 1, A::rw};
inline constexpr Field<Cr1> kRxneie{"RXNEIE", 5, 1, A::rw};
inline constexpr Field<Cr1> kTcie{"TCIE", 6, 1, A::rw};
inline constexpr Field<Cr1> kTxeie{"TXEIE", 7, 1, A::rw};
inline constexpr Field<Cr1> kPeie{"PEIE", 8, 1, A::rw};
inline constexpr Field<Cr1> kPs{"PS", 9, 1, A::rw};
inline constexpr Field<Cr1> kPce{"PCE", 10, 1, A::rw};
inline constexpr Field<Cr1> kWake{"WAKE", 11, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kM{"M", 12, 1, A::rw};
inline constexpr Field<Cr1> kUe{"UE", 13, 1, A::rw};
inline constexpr Reg<Cr1> kCr1{
    "CR1", 0x0C, 0, {kSbk, kRwu, kRe, kTe, kIdleie, kRxneie, kTcie, kTxeie, kPeie, kPs, kPce, kWake, kM, kUe}};

// CR2
struct Cr2;
inline constexpr Field<Cr2> kAdd{"ADD", 0, 4, A::rw, not_modelled};
inline constexpr Field<Cr2> kLbdl{"LBDL", 5, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kLbdie{"LBDIE", 6, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kLbcl{"LBCL", 8, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kCpha{"CPHA", 9, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kCpol{"CPOL", 10, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kClken{"CLKEN", 11, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kStop{"STOP", 12, 2, A::rw};
inline constexpr Field<Cr2> kLinen{"LINEN", 14, 1, A::rw, not_modelled};
inline constexpr Reg<Cr2> kCr2{"CR2", 0x10, 0, {kAdd, kLbdl, kLbdie, kLbcl, kCpha, kCpol, kClken, kStop, kLinen}};

// CR3
struct Cr3;
inline constexpr Field<Cr3> kEie{"EIE", 0, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kIren{"IREN", 1, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kIrlp{"IRLP", 2, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kHdsel{"HDSEL", 3, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kNack{"NACK", 4, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kScen{"SCEN", 5, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kDmar{"DMAR", 6, 1, A::rw};
inline constexpr Field<Cr3> kDmat{"DMAT", 7, 1, A::rw};
inline constexpr Field<Cr3> kRtse{"RTSE", 8, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kCtse{"CTSE", 9, 1, A::rw, not_modelled};
inline constexpr Field<Cr3> kCtsie{"CTSIE", 10, 1, A::rw, not_modelled};
inline constexpr Reg<Cr3> kCr3{
    "CR3", 0x14, 0, {kEie, kIren, kIrlp, kHdsel, kNack, kScen, kDmar, kDmat, kRtse, kCtse, kCtsie}};

// GTPR
struct Gtpr;
inline constexpr Field<Gtpr> kPsc{"PSC", 0, 8, A::rw, not_modelled};
inline constexpr Field<Gtpr> kGt{"GT", 8, 8, A::rw, not_modelled};
inline constexpr Reg<Gtpr> kGtpr{"GTPR", 0x18, 0, {kPsc, kGt}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    return {
        kSr, kDr, kBrr, kCr1, kCr2, kCr3, kGtpr,
    };
}

}  // namespace lumidrift::sim::usart
