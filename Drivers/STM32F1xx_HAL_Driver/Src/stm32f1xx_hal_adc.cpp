// Analog-to-digital converter: configuration, channel set-up, software-started single conversions, polling.
#include "hal_private.h"

using hal_private::waitFor;

namespace {

// Clearing comes before setting, so a bit named in both masks ends up set. This is a separate read
// and write, not an atomic update.
void setState(ADC_HandleTypeDef *hadc, uint32_t clear, uint32_t set) { hadc->State = (hadc->State & ~clear) | set; }

// Returns HAL_ERROR so that a caller can pass the result straight on. It leaves the lock alone: a
// caller that holds it has to release it.
__attribute__((noinline)) HAL_StatusTypeDef failInternal(ADC_HandleTypeDef *hadc) {
    setState(hadc, HAL_ADC_STATE_BUSY_INTERNAL, HAL_ADC_STATE_ERROR_INTERNAL);
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_INTERNAL;
    return HAL_ERROR;
}

bool softwareStart(const ADC_TypeDef *adc) { return (adc->CR2 & ADC_CR2_EXTSEL_Msk) == ADC_SOFTWARE_START; }

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc) {
    if (hadc == nullptr) {
        return HAL_ERROR;
    }
    // Runs only for a handle still in reset, so a repeated HAL_ADC_Init reconfigures the converter
    // without repeating the board set-up.
    if (hadc->State == HAL_ADC_STATE_RESET) {
        hadc->ErrorCode = HAL_ADC_ERROR_NONE;
        hadc->Lock = HAL_UNLOCKED;
        HAL_ADC_MspInit(hadc);
    }
    ADC_TypeDef *const adc = hadc->Instance;
    // Configure only a stopped, powered-down converter.
    if ((adc->CR2 & ADC_CR2_ADON) != 0U) {
        CLEAR_BIT(adc->CR2, ADC_CR2_ADON);
        if (waitFor(adc->CR2, ADC_CR2_ADON, 0U, ADC_DISABLE_TIMEOUT) != HAL_OK) {
            return failInternal(hadc);
        }
    }
    setState(hadc, HAL_ADC_STATE_REG_BUSY | HAL_ADC_STATE_INJ_BUSY, HAL_ADC_STATE_BUSY_INTERNAL);

    const ADC_InitTypeDef &init = hadc->Init;
    uint32_t cr1 = init.ScanConvMode;
    if (init.DiscontinuousConvMode == ENABLE) {
        // The register holds the group length minus one, so groups of three conversions are
        // written as 2.
        cr1 |= ADC_CR1_DISCEN | ((init.NbrOfDiscConversion - 1U) << ADC_CR1_DISCNUM_Pos);
    }
    // CONT is bit 1 of CR2, so ENABLE (1) shifted by one becomes that bit and DISABLE stays 0.
    const uint32_t cr2 =
        init.DataAlign | init.ExternalTrigConv | (static_cast<uint32_t>(init.ContinuousConvMode) << 1U);
    MODIFY_REG(adc->CR1, ADC_CR1_SCAN | ADC_CR1_DISCEN | ADC_CR1_DISCNUM_Msk, cr1);
    MODIFY_REG(adc->CR2, ADC_CR2_ALIGN | ADC_CR2_EXTSEL_Msk | ADC_CR2_CONT, cr2);
    // Without scan mode the sequence is one conversion long, whatever NbrOfConversion says.
    const uint32_t length = init.ScanConvMode != ADC_SCAN_DISABLE ? (init.NbrOfConversion - 1U) << ADC_SQR1_L_Pos : 0U;
    MODIFY_REG(adc->SQR1, ADC_SQR1_L_Msk, length);

    // The written configuration must read back; run-time bits are left out of the comparison.
    const uint32_t runtime =
        ADC_CR2_ADON | ADC_CR2_DMA | ADC_CR2_SWSTART | ADC_CR2_JSWSTART | ADC_CR2_EXTTRIG | ADC_CR2_JEXTTRIG;
    // This also catches a converter whose clock is off: its registers read as zero, which differs
    // from cr2 as soon as, say, ADC_SOFTWARE_START is requested.
    if ((adc->CR2 & ~runtime) != cr2) {
        return failInternal(hadc);
    }
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    setState(hadc, HAL_ADC_STATE_BUSY_INTERNAL, HAL_ADC_STATE_READY);
    return HAL_OK;
}

