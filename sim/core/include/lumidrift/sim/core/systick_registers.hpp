#pragma once
// Registers and fields of SysTick (0xE000E010), each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::systick {

using A = Access;

// CTRL
struct Ctrl;
inline constexpr Field<Ctrl> kEnable{"ENABLE", 0, 1, A::rw};
inline constexpr Field<Ctrl> kTickint{"TICKINT", 1, 1, A::rw};
inline constexpr Field<Ctrl> kClksource{"CLKSOURCE", 2, 1, A::rw};  // 1: HCLK, 0: HCLK / 8
inline constexpr Field<Ctrl> kCountflag{"COUNTFLAG", 16, 1, A::ro};
inline constexpr Reg<Ctrl> kCtrl{"CTRL", 0x0, 0, {kEnable, kTickint, kClksource, kCountflag}};

inline constexpr std::uint32_t kCounterMask = 0x00FF'FFFFu;  // a 24-bit counter

// Reload and current value are unknown after reset on the chip; 0 here, for repeatable runs.
struct Load;
inline constexpr Reg<Load> kLoad{"LOAD", 0x4, 0, A::rw, kCounterMask};
struct Val;
inline constexpr Reg<Val> kVal{"VAL", 0x8, 0, A::rw, kCounterMask};
// TENMS = 9000: 1 ms of the HCLK / 8 reference at 72 MHz.
struct Calib;
inline constexpr Reg<Calib> kCalib{"CALIB", 0xC, 0x0000'2328u, A::ro};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kCtrl, kLoad, kVal, kCalib}; }

}  // namespace lumidrift::sim::systick
