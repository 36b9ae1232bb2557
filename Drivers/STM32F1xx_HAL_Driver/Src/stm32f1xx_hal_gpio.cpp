// Pin configuration, pin writes and the EXTI line service.
#include "stm32f1xx_hal.h"

namespace {

// Fields of the mode word (see GPIO_MODE_* in the header).
constexpr uint32_t kModeDirection = 0x3U;
constexpr uint32_t kModeInput = 0x0U;
constexpr uint32_t kModeAnalog = 0x3U;
constexpr uint32_t kModeAlternate = 0x2U;
constexpr uint32_t kModeOpenDrain = 0x10U;
constexpr uint32_t kModeExti = 0x10000000U;

// CNF/MODE nibbles of the port configuration registers.
constexpr uint32_t kCnfInputFloating = 0x4U;
constexpr uint32_t kCnfInputPull = 0x8U;
constexpr uint32_t kCnfOpenDrain = 0x4U;
constexpr uint32_t kCnfAlternate = 0x8U;
constexpr uint32_t kCnfAnalog = 0x0U;

// EXTI registers in the order they are written (RTSR, FTSR, EMR, IMR), as word indexes into the EXTI block, one
// nibble each: the interrupt mask comes last, once the mapping and the triggers are in place. The mode bit that
// sets the line in register word w is 16 + w, or 18 + w for the two trigger registers.
constexpr uint32_t kExtiOrder = 0x10132U;  // the leading 1 ends the walk

uint32_t pinConfig(const GPIO_InitTypeDef &init) {
    const uint32_t direction = init.Mode & kModeDirection;
    if (direction == kModeAnalog) {
        return kCnfAnalog;
    }
    if (direction == kModeInput) {
        return init.Pull == GPIO_NOPULL ? kCnfInputFloating : kCnfInputPull;
    }
    return init.Speed + (direction == kModeAlternate ? kCnfAlternate : 0U) +
           ((init.Mode & kModeOpenDrain) != 0U ? kCnfOpenDrain : 0U);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
    const uint32_t mode = GPIO_Init->Mode;
    const uint32_t config = pinConfig(*GPIO_Init);
    const uint32_t pins = GPIO_Init->Pin & 0xFFFFU;
    for (uint32_t position = 0U; (pins >> position) != 0U; ++position) {
        const uint32_t bit = 1UL << position;
        if ((pins & bit) == 0U) {
            continue;
        }
        __IO uint32_t &configReg = (&GPIOx->CRL)[position >> 3U];
        const uint32_t shift = (position & 7U) * 4U;
        MODIFY_REG(configReg, 0xFUL << shift, config << shift);

        // An input with pull takes its direction from the output register.
        if (config == kCnfInputPull) {
            GPIOx->BSRR = GPIO_Init->Pull == GPIO_PULLUP ? bit : bit << 16U;
        }

        if ((mode & kModeExti) != 0U) {
            __HAL_RCC_AFIO_CLK_ENABLE();
            const uint32_t port = (reinterpret_cast<uintptr_t>(GPIOx) - GPIOA_BASE) >> 10U;
            const uint32_t lineShift = (position & 3U) * 4U;
            MODIFY_REG(AFIO->EXTICR[position >> 2U], 0xFUL << lineShift, port << lineShift);
            for (uint32_t order = kExtiOrder; order != 1U; order >>= 4U) {
                const uint32_t word = order & 0xFU;
                __IO uint32_t &reg = (&EXTI->IMR)[word];
                const uint32_t modeBit = 16U + word + (word & 2U);
                reg = (reg & ~bit) | (((mode >> modeBit) & 1U) << position);
            }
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