__weak void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc) { UNUSED(hadc); }

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig) {
    // The macro returns HAL_BUSY from this function if the handle is locked, before any register
    // is touched.
    __HAL_LOCK(hadc);
    ADC_TypeDef *const adc = hadc->Instance;
    // Ranks 1-6 live in SQR3, 7-12 in SQR2, 13-16 in SQR1; channels 0-9 sample per SMPR2, 10-17 per SMPR1.
    const uint32_t rank = sConfig->Rank - 1U;
    const uint32_t channel = sConfig->Channel;
    // SQR1, SQR2 and SQR3 lie at rising addresses, so higher ranks are reached by stepping back
    // from SQR3. Rank 8 becomes index 7: one register back (SQR2), slot 1, shift 5.
    __IO uint32_t &sqr = *(&adc->SQR3 - rank / 6U);
    const uint32_t sqrShift = (rank % 6U) * 5U;
    MODIFY_REG(sqr, ADC_SQR_FIELD_Msk << sqrShift, channel << sqrShift);
    // SMPR1 lies just before SMPR2, so the same step back works: channel 12 goes to SMPR1 with a
    // shift of 2 * 3 = 6.
    __IO uint32_t &smpr = *(&adc->SMPR2 - channel / 10U);
    const uint32_t smprShift = (channel % 10U) * 3U;
    MODIFY_REG(smpr, ADC_SMPR_FIELD_Msk << smprShift, sConfig->SamplingTime << smprShift);
    __HAL_UNLOCK(hadc);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc) {
    __HAL_LOCK(hadc);
    ADC_TypeDef *const adc = hadc->Instance;
    // On this converter, setting ADON while it is already on would itself start a conversion, so
    // power-up is skipped then.
    if ((adc->CR2 & ADC_CR2_ADON) == 0U) {
        // Power-up, then the stabilisation time counted down in core cycles.
        SET_BIT(adc->CR2, ADC_CR2_ADON);
        // At 64 MHz the loop runs 64 times; each pass takes more than one cycle, so the wait is at
        // least 1 us. The volatile counter keeps the compiler from removing the loop, and
        // SystemCoreClock has to match the real clock.
        for (__IO uint32_t countdown = ADC_STAB_DELAY_US * (SystemCoreClock / 1000000U); countdown != 0U;) {
            countdown = countdown - 1U;
        }
        if (waitFor(adc->CR2, ADC_CR2_ADON, ADC_CR2_ADON, ADC_ENABLE_TIMEOUT) != HAL_OK) {
            // The result is dropped because the lock still has to be released before returning.
            failInternal(hadc);
            __HAL_UNLOCK(hadc);
            return HAL_ERROR;
        }
    }
    setState(hadc, HAL_ADC_STATE_READY | HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_REG_OVR | HAL_ADC_STATE_REG_EOSMP,
             HAL_ADC_STATE_REG_BUSY);
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    __HAL_UNLOCK(hadc);

    // A flag left from an earlier conversion has to go before the start; otherwise the next poll
    // would succeed at once on the old result.
    adc->SR = ~ADC_SR_EOC;  // rc_w0: the ones keep every other flag
    // The regular group responds only to its selected trigger with EXTTRIG set, and SWSTART counts
    // as such a trigger, so a software start needs both bits. With a hardware trigger the
    // converter is only armed.
    SET_BIT(adc->CR2, softwareStart(adc) ? ADC_CR2_SWSTART | ADC_CR2_EXTTRIG : ADC_CR2_EXTTRIG);
    return HAL_OK;
}

// Single-channel sequences only: DMA mode or a scanned sequence (neither used on this board) is refused.
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout) {
    ADC_TypeDef *const adc = hadc->Instance;
    if ((adc->CR2 & ADC_CR2_DMA) != 0U || (adc->CR1 & ADC_CR1_SCAN) != 0U || (adc->SQR1 & ADC_SQR1_L_Msk) != 0U) {
        setState(hadc, 0U, HAL_ADC_STATE_ERROR_CONFIG);
        __HAL_UNLOCK(hadc);
        return HAL_ERROR;
    }
    // Even a Timeout of 0 polls until the tick count changes. On timeout the conversion is not
    // stopped, and REG_BUSY stays set in the state.
    if (waitFor(adc->SR, ADC_SR_EOC, ADC_SR_EOC, Timeout) != HAL_OK) {
        setState(hadc, 0U, HAL_ADC_STATE_TIMEOUT);
        __HAL_UNLOCK(hadc);
        return HAL_TIMEOUT;
    }
    // Writing ones leaves the other flags as they are. The result stays in DR for
    // HAL_ADC_GetValue.
    adc->SR = ~(ADC_SR_STRT | ADC_SR_EOC);
    setState(hadc, 0U, HAL_ADC_STATE_REG_EOC);
    // In continuous mode or with a hardware trigger more conversions can follow, so the handle
    // stays REG_BUSY. A single software start goes from 0x100 through 0x300 to 0x200, and then to
    // 0x201 with READY.
    if (softwareStart(adc) && hadc->Init.ContinuousConvMode == DISABLE) {
        setState(hadc, HAL_ADC_STATE_REG_BUSY, 0U);
        if ((hadc->State & HAL_ADC_STATE_INJ_BUSY) == 0U) {
            setState(hadc, 0U, HAL_ADC_STATE_READY);
        }
    }
    return HAL_OK;
}

// Does not wait or check for a finished conversion, so call it after HAL_ADC_PollForConversion has
// returned HAL_OK. Reading DR also clears EOC in hardware.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc) { return hadc->Instance->DR; }

}  // extern "C"
