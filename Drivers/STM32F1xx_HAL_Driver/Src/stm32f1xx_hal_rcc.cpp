// Clock tree: internal oscillator trim, PLL, system clock switch, bus prescalers, peripheral clock selection.
// The board has no crystal: the internal RC oscillator clocks the core, directly or through the PLL.
#include "hal_private.h"

using hal_private::waitFor;

namespace {

// Flash wait states; false when the new value does not read back.
bool setLatency(uint32_t latency) {
    __HAL_FLASH_SET_LATENCY(latency);
    return __HAL_FLASH_GET_LATENCY() == latency;
}

}  // namespace

extern "C" {

void RCC_EnableClock(uint32_t clock) {
    __IO uint32_t &enr = (clock & RCC_CLOCK_APB1) != 0U ? RCC->APB1ENR : RCC->APB2ENR;
    const uint32_t bit = 1UL << (clock & 0x1FU);
    SET_BIT(enr, bit);
    __IO uint32_t readback = READ_BIT(enr, bit);
    UNUSED(readback);
}

// External and low-speed oscillators are not touched.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
    if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
        // The oscillator clocking the core can be neither switched off nor waited for; only its trim is set.
        if (RCC_OscInitStruct->HSIState != RCC_HSI_ON) {
            return HAL_ERROR;
        }
        MODIFY_REG(RCC->CR, RCC_CR_HSITRIM_Msk, RCC_OscInitStruct->HSICalibrationValue << RCC_CR_HSITRIM_Pos);
    }

    const RCC_PLLInitTypeDef &pll = RCC_OscInitStruct->PLL;
    if (pll.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    const uint32_t pllConfig = pll.PLLSource | pll.PLLMUL;
    const uint32_t cfgr = RCC->CFGR;
    if ((cfgr & RCC_CFGR_SWS_Msk) == RCC_CFGR_SWS_PLL) {
        // A PLL that clocks the core stays as it is; only a request it already satisfies succeeds.
        const bool same = pll.PLLState == RCC_PLL_ON && (cfgr & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL_Msk)) == pllConfig;
        return same ? HAL_OK : HAL_ERROR;
    }
    CLEAR_BIT(RCC->CR, RCC_CR_PLLON);
    if (waitFor(RCC->CR, RCC_CR_PLLRDY, 0U, PLL_TIMEOUT_VALUE) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if (pll.PLLState == RCC_PLL_ON) {
        MODIFY_REG(RCC->CFGR, RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL_Msk, pllConfig);
        SET_BIT(RCC->CR, RCC_CR_PLLON);
        return waitFor(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
    // More wait states before a faster clock, fewer only after the switch.
    if (FLatency > __HAL_FLASH_GET_LATENCY() && !setLatency(FLatency)) {
        return HAL_ERROR;
    }

    const uint32_t type = RCC_ClkInitStruct->ClockType;
    if ((type & RCC_CLOCKTYPE_HCLK) != 0U) {
        // Both APB buses at their slowest first, so neither exceeds its limit while HCLK changes.
        if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
            MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1_Msk, RCC_CFGR_PPRE1_DIV16);
        }
        if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
            MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2_Msk, RCC_CFGR_PPRE2_DIV16);
        }
        MODIFY_REG(RCC->CFGR, RCC_CFGR_HPRE_Msk, RCC_ClkInitStruct->AHBCLKDivider);
    }

    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        const uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
        const uint32_t ready = source == RCC_SYSCLKSOURCE_PLLCLK ? RCC_CR_PLLRDY
                               : source == RCC_SYSCLKSOURCE_HSE  ? RCC_CR_HSERDY
                                                                 : RCC_CR_HSIRDY;
        if ((RCC->CR & ready) == 0U) {
            return HAL_ERROR;
        }
        MODIFY_REG(RCC->CFGR, RCC_CFGR_SW_Msk, source);
        if (waitFor(RCC->CFGR, RCC_CFGR_SWS_Msk, source << RCC_CFGR_SWS_Pos, CLOCKSWITCH_TIMEOUT_VALUE) != HAL_OK) {
            return HAL_TIMEOUT;
        }
    }

    if (FLatency < __HAL_FLASH_GET_LATENCY() && !setLatency(FLatency)) {
        return HAL_ERROR;
    }

    if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
        MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1_Msk, RCC_ClkInitStruct->APB1CLKDivider);
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
        MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2_Msk, RCC_ClkInitStruct->APB2CLKDivider << 3U);
    }

    SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
    // The tick follows the new core clock at the priority it already has.
    (void)HAL_InitTick(uwTickPrio);
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    const uint32_t cfgr = RCC->CFGR;
    if ((cfgr & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_PLL) {
        return HSI_VALUE;
    }
    // Multiplier codes 0000..1101 give x2..x15, 1110 and 1111 give x16.
    uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL_Msk) >> RCC_CFGR_PLLMULL_Pos) + 2U;
    if (mul > 16U) {
        mul = 16U;
    }
    return (HSI_VALUE / 2U) * mul;
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

// ADC and USB prescalers. The RTC clock lives in the backup domain, which this board never uses.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
    const uint32_t selection = PeriphClkInit->PeriphClockSelection;
    if ((selection & RCC_PERIPHCLK_RTC) != 0U) {
        return HAL_ERROR;
    }
    if ((selection & RCC_PERIPHCLK_ADC) != 0U) {
        MODIFY_REG(RCC->CFGR, RCC_CFGR_ADCPRE_Msk, PeriphClkInit->AdcClockSelection);
    }
    if ((selection & RCC_PERIPHCLK_USB) != 0U) {
        MODIFY_REG(RCC->CFGR, RCC_CFGR_USBPRE, PeriphClkInit->UsbClockSelection);
    }
    return HAL_OK;
}

uint32_t HAL_RCCEx_GetPeriphCLKFreq(uint32_t PeriphClk) {
    if (PeriphClk != RCC_PERIPHCLK_ADC) {
        return 0U;
    }
    const uint32_t adcpre = (RCC->CFGR & RCC_CFGR_ADCPRE_Msk) >> RCC_CFGR_ADCPRE_Pos;
    return HAL_RCC_GetPCLK2Freq() / ((adcpre + 1U) * 2U);
}

}  // extern "C"
