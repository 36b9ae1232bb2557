#pragma once
// Registers and fields of the system control block (0xE000ED00), each declared once. The SCB's
// register table is built from these and its logic, the fault status bits the core raises and the
// fault diagnostics use them.
#include <array>
#include <cstdint>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::scb {

using A = Access;

// Bits of all fields of `fields`: the implemented bits of a register whose bits all share one access kind.
template <std::size_t N>
constexpr std::uint32_t bits_of(const std::array<Field, N>& fields) {
    std::uint32_t m = 0;
    for (const Field& f : fields) m |= f.mask();
    return m;
}

// ICSR
constexpr Field kVectactive{"VECTACTIVE", 0, 9, A::ro};
constexpr Field kRettobase{"RETTOBASE", 11, 1, A::ro};
constexpr Field kVectpending{"VECTPENDING", 12, 10, A::ro};
constexpr Field kIsrpending{"ISRPENDING", 22, 1, A::ro};
constexpr Field kPendstclr{"PENDSTCLR", 25, 1, A::wo};
constexpr Field kPendstset{"PENDSTSET", 26, 1, A::rw};
constexpr Field kPendsvclr{"PENDSVCLR", 27, 1, A::wo};
constexpr Field kPendsvset{"PENDSVSET", 28, 1, A::rw};
constexpr Field kNmipendset{"NMIPENDSET", 31, 1, A::rw};

// VTOR
constexpr Field kTbloff{"TBLOFF", 7, 23, A::rw};

// AIRCR
constexpr Field kVectreset{"VECTRESET", 0, 1, A::wo};
constexpr Field kVectclractive{"VECTCLRACTIVE", 1, 1, A::wo};
constexpr Field kSysresetreq{"SYSRESETREQ", 2, 1, A::wo};
constexpr Field kPrigroup{"PRIGROUP", 8, 3, A::rw};
constexpr Field kEndianness{"ENDIANNESS", 15, 1, A::ro};
constexpr Field kVectkey{"VECTKEY", 16, 16, A::rw};
constexpr std::uint32_t kVectkeyWrite = 0x05FA;  // the key a write must carry
constexpr std::uint32_t kVectkeyRead = 0xFA05;   // what the key field reads

// SCR
constexpr Field kSleeponexit{"SLEEPONEXIT", 1, 1, A::rw};
constexpr Field kSleepdeep{"SLEEPDEEP", 2, 1, A::rw};
constexpr Field kSevonpend{"SEVONPEND", 4, 1, A::rw};

// CCR
constexpr Field kNonbasethrdena{"NONBASETHRDENA", 0, 1, A::rw, not_modelled};
constexpr Field kUsersetmpend{"USERSETMPEND", 1, 1, A::rw, not_modelled};
constexpr Field kUnalignTrp{"UNALIGN_TRP", 3, 1, A::rw};
constexpr Field kDiv0Trp{"DIV_0_TRP", 4, 1, A::rw};
constexpr Field kBfhfnmign{"BFHFNMIGN", 8, 1, A::rw, not_modelled};
constexpr Field kStkalign{"STKALIGN", 9, 1, A::rw};

// SHCSR: active and pended flags of the system exceptions, and the fault enables. The flags are
// read-write on the chip; here they show the exception state, and a write that would change it is
// reported as not modelled.
constexpr Field kMemfaultact{"MEMFAULTACT", 0, 1, A::ro};
constexpr Field kBusfaultact{"BUSFAULTACT", 1, 1, A::ro};
constexpr Field kUsgfaultact{"USGFAULTACT", 3, 1, A::ro};
constexpr Field kSvcallact{"SVCALLACT", 7, 1, A::ro};
constexpr Field kMonitoract{"MONITORACT", 8, 1, A::ro};
constexpr Field kPendsvact{"PENDSVACT", 10, 1, A::ro};
constexpr Field kSystickact{"SYSTICKACT", 11, 1, A::ro};
constexpr Field kUsgfaultpended{"USGFAULTPENDED", 12, 1, A::ro};
constexpr Field kMemfaultpended{"MEMFAULTPENDED", 13, 1, A::ro};
constexpr Field kBusfaultpended{"BUSFAULTPENDED", 14, 1, A::ro};
constexpr Field kSvcallpended{"SVCALLPENDED", 15, 1, A::ro};
constexpr Field kMemfaultena{"MEMFAULTENA", 16, 1, A::rw};
constexpr Field kBusfaultena{"BUSFAULTENA", 17, 1, A::rw};
constexpr Field kUsgfaultena{"USGFAULTENA", 18, 1, A::rw};

