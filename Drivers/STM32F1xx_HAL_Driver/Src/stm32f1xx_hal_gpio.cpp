// Pin configuration, pin writes and the EXTI line service.
#include "stm32f1xx_hal.h"

namespace {

// Fields of the mode word (see GPIO_MODE_* in the header).
constexpr uint32_t kModeDirection = 0x3U;
constexpr uint32_t kModeAlternate = 0x2U;
constexpr uint32_t kModeAnalog = 0x3U;
constexpr uint32_t kModeOpenDrain = 0x10U;
constexpr uint32_t kModeExti = 0x10000000U;
constexpr uint32_t kModeExtiInterrupt = 0x00010000U;
constexpr uint32_t kModeExtiEvent = 0x00020000U;
constexpr uint32_t kModeRisingEdge = 0x00100000U;
constexpr uint32_t kModeFallingEdge = 0x00200000U;

// CNF/MODE nibbles of the port configuration registers.
constexpr uint32_t kCnfInputFloating = 0x4U;
constexpr uint32_t kCnfInputPull = 0x8U;
constexpr uint32_t kCnfOutputOpenDrain = 0x4U;
constexpr uint32_t kCnfAlternate = 0x8U;
constexpr uint32_t kCnfAnalog = 0x0U;

uint32_t pinConfig(const GPIO_InitTypeDef &init) {
    const uint32_t direction = init.Mode & kModeDirection;
    if (direction == kModeAnalog) {
        return kCnfAnalog;
    }
    if (direction == 0U) {
        return init.Pull == GPIO_NOPULL ? kCnfInputFloating : kCnfInputPull;
    }
    uint32_t config = init.Speed;
    if (direction == kModeAlternate) {
        config += kCnfAlternate;
    }
    if ((init.Mode & kModeOpenDrain) != 0U) {
        config += kCnfOutputOpenDrain;
    }
    return config;
}

void setOrClear(__IO uint32_t &reg, uint32_t bit, bool set) {
    if (set) {
        reg = reg | bit;
    } else {
        reg = reg & ~bit;
    }
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
    const uint32_t config = pinConfig(*GPIO_Init);
    const uint32_t mode = GPIO_Init->Mode;
    for (uint32_t position = 0U; (GPIO_Init->Pin >> position) != 0U; ++position) {
        const uint32_t bit = 1UL << position;
        if ((GPIO_Init->Pin & bit) == 0U) {
            continue;
        }
        __IO uint32_t &configReg = position < 8U ? GPIOx->CRL : GPIOx->CRH;
        const uint32_t shift = (position & 7U) * 4U;
        MODIFY_REG(configReg, 0xFUL << shift, config << shift);

        // An input with pull takes its direction from the output register.
        if ((mode & kModeDirection) == 0U && GPIO_Init->Pull != GPIO_NOPULL) {
            if (GPIO_Init->Pull == GPIO_PULLUP) {
                GPIOx->BSRR = bit;
            } else {
                GPIOx->BRR = bit;
            }
        }

        if ((mode & kModeExti) != 0U) {
            __HAL_RCC_AFIO_CLK_ENABLE();
            const uint32_t portIndex = (reinterpret_cast<uintptr_t>(GPIOx) - GPIOA_BASE) >> 10U;
            const uint32_t lineShift = (position & 3U) * 4U;
            MODIFY_REG(AFIO->EXTICR[position >> 2U], 0xFUL << lineShift, portIndex << lineShift);
            // Triggers before the mask, so the line cannot raise a request half-configured.
            setOrClear(EXTI->RTSR, bit, (mode & kModeRisingEdge) != 0U);
            setOrClear(EXTI->FTSR, bit, (mode & kModeFallingEdge) != 0U);
            setOrClear(EXTI->EMR, bit, (mode & kModeExtiEvent) != 0U);
            setOrClear(EXTI->IMR, bit, (mode & kModeExtiInterrupt) != 0U);
        }
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    GPIOx->BSRR = PinState != GPIO_PIN_RESET ? static_cast<uint32_t>(GPIO_Pin) : static_cast<uint32_t>(GPIO_Pin) << 16U;
}

// Acknowledges only the lines asked for that are pending (PR is write-1-to-clear), then the callback.
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    if ((EXTI->PR & GPIO_Pin) != 0U) {
        EXTI->PR = GPIO_Pin;
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__weak void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { UNUSED(GPIO_Pin); }

}  // extern "C"
