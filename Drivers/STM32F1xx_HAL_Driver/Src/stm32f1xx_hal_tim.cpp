// Timers: PWM time base, output-compare channels, channel start, master mode and TIM1's break/dead time.
#include "stm32f1xx_hal.h"

namespace {

// Only TIM1 has the repetition counter, complementary outputs, idle states and the break/dead-time block.
bool isAdvanced(const TIM_TypeDef *tim) { return tim == TIM1; }

unsigned channelIndex(uint32_t channel) { return channel >> 2U; }

void setBaseConfig(TIM_TypeDef *tim, const TIM_Base_InitTypeDef &init) {
    uint32_t cr1 = tim->CR1;
    cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS_Msk);
    cr1 |= init.CounterMode;
    cr1 &= ~TIM_CR1_CKD_Msk;
    cr1 |= init.ClockDivision;
    cr1 &= ~TIM_CR1_ARPE;
    cr1 |= init.AutoReloadPreload;
    tim->CR1 = cr1;
    tim->ARR = init.Period;
    tim->PSC = init.Prescaler;
    if (isAdvanced(tim)) {
        tim->RCR = init.RepetitionCounter;
    }
    // An update event loads prescaler and repetition counter now instead of at the first overflow.
    tim->EGR = TIM_EGR_UG;
    tim->SR = ~TIM_SR_UIF;  // rc_w0: writing 1 keeps every other flag
}

void setChannelConfig(TIM_TypeDef *tim, const TIM_OC_InitTypeDef &config, unsigned index) {
    // Channels 1 and 2 share CCMR1 (low and high byte), 3 and 4 CCMR2; CCER and CR2 give each channel a nibble
    // and two bits.
    const uint32_t ccerShift = index * 4U;
    const uint32_t ccmrShift = (index & 1U) * 8U;
    const uint32_t cr2Shift = index * 2U;
    __IO uint32_t &ccmrReg = index < 2U ? tim->CCMR1 : tim->CCMR2;

    uint32_t ccer = tim->CCER;
    CLEAR_BIT(tim->CCER, TIM_CCER_CC1E << ccerShift);
    uint32_t cr2 = tim->CR2;
    uint32_t ccmr = ccmrReg;

    ccmr &= ~((TIM_CCMR1_OC1M_Msk | TIM_CCMR1_CC1S_Msk) << ccmrShift);
    ccmr |= config.OCMode << ccmrShift;
    ccer &= ~(TIM_CCER_CC1P << ccerShift);
    ccer |= config.OCPolarity << ccerShift;
    if (isAdvanced(tim)) {
        if (index < 3U) {
            ccer &= ~((TIM_CCER_CC1NP | TIM_CCER_CC1NE) << ccerShift);
            ccer |= config.OCNPolarity << ccerShift;
        }
        cr2 &= ~((TIM_CR2_OIS1 | TIM_CR2_OIS1N) << cr2Shift);
        cr2 |= (config.OCIdleState | config.OCNIdleState) << cr2Shift;
    }
    // Beyond the record: compare preload on (a new duty waits for the next period), fast mode from the record.
    ccmr = (ccmr | (TIM_CCMR1_OC1PE << ccmrShift)) & ~(TIM_CCMR1_OC1FE << ccmrShift);
    ccmr |= config.OCFastMode << ccmrShift;

    tim->CR2 = cr2;
    ccmrReg = ccmr;
    *(&tim->CCR1 + index) = config.Pulse;
    tim->CCER = ccer;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) {
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        HAL_TIM_PWM_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    setBaseConfig(htim->Instance, htim->Init);
    // The channel states, the complementary channel states and the burst state follow each other, all ready.
    static_assert(offsetof(TIM_HandleTypeDef, DMABurstState) - offsetof(TIM_HandleTypeDef, ChannelState) == 8U);
    for (__IO uint8_t *state = reinterpret_cast<__IO uint8_t *>(&htim->ChannelState[0]);
         state <= reinterpret_cast<__IO uint8_t *>(&htim->DMABurstState); ++state) {
        *state = HAL_TIM_CHANNEL_STATE_READY;
    }
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

__weak void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim) { UNUSED(htim); }

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig, uint32_t Channel) {
    __HAL_LOCK(htim);
    HAL_StatusTypeDef status = HAL_OK;
    if (Channel <= TIM_CHANNEL_4 && (Channel & 3U) == 0U) {
        setChannelConfig(htim->Instance, *sConfig, channelIndex(Channel));
    } else {
        status = HAL_ERROR;
    }
    __HAL_UNLOCK(htim);
    return status;
}

// A channel starts once: a channel never set up, or already running, is refused and nothing changes.
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
    const unsigned index = channelIndex(Channel);
    if (index > 3U || htim->ChannelState[index] != HAL_TIM_CHANNEL_STATE_READY) {
        return HAL_ERROR;
    }
    htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_BUSY;

    TIM_TypeDef *const tim = htim->Instance;
    const uint32_t enable = TIM_CCER_CC1E << (Channel & 0x1FU);
    CLEAR_BIT(tim->CCER, enable);
    SET_BIT(tim->CCER, enable);
    if (isAdvanced(tim)) {
        SET_BIT(tim->BDTR, TIM_BDTR_MOE);
    }
    // In trigger mode the trigger input starts the counter, not software.
    if ((tim->SMCR & TIM_SMCR_SMS_Msk) != TIM_SMCR_SMS_TRIGGER) {
        SET_BIT(tim->CR1, TIM_CR1_CEN);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig) {
    __HAL_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;
    TIM_TypeDef *const tim = htim->Instance;
    uint32_t cr2 = tim->CR2;
    uint32_t smcr = tim->SMCR;
    cr2 &= ~TIM_CR2_MMS_Msk;
    cr2 |= sMasterConfig->MasterOutputTrigger;
    tim->CR2 = cr2;
    smcr &= ~TIM_SMCR_MSM;
    smcr |= sMasterConfig->MasterSlaveMode;
    tim->SMCR = smcr;
    htim->State = HAL_TIM_STATE_READY;
    __HAL_UNLOCK(htim);
    return HAL_OK;
}

// One store of the record's bit values (each already in its place): MOE stays 0 here; starting a channel sets it.
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef *htim,
                                                TIM_BreakDeadTimeConfigTypeDef *sBreakDeadTimeConfig) {
    __HAL_LOCK(htim);
    const TIM_BreakDeadTimeConfigTypeDef &cfg = *sBreakDeadTimeConfig;
    htim->Instance->BDTR = cfg.DeadTime | cfg.LockLevel | cfg.OffStateIDLEMode | cfg.OffStateRunMode | cfg.BreakState |
                           cfg.BreakPolarity | cfg.AutomaticOutput;
    __HAL_UNLOCK(htim);
    return HAL_OK;
}

}  // extern "C"
