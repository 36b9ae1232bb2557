#pragma once
// Registers and fields of the I2C interfaces, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/i2c.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::i2c {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;

// CR1
struct Cr1;
inline constexpr Field<Cr1> kPe{"PE", 0, 1, A::rw};
inline constexpr Field<Cr1> kSmbus{"SMBUS", 1, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kSmbtype{"SMBTYPE", 3, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kEnarp{"ENARP", 4, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kEnpec{"ENPEC", 5, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kEngc{"ENGC", 6, 1, A::rw};
inline constexpr Field<Cr1> kNostretch{"NOSTRETCH", 7, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kStart{"START", 8, 1, A::rw};
inline constexpr Field<Cr1> kStop{"STOP", 9, 1, A::rw};
inline constexpr Field<Cr1> kAck{"ACK", 10, 1, A::rw};
inline constexpr Field<Cr1> kPos{"POS", 11, 1, A::rw};
inline constexpr Field<Cr1> kPec{"PEC", 12, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kAlert{"ALERT", 13, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kSwrst{"SWRST", 15, 1, A::rw};
inline constexpr Reg<Cr1> kCr1{
    "CR1",
    0x00,
    0,
    {kPe, kSmbus, kSmbtype, kEnarp, kEnpec, kEngc, kNostretch, kStart, kStop, kAck, kPos, kPec, kAlert, kSwrst}};

// CR2
struct Cr2;
inline constexpr Field<Cr2> kFreq{"FREQ", 0, 6, A::rw};
inline constexpr Field<Cr2> kIterren{"ITERREN", 8, 1, A::rw};
inline constexpr Field<Cr2> kItevten{"ITEVTEN", 9, 1, A::rw};
inline constexpr Field<Cr2> kItbufen{"ITBUFEN", 10, 1, A::rw};
inline constexpr Field<Cr2> kDmaen{"DMAEN", 11, 1, A::rw};
inline constexpr Field<Cr2> kLast{"LAST", 12, 1, A::rw};
inline constexpr Reg<Cr2> kCr2{"CR2", 0x04, 0, {kFreq, kIterren, kItevten, kItbufen, kDmaen, kLast}};

// OAR1, OAR2: the own addresses a slave answers.
struct Oar1;
inline constexpr Field<Oar1> kAdd0{"ADD0", 0, 1, A::rw};
inline constexpr Field<Oar1> kAdd71{"ADD", 1, 7, A::rw};
inline constexpr Field<Oar1> kAdd98{"ADD98", 8, 2, A::rw};
inline constexpr Field<Oar1> kOarBit14{"BIT14", 14, 1, A::rw};  // kept at 1 by software, as the manual asks
inline constexpr Field<Oar1> kAddmode{"ADDMODE", 15, 1, A::rw};
inline constexpr Reg<Oar1> kOar1{"OAR1", 0x08, 0, {kAdd0, kAdd71, kAdd98, kOarBit14, kAddmode}};
struct Oar2;
inline constexpr Field<Oar2> kEndual{"ENDUAL", 0, 1, A::rw};
inline constexpr Field<Oar2> kAdd2{"ADD2", 1, 7, A::rw};
inline constexpr Reg<Oar2> kOar2{"OAR2", 0x0C, 0, {kEndual, kAdd2}};

struct Dr;
inline constexpr Field<Dr> kData{"DR", 0, 8, A::rw};
inline constexpr Reg<Dr> kDr{"DR", 0x10, 0, {kData}};

// SR1
struct Sr1;
inline constexpr Field<Sr1> kSb{"SB", 0, 1, A::ro};
inline constexpr Field<Sr1> kAddr{"ADDR", 1, 1, A::ro};
inline constexpr Field<Sr1> kBtf{"BTF", 2, 1, A::ro};
inline constexpr Field<Sr1> kAdd10{"ADD10", 3, 1, A::ro};
inline constexpr Field<Sr1> kStopf{"STOPF", 4, 1, A::ro};
inline constexpr Field<Sr1> kRxne{"RxNE", 6, 1, A::ro};
inline constexpr Field<Sr1> kTxe{"TxE", 7, 1, A::ro};
inline constexpr Field<Sr1> kBerr{"BERR", 8, 1, A::rc_w0};
inline constexpr Field<Sr1> kArlo{"ARLO", 9, 1, A::rc_w0};
inline constexpr Field<Sr1> kAf{"AF", 10, 1, A::rc_w0};
inline constexpr Field<Sr1> kOvr{"OVR", 11, 1, A::rc_w0};
inline constexpr Field<Sr1> kPecerr{"PECERR", 12, 1, A::rc_w0};
inline constexpr Field<Sr1> kTimeout{"TIMEOUT", 14, 1, A::rc_w0};
inline constexpr Field<Sr1> kSmbalert{"SMBALERT", 15, 1, A::rc_w0};
inline constexpr Reg<Sr1> kSr1{
    "SR1",
    0x14,
    0,
    {kSb, kAddr, kBtf, kAdd10, kStopf, kRxne, kTxe, kBerr, kArlo, kAf, kOvr, kPecerr, kTimeout, kSmbalert}};
inline constexpr std::uint32_t kErrorFlags =
    kBerr.mask() | kArlo.mask() | kAf.mask() | kOvr.mask() | kPecerr.mask() | kTimeout.mask() | kSmbalert.mask();
inline constexpr std::uint32_t kEventFlags = kSb.mask() | kAddr.mask() | kBtf.mask() | kAdd10.mask() | kStopf.mask();

// SR2
struct Sr2;
inline constexpr Field<Sr2> kMsl{"MSL", 0, 1, A::ro};
inline constexpr Field<Sr2> kBusy{"BUSY", 1, 1, A::ro};
inline constexpr Field<Sr2> kTra{"TRA", 2, 1, A::ro};
inline constexpr Field<Sr2> kGencall{"GENCALL", 4, 1, A::ro};
inline constexpr Field<Sr2> kSmbdefault{"SMBDEFAULT", 5, 1, A::ro};
inline constexpr Field<Sr2> kSmbhost{"SMBHOST", 6, 1, A::ro};
inline constexpr Field<Sr2> kDualf{"DUALF", 7, 1, A::ro};
inline constexpr Field<Sr2> kPecValue{"PEC", 8, 8, A::ro};
inline constexpr Reg<Sr2> kSr2{"SR2", 0x18, 0, {kMsl, kBusy, kTra, kGencall, kSmbdefault, kSmbhost, kDualf, kPecValue}};

// CCR, TRISE. TRISE stretches SCL's high time by the lines' rise time, which is 0 on the board's
// ideal wires: the period follows from CCR alone.
struct Ccr;
inline constexpr Field<Ccr> kCcrValue{"CCR", 0, 12, A::rw};
inline constexpr Field<Ccr> kDuty{"DUTY", 14, 1, A::rw};
inline constexpr Field<Ccr> kFs{"F_S", 15, 1, A::rw};  // F/S in the manual
struct Trise;
inline constexpr Field<Trise> kTriseValue{"TRISE", 0, 6, A::rw};
inline constexpr Reg<Trise> kTrise{"TRISE", 0x20, 0x0002, {kTriseValue}};
inline constexpr Reg<Ccr> kCcr{"CCR", 0x1C, 0, {kCcrValue, kDuty, kFs}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    return {
        kCr1, kCr2, kOar1, kOar2, kDr, kSr1, kSr2, kCcr, kTrise,
    };
}

}  // namespace lumidrift::sim::i2c
