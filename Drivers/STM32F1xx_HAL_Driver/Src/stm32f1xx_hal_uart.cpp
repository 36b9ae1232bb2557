// Asynchronous serial port set-up.
#include "stm32f1xx_hal.h"

namespace {

// Divider for 16-fold oversampling in hundredths, then mantissa and rounded sixteenths; a fraction that rounds
// up to 16 carries into the mantissa through the middle term.
uint32_t brrFor(uint32_t pclk, uint32_t baud) {
    const uint32_t div = (pclk * 25U) / (4U * baud);
    const uint32_t mantissa = div / 100U;
    const uint32_t fraction = ((div - mantissa * 100U) * 16U + 50U) / 100U;
    return (mantissa << 4U) + (fraction & 0xF0U) + (fraction & 0x0FU);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;

    USART_TypeDef *const usart = huart->Instance;
    const UART_InitTypeDef &init = huart->Init;
    CLEAR_BIT(usart->CR1, USART_CR1_UE);
    // Frame and flow control from the record; plain asynchronous mode: no LIN, no clock output, no smartcard,
    // half-duplex or IrDA.
    MODIFY_REG(usart->CR2, USART_CR2_STOP_Msk | USART_CR2_LINEN | USART_CR2_CLKEN, init.StopBits);
    MODIFY_REG(usart->CR1, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE,
               init.WordLength | init.Parity | init.Mode);
    MODIFY_REG(usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN,
               init.HwFlowCtl);
    // The platform carries the APB1 USARTs only, which run from PCLK1.
    usart->BRR = brrFor(HAL_RCC_GetPCLK1Freq(), init.BaudRate);
    SET_BIT(usart->CR1, USART_CR1_UE);

    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    huart->RxEventType = HAL_UART_RXEVENT_TC;
    return HAL_OK;
}

__weak void HAL_UART_MspInit(UART_HandleTypeDef *huart) { UNUSED(huart); }

}  // extern "C"
