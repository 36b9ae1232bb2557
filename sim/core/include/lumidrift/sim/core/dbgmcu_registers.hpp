#pragma once
// Registers and fields of the DBGMCU (0xE0042000), each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::dbgmcu {

using A = Access;

// IDCODE: DEV_ID 0x410, medium density; REV_ID 0x2003.
struct Idcode;
inline constexpr Reg<Idcode> kIdcode{"IDCODE", 0x00, 0x2003'0410, A::ro};
// CR: DBG_STOP and the freezes of the watchdogs and timers are what the chip reads (the board hands
// them over); DBG_SLEEP changes nothing the simulator shows (the clocks run on in Sleep mode either
// way); the other fields are stored, not acted on.
struct Cr;
inline constexpr Field<Cr> kDbgSleep{"DBG_SLEEP", 0, 1, A::rw};
inline constexpr Field<Cr> kDbgStop{"DBG_STOP", 1, 1, A::rw};
inline constexpr Field<Cr> kDbgIwdgStop{"DBG_IWDG_STOP", 8, 1, A::rw};
inline constexpr Field<Cr> kDbgWwdgStop{"DBG_WWDG_STOP", 9, 1, A::rw};
inline constexpr Field<Cr> kDbgTim1Stop{"DBG_TIM1_STOP", 10, 1, A::rw};
inline constexpr Field<Cr> kDbgTim2Stop{"DBG_TIM2_STOP", 11, 1, A::rw};
inline constexpr Field<Cr> kDbgTim3Stop{"DBG_TIM3_STOP", 12, 1, A::rw};
inline constexpr Field<Cr> kDbgTim4Stop{"DBG_TIM4_STOP", 13, 1, A::rw};
inline constexpr Reg<Cr> kCr{"CR",
                             0x04,
                             0,
                             {kDbgSleep,
                              kDbgStop,
                              {"DBG_STANDBY", 2, 1, A::rw, not_modelled},
                              {"TRACE_IOEN", 5, 1, A::rw, not_modelled},
                              {"TRACE_MODE", 6, 2, A::rw, not_modelled},
                              kDbgIwdgStop,
                              kDbgWwdgStop,
                              kDbgTim1Stop,
                              kDbgTim2Stop,
                              kDbgTim3Stop,
                              kDbgTim4Stop,
                              {"DBG_CAN1_STOP", 14, 1, A::rw, not_modelled},
                              {"DBG_I2C1_SMBUS_TIMEOUT", 15, 1, A::rw, not_modelled},
                              {"DBG_I2C2_SMBUS_TIMEOUT", 16, 1, A::rw, not_modelled}}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kIdcode, kCr}; }

}  // namespace lumidrift::sim::dbgmcu
