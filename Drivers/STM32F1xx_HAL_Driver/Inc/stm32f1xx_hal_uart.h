// Asynchronous serial port operations of the platform layer: set-up only.
#ifndef STM32F1XX_HAL_UART_H
#define STM32F1XX_HAL_UART_H

#include "stm32f1xx_hal_def.h"
#include "stm32f1xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

// WordLength includes the parity bit: eight data bits with parity need UART_WORDLENGTH_9B, and
// with UART_WORDLENGTH_8B parity leaves only seven.
typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
} UART_InitTypeDef;

// Every value except RESET has bit 0x20 set, so a zeroed handle can't be mistaken for one that has
// been set up.
typedef enum : uint8_t {
    HAL_UART_STATE_RESET = 0x00U,
    HAL_UART_STATE_READY = 0x20U,
    HAL_UART_STATE_BUSY = 0x24U,
    HAL_UART_STATE_BUSY_TX = 0x21U,
    HAL_UART_STATE_BUSY_RX = 0x22U,
    HAL_UART_STATE_TIMEOUT = 0xA0U,
    HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

typedef uint32_t HAL_UART_RxTypeTypeDef;
typedef uint32_t HAL_UART_RxEventTypeTypeDef;

typedef struct {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
    // The handle holds only pointers and no storage, so a buffer has to stay valid for as long as
    // a transfer uses it.
    const uint8_t *pTxBuffPtr;
    uint16_t TxXferSize;
    __IO uint16_t TxXferCount;
    uint8_t *pRxBuffPtr;
    uint16_t RxXferSize;
    __IO uint16_t RxXferCount;
    __IO HAL_UART_RxTypeTypeDef ReceptionType;
    __IO HAL_UART_RxEventTypeTypeDef RxEventType;
    DMA_HandleTypeDef *hdmatx;
    DMA_HandleTypeDef *hdmarx;
    HAL_LockTypeDef Lock;
    // The receiver has its own state in RxState, so a running reception can be told from a running
    // transmission.
    __IO HAL_UART_StateTypeDef gState;
    __IO HAL_UART_StateTypeDef RxState;
    __IO uint32_t ErrorCode;
} UART_HandleTypeDef;

#define HAL_UART_ERROR_NONE 0x00000000U
#define HAL_UART_RXEVENT_TC 0x00000000U

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B USART_CR1_M
#define UART_STOPBITS_1 0x00000000U
// The stop-bit code is not the count minus one: code 1 means half a stop bit, and two bits are
// code 2.
#define UART_STOPBITS_2 (2UL << USART_CR2_STOP_Pos)
#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN USART_CR1_PCE
// PS picks odd parity but counts only while PCE is set, so both bits are needed.
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x00000000U
#define UART_HWCONTROL_RTS USART_CR3_RTSE
#define UART_HWCONTROL_CTS USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)
#define UART_OVERSAMPLING_16 0x00000000U

// USART2 is clocked from APB1, so its baud divisor depends on PCLK1. Set up the clock tree first;
// a later change of PCLK1 alters the baud rate.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_UART_H
