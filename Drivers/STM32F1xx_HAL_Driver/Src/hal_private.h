// Helpers shared by the platform's modules; not part of its interface.
#ifndef HAL_PRIVATE_H
#define HAL_PRIVATE_H

#include "stm32f1xx_hal.h"

namespace hal_private {

// Waits until (reg & mask) == expected. Gives up only once more than `timeout` ticks have passed since the call
// (so never for HAL_MAX_DELAY), after one last look at the register.
HAL_StatusTypeDef waitFor(const __IO uint32_t &reg, uint32_t mask, uint32_t expected, uint32_t timeout);

}  // namespace hal_private

#endif  // HAL_PRIVATE_H
