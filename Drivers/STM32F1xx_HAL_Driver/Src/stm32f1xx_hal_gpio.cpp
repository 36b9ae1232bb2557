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

// EXTI registers in the order they are written, each with the mode bit that sets the line in it: the
// interrupt mask comes last, once the mapping and the triggers are in place.
struct ExtiField {
    uint8_t offset;
    uint8_t modeBit;
};
constexpr ExtiField kExtiFields[] = {
    {offsetof(EXTI_TypeDef, RTSR), 20U},  // rising edge
    {offsetof(EXTI_TypeDef, FTSR), 21U},  // falling edge
    {offsetof(EXTI_TypeDef, EMR), 17U},   // event
    {offsetof(EXTI_TypeDef, IMR), 16U},   // interrupt
};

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
    for (uint32_t position = 0U; position < 16U; ++position) {
        const uint32_t bit = 1UL << position;
        if ((GPIO_Init->Pin & bit) == 0U) {
            continue;
        }
        __IO uint32_t &configReg = position < 8U ? GPIOx->CRL : GPIOx->CRH;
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
            for (const ExtiField &field : kExtiFields) {
                __IO uint32_t &reg = *reinterpret_cast<__IO uint32_t *>(EXTI_BASE + field.offset);
                reg = ((mode >> field.modeBit) & 1U) != 0U ? (reg | bit) : (reg & ~bit);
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
