// Timer operations of the platform layer: PWM time base, channels, master mode and TIM1's break/dead time.
#ifndef STM32F1XX_HAL_TIM_H
#define STM32F1XX_HAL_TIM_H

#include "stm32f1xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// In the timer's registers prescaler and period count from zero: a prescaler of 0 divides by one,
// and a period of 3199 lasts 3200 counts, which is 20 kHz from a 64 MHz timer clock.
typedef struct {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
    uint32_t OCMode;
    uint32_t Pulse;
    uint32_t OCPolarity;
    uint32_t OCNPolarity;
    uint32_t OCFastMode;
    uint32_t OCIdleState;
    uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
    uint32_t MasterOutputTrigger;
    uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

typedef struct {
    uint32_t OffStateRunMode;
    uint32_t OffStateIDLEMode;
    // The hardware accepts the lock bits only once after reset, and any level other than off
    // freezes the dead time and break settings until the next reset. Everything else has to be
    // right by then.
    uint32_t LockLevel;
    // A register code, not a time. Up to 127 it counts dead-time clock periods, so 64 at 64 MHz
    // with TIM_CLOCKDIVISION_DIV1 is 1 us; larger codes use coarser steps.
    uint32_t DeadTime;
    uint32_t BreakState;
    uint32_t BreakPolarity;
    uint32_t BreakFilter;
    uint32_t AutomaticOutput;
} TIM_BreakDeadTimeConfigTypeDef;

typedef enum : uint8_t {
    HAL_TIM_STATE_RESET = 0x00U,
    HAL_TIM_STATE_READY = 0x01U,
    HAL_TIM_STATE_BUSY = 0x02U,
    HAL_TIM_STATE_TIMEOUT = 0x03U,
    HAL_TIM_STATE_ERROR = 0x04U,
} HAL_TIM_StateTypeDef;

typedef enum : uint8_t {
    HAL_TIM_CHANNEL_STATE_RESET = 0x00U,
    HAL_TIM_CHANNEL_STATE_READY = 0x01U,
    HAL_TIM_CHANNEL_STATE_BUSY = 0x02U,
} HAL_TIM_ChannelStateTypeDef;

typedef enum : uint8_t {
    HAL_DMA_BURST_STATE_RESET = 0x00U,
    HAL_DMA_BURST_STATE_READY = 0x01U,
    HAL_DMA_BURST_STATE_BUSY = 0x02U,
} HAL_TIM_DMABurstStateTypeDef;

// A zeroed handle has every state at RESET and the lock open, since those values are 0 in their
// enumerations.
typedef struct {
    TIM_TypeDef *Instance;
    TIM_Base_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    __IO HAL_TIM_StateTypeDef State;
    __IO HAL_TIM_ChannelStateTypeDef ChannelState[4];
    __IO HAL_TIM_ChannelStateTypeDef ChannelNState[4];
    __IO HAL_TIM_DMABurstStateTypeDef DMABurstState;
} TIM_HandleTypeDef;

#define TIM_COUNTERMODE_UP 0x00000000U
#define TIM_CLOCKDIVISION_DIV1 0x00000000U
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000U
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE

// Four times the channel index, because each channel owns four bits in CCER. The constant is
// therefore the CCER shift, and shifted right by two it is the index: channel 3 is 8, and 8 >> 2 =
// 2.
#define TIM_CHANNEL_1 0x00000000U
#define TIM_CHANNEL_2 0x00000004U
#define TIM_CHANNEL_3 0x00000008U
#define TIM_CHANNEL_4 0x0000000CU

// Counting up, mode 1 keeps the output active while the counter is below the compare value, so 0
// gives no pulse and a value above the period gives a constant active level. Mode 2 is the
// inverse.
#define TIM_OCMODE_PWM1 0x00000060U
#define TIM_OCMODE_PWM2 0x00000070U
#define TIM_OCPOLARITY_HIGH 0x00000000U
// Given at channel 1's position; for another channel it is shifted left by the channel constant.
#define TIM_OCPOLARITY_LOW TIM_CCER_CC1P
#define TIM_OCNPOLARITY_HIGH 0x00000000U
#define TIM_OCNPOLARITY_LOW TIM_CCER_CC1NP
#define TIM_OCFAST_DISABLE 0x00000000U
#define TIM_OCFAST_ENABLE TIM_CCMR1_OC1FE
#define TIM_OCIDLESTATE_RESET 0x00000000U
// Idle-state bits of neighbouring channels are only two apart, so here the shift is half the
// channel constant: OIS2 lies at bit 10, OIS1 at bit 8.
#define TIM_OCIDLESTATE_SET TIM_CR2_OIS1
#define TIM_OCNIDLESTATE_RESET 0x00000000U
#define TIM_OCNIDLESTATE_SET TIM_CR2_OIS1N

#define TIM_TRGO_RESET 0x00000000U
// Sends a trigger pulse on each update event, which lets a slave timer or the converter follow
// this timer's period.
#define TIM_TRGO_UPDATE 0x00000020U
#define TIM_MASTERSLAVEMODE_DISABLE 0x00000000U
#define TIM_MASTERSLAVEMODE_ENABLE TIM_SMCR_MSM

// OSSR rules the off-state of the outputs while the main output enable is set, OSSI while it is
// clear. Enabled, the timer keeps driving the pins at their inactive or idle level instead of
// releasing them.
#define TIM_OSSR_DISABLE 0x00000000U
#define TIM_OSSR_ENABLE TIM_BDTR_OSSR
#define TIM_OSSI_DISABLE 0x00000000U
#define TIM_OSSI_ENABLE TIM_BDTR_OSSI
#define TIM_LOCKLEVEL_OFF 0x00000000U
#define TIM_BREAK_DISABLE 0x00000000U
#define TIM_BREAK_ENABLE TIM_BDTR_BKE
#define TIM_BREAKPOLARITY_LOW 0x00000000U
#define TIM_BREAKPOLARITY_HIGH TIM_BDTR_BKP
#define TIM_AUTOMATICOUTPUT_DISABLE 0x00000000U
// Lets the hardware set the main output enable again at the next update after a break has ended;
// without it, outputs stay off until software sets the bit.
#define TIM_AUTOMATICOUTPUT_ENABLE TIM_BDTR_AOE

// One 32-bit store into the channel's compare register (CCR1..CCR4 follow each other).
#define __HAL_TIM_SET_COMPARE(__HANDLE__, __CHANNEL__, __COMPARE__) \
    (*(&((__HANDLE__)->Instance->CCR1) + ((__CHANNEL__) >> 2U)) = (__COMPARE__))
// With preload enabled this returns the value last written, which may not be in use until the next
// update event.
#define __HAL_TIM_GET_COMPARE(__HANDLE__, __CHANNEL__) (*(&((__HANDLE__)->Instance->CCR1) + ((__CHANNEL__) >> 2U)))

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel);

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig);
// Needs a timer with a BDTR register; of the two timers whose clocks can be enabled here, TIM1 has
// one and TIM3 does not.
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef *htim,
                                                TIM_BreakDeadTimeConfigTypeDef *sBreakDeadTimeConfig);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_TIM_H
