#pragma once
// Registers and fields of the SPIs, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/spi.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::spi {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;

// CR1
struct Cr1;
inline constexpr Field<Cr1> kCpha{"CPHA", 0, 1, A::rw};
inline constexpr Field<Cr1> kCpol{"CPOL", 1, 1, A::rw};
inline constexpr Field<Cr1> kMstr{"MSTR", 2, 1, A::rw};
inline constexpr Field<Cr1> kBr{"BR", 3, 3, A::rw};
inline constexpr Field<Cr1> kSpe{"SPE", 6, 1, A::rw};
inline constexpr Field<Cr1> kLsbfirst{"LSBFIRST", 7, 1, A::rw};
inline constexpr Field<Cr1> kSsi{"SSI", 8, 1, A::rw};
inline constexpr Field<Cr1> kSsm{"SSM", 9, 1, A::rw};
inline constexpr Field<Cr1> kRxonly{"RXONLY", 10, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kDff{"DFF", 11, 1, A::rw};
inline constexpr Field<Cr1> kCrcnext{"CRCNEXT", 12, 1, A::rw};
inline constexpr Field<Cr1> kCrcen{"CRCEN", 13, 1, A::rw};
inline constexpr Field<Cr1> kBidioe{"BIDIOE", 14, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kBidimode{"BIDIMODE", 15, 1, A::rw, not_modelled};
inline constexpr Reg<Cr1> kCr1{
    "CR1",
    0x00,
    0,
    {kCpha, kCpol, kMstr, kBr, kSpe, kLsbfirst, kSsi, kSsm, kRxonly, kDff, kCrcnext, kCrcen, kBidioe, kBidimode}};

// CR2
struct Cr2;
inline constexpr Field<Cr2> kRxdmaen{"RXDMAEN", 0, 1, A::rw};
inline constexpr Field<Cr2> kTxdmaen{"TXDMAEN", 1, 1, A::rw};
inline constexpr Field<Cr2> kSsoe{"SSOE", 2, 1, A::rw};
inline constexpr Field<Cr2> kErrie{"ERRIE", 5, 1, A::rw};
inline constexpr Field<Cr2> kRxneie{"RXNEIE", 6, 1, A::rw};
inline constexpr Field<Cr2> kTxeie{"TXEIE", 7, 1, A::rw};
inline constexpr Reg<Cr2> kCr2{"CR2", 0x04, 0, {kRxdmaen, kTxdmaen, kSsoe, kErrie, kRxneie, kTxeie}};

// SR
struct Sr;
inline constexpr Field<Sr> kRxne{"RXNE", 0, 1, A::ro};
inline constexpr Field<Sr> kTxe{"TXE", 1, 1, A::ro};
inline constexpr Field<Sr> kCrcerr{"CRCERR", 4, 1, A::rc_w0};
inline constexpr Field<Sr> kModf{"MODF", 5, 1, A::ro};
inline constexpr Field<Sr> kOvr{"OVR", 6, 1, A::ro};
inline constexpr Field<Sr> kBsy{"BSY", 7, 1, A::ro};
inline constexpr Reg<Sr> kSr{"SR", 0x08, kTxe.mask(), {kRxne, kTxe, kCrcerr, kModf, kOvr, kBsy}};

struct Dr;
inline constexpr Field<Dr> kData{"DR", 0, 16, A::rw};
inline constexpr Reg<Dr> kDr{"DR", 0x0C, 0, {kData}};
struct Crcpr;
inline constexpr Field<Crcpr> kCrcPoly{"CRCPOLY", 0, 16, A::rw};
struct Rxcrcr;
inline constexpr Field<Rxcrcr> kRxCrc{"RXCRC", 0, 16, A::ro};
inline constexpr Reg<Rxcrcr> kRxcrcr{"RXCRCR", 0x14, 0, {kRxCrc}};
inline constexpr Reg<Crcpr> kCrcpr{"CRCPR", 0x10, 0x0007, {kCrcPoly}};
struct Txcrcr;
inline constexpr Field<Txcrcr> kTxCrc{"TXCRC", 0, 16, A::ro};
inline constexpr Reg<Txcrcr> kTxcrcr{"TXCRCR", 0x18, 0, {kTxCrc}};

// I2SCFGR, I2SPR: this chip has no I2S; the registers keep what is written, and a change is
// reported.
struct I2scfgr;
inline constexpr Field<I2scfgr> kChlen{"CHLEN", 0, 1, A::rw, not_modelled};
inline constexpr Field<I2scfgr> kDatlen{"DATLEN", 1, 2, A::rw, not_modelled};
inline constexpr Field<I2scfgr> kCkpol{"CKPOL", 3, 1, A::rw, not_modelled};
inline constexpr Field<I2scfgr> kI2sstd{"I2SSTD", 4, 2, A::rw, not_modelled};
inline constexpr Field<I2scfgr> kPcmsync{"PCMSYNC", 7, 1, A::rw, not_modelled};
inline constexpr Field<I2scfgr> kI2scfg{"I2SCFG", 8, 2, A::rw, not_modelled};
inline constexpr Field<I2scfgr> kI2se{"I2SE", 10, 1, A::rw, not_modelled};
inline constexpr Field<I2scfgr> kI2smod{"I2SMOD", 11, 1, A::rw, not_modelled};
inline constexpr Reg<I2scfgr> kI2scfgr{
    "I2SCFGR", 0x1C, 0, {kChlen, kDatlen, kCkpol, kI2sstd, kPcmsync, kI2scfg, kI2se, kI2smod}};
struct I2spr;
inline constexpr Field<I2spr> kI2sdiv{"I2SDIV", 0, 8, A::rw, not_modelled};
inline constexpr Field<I2spr> kOdd{"ODD", 8, 1, A::rw, not_modelled};
inline constexpr Field<I2spr> kMckoe{"MCKOE", 9, 1, A::rw, not_modelled};
inline constexpr Reg<I2spr> kI2spr{"I2SPR", 0x20, 0x0002, {kI2sdiv, kOdd, kMckoe}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    return {
        kCr1, kCr2, kSr, kDr, kCrcpr, kRxcrcr, kTxcrcr, kI2scfgr, kI2spr,
    };
}

}  // namespace lumidrift::sim::spi
