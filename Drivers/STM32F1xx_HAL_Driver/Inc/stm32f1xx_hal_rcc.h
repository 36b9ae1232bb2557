// Clock tree operations of the platform layer (oscillators, PLL, bus prescalers, peripheral clocks).
#ifndef STM32F1XX_HAL_RCC_H
#define STM32F1XX_HAL_RCC_H

#include "stm32f1xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// PLLSource and PLLMUL take values already shifted to their place in RCC_CFGR, not plain numbers.
typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t HSEPredivValue;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    // Takes an RCC_SYSCLK_DIV value, whereas the two APB dividers take RCC_HCLK_DIV values. They
    // are codes for different register fields and cannot be swapped.
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
    uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

typedef struct {
    uint32_t PeriphClockSelection;
    uint32_t RTCClockSelection;
    uint32_t AdcClockSelection;
    uint32_t UsbClockSelection;
} RCC_PeriphCLKInitTypeDef;

// One bit per oscillator, so a request can name several: HSE and HSI together are 3.
#define RCC_OSCILLATORTYPE_NONE 0x00000000U
#define RCC_OSCILLATORTYPE_HSE 0x00000001U
#define RCC_OSCILLATORTYPE_HSI 0x00000002U
#define RCC_OSCILLATORTYPE_LSE 0x00000004U
#define RCC_OSCILLATORTYPE_LSI 0x00000008U

#define RCC_HSE_OFF 0x00000000U
#define RCC_HSE_PREDIV_DIV1 0x00000000U
#define RCC_LSE_OFF 0x00000000U
#define RCC_LSI_OFF 0x00000000U
#define RCC_HSI_OFF 0x00000000U
#define RCC_HSI_ON RCC_CR_HSION
#define RCC_HSICALIBRATION_DEFAULT 0x10U

// Zero is a value of its own, distinct from off, so a zeroed PLL structure asks neither for on nor
// for off.
#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF 0x00000001U
#define RCC_PLL_ON 0x00000002U
// The HSI reaches the PLL only through a fixed divider by two: 8 MHz enters as 4 MHz, and even the
// factor 16 ends at 64 MHz.
#define RCC_PLLSOURCE_HSI_DIV2 0x00000000U
#define RCC_PLLSOURCE_HSE RCC_CFGR_PLLSRC
// The field holds the factor minus two: 9 is coded as 7 and 16 as 14.
#define RCC_PLL_MUL2 (0x0UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_PLL_MUL3 (0x1UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_PLL_MUL4 (0x2UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_PLL_MUL8 (0x6UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_PLL_MUL9 (0x7UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_PLL_MUL16 (0xEUL << RCC_CFGR_PLLMULL_Pos)

// These are flags too; a call that sets up the whole tree ORs all four, giving 0x0F.
#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK 0x00000002U
#define RCC_CLOCKTYPE_PCLK1 0x00000004U
#define RCC_CLOCKTYPE_PCLK2 0x00000008U

#define RCC_SYSCLKSOURCE_HSI RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_HSE RCC_CFGR_SW_HSE
#define RCC_SYSCLKSOURCE_PLLCLK RCC_CFGR_SW_PLL

#define RCC_SYSCLK_DIV1 0x00000000U
// HPRE divides only when its top bit is set, so division by two is code 8, not 1. Codes below 8
// leave SYSCLK undivided.
#define RCC_SYSCLK_DIV2 (0x8UL << RCC_CFGR_HPRE_Pos)
#define RCC_HCLK_DIV1 0x00000000U
// PPRE codes below 4 mean no division, so 4 divides by two and 7 by sixteen. The constants sit at
// the PPRE1 position; PPRE2 lies three bits higher, so the APB2 divider has to be shifted left by
// 3 on its way into RCC_CFGR.
#define RCC_HCLK_DIV2 (0x4UL << RCC_CFGR_PPRE1_Pos)
#define RCC_HCLK_DIV4 (0x5UL << RCC_CFGR_PPRE1_Pos)
#define RCC_HCLK_DIV8 (0x6UL << RCC_CFGR_PPRE1_Pos)
#define RCC_HCLK_DIV16 (0x7UL << RCC_CFGR_PPRE1_Pos)