// CFSR: MemManage (7:0), BusFault (15:8) and UsageFault (31:16) status, each bit cleared by writing 1.
constexpr Field kIaccviol{"IACCVIOL", 0, 1, A::rc_w1};
constexpr Field kDaccviol{"DACCVIOL", 1, 1, A::rc_w1};
constexpr Field kMunstkerr{"MUNSTKERR", 3, 1, A::rc_w1};
constexpr Field kMstkerr{"MSTKERR", 4, 1, A::rc_w1};
constexpr Field kMmarvalid{"MMARVALID", 7, 1, A::rc_w1};
constexpr Field kIbuserr{"IBUSERR", 8, 1, A::rc_w1};
constexpr Field kPreciserr{"PRECISERR", 9, 1, A::rc_w1};
constexpr Field kImpreciserr{"IMPRECISERR", 10, 1, A::rc_w1};
constexpr Field kUnstkerr{"UNSTKERR", 11, 1, A::rc_w1};
constexpr Field kStkerr{"STKERR", 12, 1, A::rc_w1};
constexpr Field kBfarvalid{"BFARVALID", 15, 1, A::rc_w1};
constexpr Field kUndefinstr{"UNDEFINSTR", 16, 1, A::rc_w1};
constexpr Field kInvstate{"INVSTATE", 17, 1, A::rc_w1};
constexpr Field kInvpc{"INVPC", 18, 1, A::rc_w1};
constexpr Field kNocp{"NOCP", 19, 1, A::rc_w1};
constexpr Field kUnaligned{"UNALIGNED", 24, 1, A::rc_w1};
constexpr Field kDivbyzero{"DIVBYZERO", 25, 1, A::rc_w1};
constexpr std::array<Field, 17> kCfsrFields = {{kIaccviol, kDaccviol, kMunstkerr, kMstkerr, kMmarvalid, kIbuserr,
                                                kPreciserr, kImpreciserr, kUnstkerr, kStkerr, kBfarvalid, kUndefinstr,
                                                kInvstate, kInvpc, kNocp, kUnaligned, kDivbyzero}};

// HFSR
constexpr Field kVecttbl{"VECTTBL", 1, 1, A::rc_w1};
constexpr Field kForced{"FORCED", 30, 1, A::rc_w1};
constexpr Field kDebugevt{"DEBUGEVT", 31, 1, A::rc_w1};
constexpr std::array<Field, 3> kHfsrFields = {{kVecttbl, kForced, kDebugevt}};

// DFSR
constexpr Field kDfsrBkpt{"BKPT", 1, 1, A::rc_w1};  // a BKPT instruction halted the core
constexpr std::array<Field, 5> kDfsrFields = {{{"HALTED", 0, 1, A::rc_w1},
                                               kDfsrBkpt,
                                               {"DWTTRAP", 2, 1, A::rc_w1},
                                               {"VCATCH", 3, 1, A::rc_w1},
                                               {"EXTERNAL", 4, 1, A::rc_w1}}};

constexpr Reg kCpuid{"CPUID", 0x00, 0x411F'C231, A::ro};  // Cortex-M3 r1p1
constexpr Reg kIcsr{"ICSR", 0x04};
constexpr Reg kVtor{"VTOR", 0x08};
constexpr Reg kAircr{"AIRCR", 0x0C, kVectkey.value(kVectkeyRead)};
constexpr Reg kScr{"SCR", 0x10};
constexpr Reg kCcr{"CCR", 0x14};  // STKALIGN resets to 0 on r1p1
// Priority bytes of exceptions 4-15, bits 7:4 of each implemented.
constexpr Reg kShpr1{"SHPR1", 0x18, 0, A::rw, 0x00F0'F0F0u};
constexpr Reg kShpr2{"SHPR2", 0x1C, 0, A::rw, 0xF000'0000u};
constexpr Reg kShpr3{"SHPR3", 0x20, 0, A::rw, 0xF0F0'00F0u};
constexpr Reg kShcsr{"SHCSR", 0x24};
// The fault status registers are tabled as whole rc_w1 registers over the bits of their fields.
constexpr Reg kCfsr{"CFSR", 0x28, 0, A::rc_w1, bits_of(kCfsrFields)};
constexpr Reg kHfsr{"HFSR", 0x2C, 0, A::rc_w1, bits_of(kHfsrFields)};
constexpr Reg kDfsr{"DFSR", 0x30, 0, A::rc_w1, bits_of(kDfsrFields)};
constexpr Reg kMmfar{"MMFAR", 0x34};
constexpr Reg kBfar{"BFAR", 0x38};

}  // namespace lumidrift::sim::scb
