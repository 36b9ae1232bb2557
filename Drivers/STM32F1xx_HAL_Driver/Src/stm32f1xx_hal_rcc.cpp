// Clock tree: internal oscillator trim, PLL, system clock switch, bus prescalers, peripheral clock selection.
#include "stm32f1xx_hal.h"

namespace {

// Waits for (reg & mask) == expected; gives up once more than timeoutMs ticks have passed.
bool waitFor(__IO uint32_t &reg, uint32_t mask, uint32_t expected, uint32_t timeoutMs) {
    const uint32_t tickstart = HAL_GetTick();
    while ((reg & mask) != expected) {
        if ((HAL_GetTick() - tickstart) > timeoutMs) {
            return false;
        }
    }
    return true;
}

uint32_t sysclkSource() { return RCC->CFGR & RCC_CFGR_SWS_Msk; }

bool pllDrivesSysclk() { return sysclkSource() == RCC_CFGR_SWS_PLL; }

bool hsiDrivesSysclk() {
    return sysclkSource() == RCC_CFGR_SWS_HSI ||
           (pllDrivesSysclk() && (RCC->CFGR & RCC_CFGR_PLLSRC) == RCC_PLLSOURCE_HSI_DIV2);
}

}  // namespace

extern "C" {

// Only the internal oscillator and the PLL are handled: the board has no crystal and no RTC clock.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr ||
        (RCC_OscInitStruct->OscillatorType & ~static_cast<uint32_t>(RCC_OSCILLATORTYPE_HSI)) != 0U) {
        return HAL_ERROR;
    }

    if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
        if (hsiDrivesSysclk()) {
            // The running clock cannot be switched off; it needs no wait, only its trim.
            if (RCC_OscInitStruct->HSIState != RCC_HSI_ON) {
                return HAL_ERROR;
            }
        } else if (RCC_OscInitStruct->HSIState != RCC_HSI_OFF) {
            SET_BIT(RCC->CR, RCC_CR_HSION);
            if (!waitFor(RCC->CR, RCC_CR_HSIRDY, RCC_CR_HSIRDY, HSI_TIMEOUT_VALUE)) {
                return HAL_TIMEOUT;
            }
        } else {
            CLEAR_BIT(RCC->CR, RCC_CR_HSION);
            return waitFor(RCC->CR, RCC_CR_HSIRDY, 0U, HSI_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
        }
        MODIFY_REG(RCC->CR, RCC_CR_HSITRIM_Msk, RCC_OscInitStruct->HSICalibrationValue << RCC_CR_HSITRIM_Pos);
    }

    const RCC_PLLInitTypeDef &pll = RCC_OscInitStruct->PLL;
    if (pll.PLLState != RCC_PLL_NONE) {
        if (pllDrivesSysclk()) {
            // Leave a PLL that clocks the core alone; accept only a request it already satisfies.
            const uint32_t cfgr = RCC->CFGR;
            if (pll.PLLState == RCC_PLL_OFF || (cfgr & RCC_CFGR_PLLSRC) != pll.PLLSource ||
                (cfgr & RCC_CFGR_PLLMULL_Msk) != pll.PLLMUL) {
                return HAL_ERROR;
            }
            return HAL_OK;
        }
        CLEAR_BIT(RCC->CR, RCC_CR_PLLON);
        if (!waitFor(RCC->CR, RCC_CR_PLLRDY, 0U, PLL_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
        if (pll.PLLState == RCC_PLL_ON) {
            MODIFY_REG(RCC->CFGR, RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL_Msk, pll.PLLSource | pll.PLLMUL);
            SET_BIT(RCC->CR, RCC_CR_PLLON);
            if (!waitFor(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE)) {
                return HAL_TIMEOUT;
            }
        }
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr) {
        return HAL_ERROR;
    }
    // More wait states before a faster clock, fewer only after the switch.
    if (FLatency > __HAL_FLASH_GET_LATENCY()) {
        __HAL_FLASH_SET_LATENCY(FLatency);
        if (__HAL_FLASH_GET_LATENCY() != FLatency) {
            return HAL_ERROR;
        }
    }

    const uint32_t type = RCC_ClkInitStruct->ClockType;
    if ((type & RCC_CLOCKTYPE_HCLK) != 0U) {
        // Slowest APB buses first, so no bus exceeds its limit while HCLK changes.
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
        if (!waitFor(RCC->CFGR, RCC_CFGR_SWS_Msk, source << RCC_CFGR_SWS_Pos, CLOCKSWITCH_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
    }

    if (FLatency < __HAL_FLASH_GET_LATENCY()) {
        __HAL_FLASH_SET_LATENCY(FLatency);
        if (__HAL_FLASH_GET_LATENCY() != FLatency) {
            return HAL_ERROR;
        }
    }

    if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
        MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1_Msk, RCC_ClkInitStruct->APB1CLKDivider);
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
        MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2_Msk, RCC_ClkInitStruct->APB2CLKDivider << 3U);
    }

    SystemCoreClock =
        HAL_RCC_GetSysClockFreq() >> AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
    // The tick follows the new core clock at the priority it already has.
    (void)HAL_InitTick(uwTickPrio);
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    const uint32_t cfgr = RCC->CFGR;
    switch (cfgr & RCC_CFGR_SWS_Msk) {
        case RCC_CFGR_SWS_HSE:
            return HSE_VALUE;
        case RCC_CFGR_SWS_PLL: {
            // Multiplier codes 0000..1101 give x2..x15, 1110 and 1111 give x16.
            uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL_Msk) >> RCC_CFGR_PLLMULL_Pos) + 2U;
            if (mul > 16U) {
                mul = 16U;
            }
            if ((cfgr & RCC_CFGR_PLLSRC) == RCC_PLLSOURCE_HSI_DIV2) {
                return (HSI_VALUE >> 1U) * mul;
            }
            return ((cfgr & RCC_CFGR_PLLXTPRE) != 0U ? (HSE_VALUE >> 1U) : HSE_VALUE) * mul;
        }
        default:
            return HSI_VALUE;
    }
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

// The ADC prescaler and the USB prescaler; the RTC clock needs the backup domain, which this board never uses.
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
