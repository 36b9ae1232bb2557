// Device family entry header: selects the device layer of the part this build is for.
#ifndef STM32F1XX_H
#define STM32F1XX_H

#if defined(STM32F103xB)
#include "stm32f103xb.h"
#else
#error "define STM32F103xB: this platform layer only carries the STM32F103RB"
#endif

#ifdef USE_HAL_DRIVER
#include "stm32f1xx_hal.h"
#endif

#endif  // STM32F1XX_H
