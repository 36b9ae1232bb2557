// Exception and interrupt handlers. Faults stop here for a debugger to inspect; nothing is recorded.
#include "stm32f1xx_it.h"

#include "main.h"

namespace {
[[noreturn]] inline void stopHere() {
    for (;;) {
        __COMPILER_BARRIER();
    }
}
}  // namespace

extern "C" {

void NMI_Handler(void) { stopHere(); }
void HardFault_Handler(void) { stopHere(); }
void MemManage_Handler(void) { stopHere(); }
void BusFault_Handler(void) { stopHere(); }
void UsageFault_Handler(void) { stopHere(); }
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

// Only EXTI line 13 (the B1 button) is configured among lines 10..15.
void EXTI15_10_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(B1_Pin); }

}  // extern "C"
