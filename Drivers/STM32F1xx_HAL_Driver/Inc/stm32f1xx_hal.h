// Platform layer entry header: start-up of the layer and its millisecond time base.
#ifndef STM32F1XX_HAL_H
#define STM32F1XX_HAL_H

#include "stm32f1xx_hal_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    HAL_TICK_FREQ_10HZ = 100U,
    HAL_TICK_FREQ_100HZ = 10U,
    HAL_TICK_FREQ_1KHZ = 1U,
    HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
} HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

#define __HAL_FLASH_PREFETCH_BUFFER_ENABLE() SET_BIT(FLASH->ACR, FLASH_ACR_PRFTBE)

// Only SWD stays on the debug pins: SWJ_CFG reads back undefined, so the field is always rewritten.
#define __HAL_AFIO_REMAP_SWJ_NOJTAG()            \
    do {                                         \
        uint32_t tmpreg = AFIO->MAPR;            \
        tmpreg &= ~AFIO_MAPR_SWJ_CFG_Msk;        \
        tmpreg |= AFIO_MAPR_SWJ_CFG_JTAGDISABLE; \
        AFIO->MAPR = tmpreg;                     \
    } while (0U)

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_H
