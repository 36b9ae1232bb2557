#pragma once
// Registers and fields of the system control block (0xE000ED00), each declared once. The SCB's
// register table is built from these and its logic, the fault status bits the core raises and the
// fault diagnostics use them.
#include <array>
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::scb {

using A = Access;

// Bits of all fields of `fields`: the implemented bits of a register whose bits all share one access kind.
template <class R, std::size_t N>
inline constexpr std::uint32_t bits_of(const std::array<Field<R>, N>& fields) {
    std::uint32_t m = 0;
    for (const FieldSpec& f : fields) m |= f.mask();
    return m;
}

// ICSR
struct Icsr;
inline constexpr Field<Icsr> kVectactive{"VECTACTIVE", 0, 9, A::ro};
inline constexpr Field<Icsr> kRettobase{"RETTOBASE", 11, 1, A::ro};
inline constexpr Field<Icsr> kVectpending{"VECTPENDING", 12, 10, A::ro};
inline constexpr Field<Icsr> kIsrpending{"ISRPENDING", 22, 1, A::ro};
inline constexpr Field<Icsr> kPendstclr{"PENDSTCLR", 25, 1, A::wo};
inline constexpr Field<Icsr> kPendstset{"PENDSTSET", 26, 1, A::rw};
inline constexpr Field<Icsr> kPendsvclr{"PENDSVCLR", 27, 1, A::wo};
inline constexpr Field<Icsr> kPendsvset{"PENDSVSET", 28, 1, A::rw};
inline constexpr Field<Icsr> kNmipendset{"NMIPENDSET", 31, 1, A::rw};

// VTOR
struct Vtor;
inline constexpr Field<Vtor> kTbloff{"TBLOFF", 7, 23, A::rw};

// AIRCR
struct Aircr;
inline constexpr Field<Aircr> kVectreset{"VECTRESET", 0, 1, A::wo};
inline constexpr Field<Aircr> kVectclractive{"VECTCLRACTIVE", 1, 1, A::wo};
inline constexpr Field<Aircr> kSysresetreq{"SYSRESETREQ", 2, 1, A::wo};
inline constexpr Field<Aircr> kPrigroup{"PRIGROUP", 8, 3, A::rw};
inline constexpr Field<Aircr> kEndianness{"ENDIANNESS", 15, 1, A::ro};
inline constexpr Field<Aircr> kVectkey{"VECTKEY", 16, 16, A::rw};
inline constexpr std::uint32_t kVectkeyWrite = 0x05FA;  // the key a write must carry
inline constexpr std::uint32_t kVectkeyRead = 0xFA05;   // what the key field reads

// SCR
struct Scr;
inline constexpr Field<Scr> kSleeponexit{"SLEEPONEXIT", 1, 1, A::rw};
inline constexpr Field<Scr> kSleepdeep{"SLEEPDEEP", 2, 1, A::rw};
inline constexpr Field<Scr> kSevonpend{"SEVONPEND", 4, 1, A::rw};

// CCR
struct Ccr;
inline constexpr Field<Ccr> kNonbasethrdena{"NONBASETHRDENA", 0, 1, A::rw, not_modelled};
inline constexpr Field<Ccr> kUsersetmpend{"USERSETMPEND", 1, 1, A::rw, not_modelled};
inline constexpr Field<Ccr> kUnalignTrp{"UNALIGN_TRP", 3, 1, A::rw};
inline constexpr Field<Ccr> kDiv0Trp{"DIV_0_TRP", 4, 1, A::rw};
inline constexpr Field<Ccr> kBfhfnmign{"BFHFNMIGN", 8, 1, A::rw, not_modelled};
inline constexpr Field<Ccr> kStkalign{"STKALIGN", 9, 1, A::rw};

// SHCSR: active and pended flags of the system exceptions, and the fault enables. The flags are
// read-write on the chip; here they show the exception state, and a write that would change it is
// reported as not modelled.
struct Shcsr;
inline constexpr Field<Shcsr> kMemfaultact{"MEMFAULTACT", 0, 1, A::ro};
inline constexpr Field<Shcsr> kBusfaultact{"BUSFAULTACT", 1, 1, A::ro};
inline constexpr Field<Shcsr> kUsgfaultact{"USGFAULTACT", 3, 1, A::ro};
inline constexpr Field<Shcsr> kSvcallact{"SVCALLACT", 7, 1, A::ro};
inline constexpr Field<Shcsr> kMonitoract{"MONITORACT", 8, 1, A::ro};
inline constexpr Field<Shcsr> kPendsvact{"PENDSVACT", 10, 1, A::ro};
inline constexpr Field<Shcsr> kSystickact{"SYSTICKACT", 11, 1, A::ro};
inline constexpr Field<Shcsr> kUsgfaultpended{"USGFAULTPENDED", 12, 1, A::ro};
inline constexpr Field<Shcsr> kMemfaultpended{"MEMFAULTPENDED", 13, 1, A::ro};
inline constexpr Field<Shcsr> kBusfaultpended{"BUSFAULTPENDED", 14, 1, A::ro};
inline constexpr Field<Shcsr> kSvcallpended{"SVCALLPENDED", 15, 1, A::ro};
inline constexpr Field<Shcsr> kMemfaultena{"MEMFAULTENA", 16, 1, A::rw};
inline constexpr Field<Shcsr> kBusfaultena{"BUSFAULTENA", 17, 1, A::rw};
inline constexpr Field<Shcsr> kUsgfaultena{"USGFAULTENA", 18, 1, A::rw};

// CFSR: MemManage (7:0), BusFault (15:8) and UsageFault (31:16) status, each bit cleared by writing 1.
struct Cfsr;
inline constexpr Field<Cfsr> kIaccviol{"IACCVIOL", 0, 1, A::rc_w1};
inline constexpr Field<Cfsr> kDaccviol{"DACCVIOL", 1, 1, A::rc_w1};
inline constexpr Field<Cfsr> kMunstkerr{"MUNSTKERR", 3, 1, A::rc_w1};
inline constexpr Field<Cfsr> kMstkerr{"MSTKERR", 4, 1, A::rc_w1};
inline constexpr Field<Cfsr> kMmarvalid{"MMARVALID", 7, 1, A::rc_w1};
inline constexpr Field<Cfsr> kIbuserr{"IBUSERR", 8, 1, A::rc_w1};
inline constexpr Field<Cfsr> kPreciserr{"PRECISERR", 9, 1, A::rc_w1};
inline constexpr Field<Cfsr> kImpreciserr{"IMPRECISERR", 10, 1, A::rc_w1};
inline constexpr Field<Cfsr> kUnstkerr{"UNSTKERR", 11, 1, A::rc_w1};
inline constexpr Field<Cfsr> kStkerr{"STKERR", 12, 1, A::rc_w1};
inline constexpr Field<Cfsr> kBfarvalid{"BFARVALID", 15, 1, A::rc_w1};
inline constexpr Field<Cfsr> kUndefinstr{"UNDEFINSTR", 16, 1, A::rc_w1};
inline constexpr Field<Cfsr> kInvstate{"INVSTATE", 17, 1, A::rc_w1};
inline constexpr Field<Cfsr> kInvpc{"INVPC", 18, 1, A::rc_w1};
inline constexpr Field<Cfsr> kNocp{"NOCP", 19, 1, A::rc_w1};
inline constexpr Field<Cfsr> kUnaligned{"UNALIGNED", 24, 1, A::rc_w1};
inline constexpr Field<Cfsr> kDivbyzero{"DIVBYZERO", 25, 1, A::rc_w1};
inline constexpr std::array<Field<Cfsr>, 17> kCfsrFields = {
    {kIaccviol, kDaccviol, kMunstkerr, kMstkerr, kMmarvalid, kIbuserr, kPreciserr, kImpreciserr, kUnstkerr, kStkerr,
     kBfarvalid, kUndefinstr, kInvstate, kInvpc, kNocp, kUnaligned, kDivbyzero}};

// HFSR
struct Hfsr;
inline constexpr Field<Hfsr> kVecttbl{"VECTTBL", 1, 1, A::rc_w1};
inline constexpr Field<Hfsr> kForced{"FORCED", 30, 1, A::rc_w1};
inline constexpr Field<Hfsr> kDebugevt{"DEBUGEVT", 31, 1, A::rc_w1};
inline constexpr std::array<Field<Hfsr>, 3> kHfsrFields = {{kVecttbl, kForced, kDebugevt}};

// DFSR
struct Dfsr;
inline constexpr Field<Dfsr> kDfsrBkpt{"BKPT", 1, 1, A::rc_w1};  // a BKPT instruction halted the core
inline constexpr std::array<Field<Dfsr>, 5> kDfsrFields = {{{"HALTED", 0, 1, A::rc_w1},
                                                            kDfsrBkpt,
                                                            {"DWTTRAP", 2, 1, A::rc_w1},
                                                            {"VCATCH", 3, 1, A::rc_w1},
                                                            {"EXTERNAL", 4, 1, A::rc_w1}}};

struct Cpuid;
inline constexpr Reg<Cpuid> kCpuid{"CPUID", 0x00, 0x411F'C231, A::ro};  // Cortex-M3 r1p1
inline constexpr Reg<Icsr> kIcsr{
    "ICSR",
    0x04,
    0,
    {kVectactive, kRettobase, kVectpending, kIsrpending, kPendstclr, kPendstset, kPendsvclr, kPendsvset, kNmipendset}};
inline constexpr Reg<Vtor> kVtor{"VTOR", 0x08, 0, {kTbloff}};
inline constexpr Reg<Aircr> kAircr{"AIRCR",
                                   0x0C,
                                   kVectkey.value(kVectkeyRead),
                                   {kVectreset, kVectclractive, kSysresetreq, kPrigroup, kEndianness, kVectkey}};
inline constexpr Reg<Scr> kScr{"SCR", 0x10, 0, {kSleeponexit, kSleepdeep, kSevonpend}};
// STKALIGN resets to 0 on r1p1.
inline constexpr Reg<Ccr> kCcr{
    "CCR", 0x14, 0, {kNonbasethrdena, kUsersetmpend, kUnalignTrp, kDiv0Trp, kBfhfnmign, kStkalign}};
// Priority bytes of exceptions 4-15, bits 7:4 of each implemented.
struct Shpr;
inline constexpr Reg<Shpr> kShpr1{"SHPR1", 0x18, 0, A::rw, 0x00F0'F0F0u};
inline constexpr Reg<Shpr> kShpr2{"SHPR2", 0x1C, 0, A::rw, 0xF000'0000u};
inline constexpr Reg<Shpr> kShpr3{"SHPR3", 0x20, 0, A::rw, 0xF0F0'00F0u};
inline constexpr Reg<Shcsr> kShcsr{
    "SHCSR",
    0x24,
    0,
    {kMemfaultact, kBusfaultact, kUsgfaultact, kSvcallact, kMonitoract, kPendsvact, kSystickact, kUsgfaultpended,
     kMemfaultpended, kBusfaultpended, kSvcallpended, kMemfaultena, kBusfaultena, kUsgfaultena}};
// The fault status registers are tabled as whole rc_w1 registers over the bits of their fields.
inline constexpr Reg<Cfsr> kCfsr{"CFSR", 0x28, 0, A::rc_w1, bits_of(kCfsrFields)};
inline constexpr Reg<Hfsr> kHfsr{"HFSR", 0x2C, 0, A::rc_w1, bits_of(kHfsrFields)};
inline constexpr Reg<Dfsr> kDfsr{"DFSR", 0x30, 0, A::rc_w1, bits_of(kDfsrFields)};
struct FaultAddress;  // MMFAR and BFAR
inline constexpr Reg<FaultAddress> kMmfar{"MMFAR", 0x34};
inline constexpr Reg<FaultAddress> kBfar{"BFAR", 0x38};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    return {kCpuid, kIcsr,  kVtor, kAircr, kScr,  kCcr,   kShpr1, kShpr2,
            kShpr3, kShcsr, kCfsr, kHfsr,  kDfsr, kMmfar, kBfar};
}

}  // namespace lumidrift::sim::scb
