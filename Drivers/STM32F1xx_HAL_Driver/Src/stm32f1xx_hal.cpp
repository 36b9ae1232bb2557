// Platform start-up and the millisecond time base.
#include "stm32f1xx_hal.h"

#include "hal_private.h"

namespace hal_private {

HAL_StatusTypeDef waitFor(const __IO uint32_t &reg, uint32_t mask, uint32_t expected, uint32_t timeout) {
    const uint32_t tickstart = HAL_GetTick();
    // HAL_MAX_DELAY never gives up: no unsigned difference exceeds it.
    while ((reg & mask) != expected) {
        if ((HAL_GetTick() - tickstart) > timeout) {
            return (reg & mask) == expected ? HAL_OK : HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

}  // namespace hal_private

extern "C" {

volatile uint32_t uwTick;
uint32_t uwTickPrio = (1UL << __NVIC_PRIO_BITS);  // one past the lowest level: no tick armed yet
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
#if (PREFETCH_ENABLE != 0U)
    __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
#endif
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    // The core still runs on the reset clock that SystemCoreClock describes; a failure here cannot happen with
    // this configuration and is not reported.
    (void)HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return HAL_OK;
}

__weak void HAL_MspInit(void) {}

__weak HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (SysTick_Config(SystemCoreClock / (1000U / uwTickFreq)) > 0U) {
        return HAL_ERROR;
    }
    if (TickPriority >= (1UL << __NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

__weak void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

__weak uint32_t HAL_GetTick(void) { return uwTick; }

// Waits more than Delay and at most Delay + 1 tick periods: the extra period covers the part of the current
// one already gone. Only the unsigned difference is compared, so a wrap of the counter changes nothing.
__weak void HAL_Delay(uint32_t Delay) {
    const uint32_t tickstart = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) {
        wait += static_cast<uint32_t>(uwTickFreq);
    }
    while ((HAL_GetTick() - tickstart) < wait) {
    }
}

}  // extern "C"
