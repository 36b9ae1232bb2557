// Low-level callbacks of the platform layer: clocks and pins of each peripheral the board uses.
#include "main.h"

namespace {

// Pins of port A for a peripheral whose own clock is already on: port clock, then one record without pulls.
__attribute__((noinline)) void initPortAPins(uint32_t pins, uint32_t mode, uint32_t speed) {
    __HAL_RCC_GPIOA_CLK_ENABLE();
    GPIO_InitTypeDef GPIO_InitStruct;
    GPIO_InitStruct.Pin = pins;
    GPIO_InitStruct.Mode = mode;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = speed;
    HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}

}  // namespace

extern "C" {

// AFIO and PWR clocks on; the debug port narrowed to serial-wire only (PA13/PA14 stay SWD, JTAG pins freed).
void HAL_MspInit(void) {
    __HAL_RCC_AFIO_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
    __HAL_AFIO_REMAP_SWJ_NOJTAG();
}

// PA0 analog: the potentiometer on ADC1 channel 0.
void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc) {
    if (hadc->Instance == ADC1) {
        __HAL_RCC_ADC1_CLK_ENABLE();
        initPortAPins(GPIO_PIN_0, GPIO_MODE_ANALOG, 0U);
    }
}

void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim_pwm) {
    if (htim_pwm->Instance == TIM1) {
        __HAL_RCC_TIM1_CLK_ENABLE();
    } else if (htim_pwm->Instance == TIM3) {
        __HAL_RCC_TIM3_CLK_ENABLE();
    }
}

// Timer output pins, set only after every timer register is in place: TIM1 CH1-3 on PA8-PA10, TIM3 CH1-2 on
// PA6-PA7.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *htim) {
    uint32_t pins;
    if (htim->Instance == TIM1) {
        pins = GPIO_PIN_8 | GPIO_PIN_9 | GPIO_PIN_10;
    } else if (htim->Instance == TIM3) {
        pins = GPIO_PIN_6 | GPIO_PIN_7;
    } else {
        return;
    }
    initPortAPins(pins, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_LOW);
}

// USART2 on PA2 (TX) and PA3 (RX), both alternate-function push-pull.
void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
    if (huart->Instance == USART2) {
        __HAL_RCC_USART2_CLK_ENABLE();
        initPortAPins(USART_TX_Pin | USART_RX_Pin, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_LOW);
    }
}

}  // extern "C"
