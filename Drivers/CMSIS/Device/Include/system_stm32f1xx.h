// System module of the device layer: reset-time hook, core clock variable and prescaler shift tables.
#ifndef SYSTEM_STM32F1XX_H
#define SYSTEM_STM32F1XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t SystemCoreClock;          // core clock (HCLK) in Hz
extern const uint8_t AHBPrescTable[16U];  // right shift of SYSCLK per RCC_CFGR.HPRE code
extern const uint8_t APBPrescTable[8U];   // right shift of HCLK per RCC_CFGR.PPRE1/PPRE2 code

void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif  // SYSTEM_STM32F1XX_H
