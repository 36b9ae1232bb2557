// Analog-to-digital converter operations of the platform layer: single software-started conversions, polled.
#ifndef STM32F1XX_HAL_ADC_H
#define STM32F1XX_HAL_ADC_H

#include "stm32f1xx_hal_def.h"
#include "stm32f1xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

// DataAlign, ScanConvMode and ExternalTrigConv are ready-made register bits that HAL_ADC_Init ORs
// in unchanged. The counts are plain numbers from which it subtracts one, and the two
// FunctionalState fields are switches.
typedef struct {
    uint32_t DataAlign;
    uint32_t ScanConvMode;
    FunctionalState ContinuousConvMode;
    uint32_t NbrOfConversion;
    FunctionalState DiscontinuousConvMode;
    // Read only when DiscontinuousConvMode is ENABLE, and then at least 1, because the register
    // holds the count minus one.
    uint32_t NbrOfDiscConversion;
    uint32_t ExternalTrigConv;
} ADC_InitTypeDef;

typedef struct {
    uint32_t Channel;
    // Position in the sequence, 1 to 16. Zero would wrap when HAL_ADC_ConfigChannel subtracts one
    // and address a wrong register.
    uint32_t Rank;
    uint32_t SamplingTime;
} ADC_ChannelConfTypeDef;

typedef struct {
    ADC_TypeDef *Instance;
    ADC_InitTypeDef Init;
    DMA_HandleTypeDef *DMA_Handle;
    HAL_LockTypeDef Lock;
    // Has to be HAL_ADC_STATE_RESET before the first HAL_ADC_Init, which a zeroed handle
    // satisfies; otherwise the lock is not initialised and HAL_ADC_MspInit is not called.
    __IO uint32_t State;
    __IO uint32_t ErrorCode;
} ADC_HandleTypeDef;

// Handle states (bit set)
#define HAL_ADC_STATE_RESET 0x00000000U
// Several bits can be set at once, so test with a mask: after a successful single poll READY and
// REG_EOC together read 0x201.
#define HAL_ADC_STATE_READY 0x00000001U
#define HAL_ADC_STATE_BUSY_INTERNAL 0x00000002U
#define HAL_ADC_STATE_TIMEOUT 0x00000004U
#define HAL_ADC_STATE_ERROR_INTERNAL 0x00000010U
#define HAL_ADC_STATE_ERROR_CONFIG 0x00000020U
#define HAL_ADC_STATE_ERROR_DMA 0x00000040U
#define HAL_ADC_STATE_REG_BUSY 0x00000100U
#define HAL_ADC_STATE_REG_EOC 0x00000200U
#define HAL_ADC_STATE_REG_OVR 0x00000400U
#define HAL_ADC_STATE_REG_EOSMP 0x00000800U
#define HAL_ADC_STATE_INJ_BUSY 0x00001000U

#define HAL_ADC_ERROR_NONE 0x00U
#define HAL_ADC_ERROR_INTERNAL 0x01U

#define ADC_DATAALIGN_RIGHT 0x00000000U
#define ADC_DATAALIGN_LEFT ADC_CR2_ALIGN
#define ADC_SCAN_DISABLE 0x00000000U
#define ADC_SCAN_ENABLE ADC_CR1_SCAN
#define ADC_SOFTWARE_START ADC_CR2_EXTSEL_Msk  // EXTSEL = 111: SWSTART

#define ADC_CHANNEL_0 0x00000000U
#define ADC_CHANNEL_1 0x00000001U
#define ADC_REGULAR_RANK_1 0x00000001U
#define ADC_SAMPLETIME_1CYCLE_5 0x00000000U
#define ADC_SAMPLETIME_7CYCLES_5 0x00000001U
#define ADC_SAMPLETIME_13CYCLES_5 0x00000002U
#define ADC_SAMPLETIME_28CYCLES_5 0x00000003U
#define ADC_SAMPLETIME_239CYCLES_5 0x00000007U

#define ADC_STAB_DELAY_US 1U    // converter power-up time
#define ADC_ENABLE_TIMEOUT 2U   // ms
#define ADC_DISABLE_TIMEOUT 2U  // ms

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig);
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc);
// Timeout counts ticks of HAL_GetTick, and HAL_MAX_DELAY waits without limit. HAL_ADC_Start has to
// come first, since polling starts no conversion.
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout);
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_ADC_H
