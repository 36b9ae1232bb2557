@ Sends '1' on USART1 (PA9) and '3' on USART3 (PB10) at 115200 baud from the 8 MHz HSI, then
@ idles. USART1 runs from PCLK2, USART3 from PCLK1; both are 8 MHz out of reset.
    .syntax unified
    .thumb
    .include "chip.inc"

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    ldr r1, =(1 << 14) | (1 << 2) | 1     @ USART1EN, IOPAEN, AFIOEN
    str r1, [r0]
    ldr r0, =RCC_APB1ENR
    ldr r1, =(1 << 18)                    @ USART3EN
    str r1, [r0]
    ldr r0, =RCC_APB2ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 3)                 @ IOPBEN
    str r1, [r0]
    ldr r0, =GPIOA_CRH                    @ PA9: alternate push-pull, 50 MHz
    ldr r1, [r0]
    bic r1, r1, #0xF0
    orr r1, r1, #0xB0
    str r1, [r0]
    ldr r0, =GPIOB_CRH                    @ PB10: alternate push-pull, 50 MHz
    ldr r1, [r0]
    bic r1, r1, #0xF00
    orr r1, r1, #0xB00
    str r1, [r0]
    ldr r0, =USART1_BASE
    movs r1, #'1'
    bl send
    ldr r0, =USART3_BASE
    movs r1, #'3'
    bl send
    .global done
done:
    wfi
    b done

@ r0: the USART's base, r1: the character. Enables the transmitter and sends it.
    .thumb_func
send:
    movs r2, #0x45                        @ BRR: 115200 baud at 8 MHz
    str r2, [r0, #USART_BRR]
    ldr r2, =0x2008                       @ UE, TE
    str r2, [r0, #USART_CR1]
1:  ldr r2, [r0, #USART_SR]
    tst r2, #USART_SR_TXE
    beq 1b
    str r1, [r0, #USART_DR]
1:  ldr r2, [r0, #USART_SR]
    tst r2, #USART_SR_TC
    beq 1b
    bx lr
