#pragma once
// Registers and fields of the flash interface, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/flash.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::flash {

using A = Access;

// ACR
struct Acr;
inline constexpr Field<Acr> kLatency{"LATENCY", 0, 3, A::rw};
inline constexpr Field<Acr> kHlfcya{"HLFCYA", 3, 1, A::rw};  // costs no cycle: the core's timing table says why
inline constexpr Field<Acr> kPrftbe{"PRFTBE", 4, 1, A::rw};
inline constexpr Field<Acr> kPrftbs{"PRFTBS", 5, 1, A::ro};
inline constexpr Reg<Acr> kAcr{"ACR", 0x00, kPrftbe.mask() | kPrftbs.mask(), {kLatency, kHlfcya, kPrftbe, kPrftbs}};

// KEYR, OPTKEYR, AR
struct Keyr;
inline constexpr Field<Keyr> kFkey{"FKEYR", 0, 32, A::wo};
inline constexpr Reg<Keyr> kKeyr{"KEYR", 0x04, 0, {kFkey}};
struct Optkeyr;
inline constexpr Field<Optkeyr> kOptkey{"OPTKEYR", 0, 32, A::wo};
inline constexpr Reg<Optkeyr> kOptkeyr{"OPTKEYR", 0x08, 0, {kOptkey}};
struct Ar;
inline constexpr Field<Ar> kFar{"FAR", 0, 32, A::wo};
inline constexpr Reg<Ar> kAr{"AR", 0x14, 0, {kFar}};

// SR
struct Sr;
inline constexpr Field<Sr> kBsy{"BSY", 0, 1, A::ro};
inline constexpr Field<Sr> kPgerr{"PGERR", 2, 1, A::rc_w1};
inline constexpr Field<Sr> kWrprterr{"WRPRTERR", 4, 1, A::rc_w1};  // never set: nothing is write-protected
inline constexpr Field<Sr> kEop{"EOP", 5, 1, A::rc_w1};
inline constexpr Reg<Sr> kSr{"SR", 0x0C, 0, {kBsy, kPgerr, kWrprterr, kEop}};

// CR
struct Cr;
inline constexpr Field<Cr> kPg{"PG", 0, 1, A::rw};
inline constexpr Field<Cr> kPer{"PER", 1, 1, A::rw};
inline constexpr Field<Cr> kMer{"MER", 2, 1, A::rw};
inline constexpr Field<Cr> kOptpg{"OPTPG", 4, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kOpter{"OPTER", 5, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kStrt{"STRT", 6, 1, A::rw};
inline constexpr Field<Cr> kLock{"LOCK", 7, 1, A::rw};
inline constexpr Field<Cr> kOptwre{"OPTWRE", 9, 1, A::rc_w0};  // set by the OPTKEYR sequence
inline constexpr Field<Cr> kErrie{"ERRIE", 10, 1, A::rw};
inline constexpr Field<Cr> kEopie{"EOPIE", 12, 1, A::rw};
inline constexpr Reg<Cr> kCr{
    "CR", 0x10, kLock.mask(), {kPg, kPer, kMer, kOptpg, kOpter, kStrt, kLock, kOptwre, kErrie, kEopie}};

// Option bytes as an erased part shows them: no read protection, every user option at 1.
struct Obr;
inline constexpr Reg<Obr> kObr{"OBR", 0x1C, 0x03FF'FFFC, A::ro};
struct Wrpr;
inline constexpr Reg<Wrpr> kWrpr{"WRPR", 0x20, 0xFFFF'FFFF, A::ro};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kAcr, kKeyr, kOptkeyr, kSr, kCr, kAr, kObr, kWrpr}; }

}  // namespace lumidrift::sim::flash