#define PLL_TIMEOUT_VALUE 2U             // ms
#define HSI_TIMEOUT_VALUE 2U             // ms
#define CLOCKSWITCH_TIMEOUT_VALUE 5000U  // ms

// Clock enables: the enable bit is set, then read back, so the clock runs before the peripheral is touched.
// A clock is named by its bit position in APB2ENR, or in APB1ENR when RCC_CLOCK_APB1 is added.
#define RCC_CLOCK_APB1 0x20U
// Bit positions 0 to 31 fit in five bits, which leaves 0x20 free to name the bus. TIM3 is bit 1 of
// APB1ENR, so its argument is 0x21.
void RCC_EnableClock(uint32_t clock);

// The AFIO clock has to run before AFIO->MAPR is changed, for example by
// __HAL_AFIO_REMAP_SWJ_NOJTAG; a write to an unclocked peripheral is lost.
#define __HAL_RCC_AFIO_CLK_ENABLE() RCC_EnableClock(RCC_APB2ENR_AFIOEN_Pos)
#define __HAL_RCC_GPIOA_CLK_ENABLE() RCC_EnableClock(RCC_APB2ENR_IOPAEN_Pos)
#define __HAL_RCC_GPIOB_CLK_ENABLE() RCC_EnableClock(RCC_APB2ENR_IOPBEN_Pos)
#define __HAL_RCC_GPIOC_CLK_ENABLE() RCC_EnableClock(RCC_APB2ENR_IOPCEN_Pos)
#define __HAL_RCC_GPIOD_CLK_ENABLE() RCC_EnableClock(RCC_APB2ENR_IOPDEN_Pos)
#define __HAL_RCC_ADC1_CLK_ENABLE() RCC_EnableClock(RCC_APB2ENR_ADC1EN_Pos)
#define __HAL_RCC_TIM1_CLK_ENABLE() RCC_EnableClock(RCC_APB2ENR_TIM1EN_Pos)
#define __HAL_RCC_TIM3_CLK_ENABLE() RCC_EnableClock(RCC_CLOCK_APB1 | RCC_APB1ENR_TIM3EN_Pos)
#define __HAL_RCC_USART2_CLK_ENABLE() RCC_EnableClock(RCC_CLOCK_APB1 | RCC_APB1ENR_USART2EN_Pos)
#define __HAL_RCC_PWR_CLK_ENABLE() RCC_EnableClock(RCC_CLOCK_APB1 | RCC_APB1ENR_PWREN_Pos)

// An oscillator must be running before HAL_RCC_ClockConfig can switch the core to it, and the
// hardware does not let the PLL be reconfigured while it drives SYSCLK.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// FLatency is the number of flash wait states for the new HCLK. The part needs none up to 24 MHz,
// one up to 48 MHz and two up to 72 MHz; with too few, instruction fetches go wrong.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

// ---- extended: peripheral clock selection ----

#define RCC_PERIPHCLK_RTC 0x00000001U
#define RCC_PERIPHCLK_ADC 0x00000002U
#define RCC_PERIPHCLK_USB 0x00000010U
#define RCC_RTCCLKSOURCE_NO_CLK 0x00000000U
// Code n divides PCLK2 by 2 * (n + 1). The converter clock may not exceed 14 MHz: from 72 MHz,
// DIV6 gives 12 MHz, while DIV4 would give 18 MHz.
#define RCC_ADCPCLK2_DIV2 (0x0UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_ADCPCLK2_DIV4 (0x1UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_ADCPCLK2_DIV6 (0x2UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_ADCPCLK2_DIV8 (0x3UL << RCC_CFGR_ADCPRE_Pos)

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
uint32_t HAL_RCCEx_GetPeriphCLKFreq(uint32_t PeriphClk);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_RCC_H
