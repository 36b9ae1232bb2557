#pragma once
#include <cstdint>

namespace lumidrift::sim {

inline constexpr unsigned kIrqCount = 43;  // external interrupts of this device

// Exception numbers as the core numbers them (IPSR, vector index, NVIC/SCB state).
namespace exc {
inline constexpr unsigned kThread = 0;  // IPSR in thread mode: no exception
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMonitor = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kIrq0 = 16;
inline constexpr unsigned kCount = kIrq0 + kIrqCount;  // one past the highest exception number

// External interrupt n.
constexpr unsigned irq(unsigned n) { return kIrq0 + n; }
constexpr bool is_irq(unsigned number) { return number >= kIrq0; }
// The external interrupt an exception number stands for (is_irq(number) must hold).
constexpr unsigned irq_of(unsigned number) { return number - kIrq0; }
// The configurable faults MemManage, BusFault and UsageFault, which SHCSR enables one by one.
constexpr bool is_configurable_fault(unsigned number) { return number >= kMemManage && number <= kUsageFault; }

// Reserved exception numbers: no vector, never pending.
constexpr bool is_reserved(unsigned number) {
    return number == kThread || (number > kUsageFault && number < kSvCall) || number == kDebugMonitor + 1;
}

// Values of LR on exception entry (EXC_RETURN): bits 3:0 select the mode and stack to return to.
inline constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;    // handler mode, main stack
inline constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;  // thread mode, main stack
inline constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;  // thread mode, process stack
}  // namespace exc

}  // namespace lumidrift::sim
