@ USART2 at 115200 baud from the 8 MHz reset clock: sends "hi\n", then echoes every character it
@ receives, upper-cased by clearing bit 5 of letters.
    .syntax unified
    .thumb

    .equ RCC_APB1ENR, 0x4002101C
    .equ USART2_SR,   0x40004400
    .equ SR_RXNE,     1 << 5
    .equ SR_TXE,      1 << 7
    .equ DR,          0x04
    .equ BRR,         0x08
    .equ CR1,         0x0C
    .equ CR1_ENABLE,  (1 << 13) | (1 << 3) | (1 << 2)   @ UE, TE, RE
    .equ BAUD_115200, 69                                @ 8 MHz / 115200, rounded

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 17)      @ USART2EN
    str r1, [r0]
    ldr r4, =USART2_SR
    movs r1, #BAUD_115200
    str r1, [r4, #BRR]
    ldr r1, =CR1_ENABLE
    str r1, [r4, #CR1]
    movs r0, #'h'
    bl send
    movs r0, #'i'
    bl send
    movs r0, #'\n'
    bl send
echo:
    ldr r1, [r4]
    tst r1, #SR_RXNE
    beq echo
    ldr r0, [r4, #DR]
    cmp r0, #'a'
    blt 1f
    bic r0, r0, #0x20
1:  bl send
    b echo

@ Sends r0 once the transmit register is empty.
    .thumb_func
send:
    ldr r1, [r4]
    tst r1, #SR_TXE
    beq send
    str r0, [r4, #DR]
    bx lr
