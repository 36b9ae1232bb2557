@ TIM3 at 1 kHz (8 MHz / 8 / 1000) with its update interrupt; the handler clears UIF, counts its
@ entries and keeps the status it found. The thread sleeps.
    .syntax unified
    .thumb

    .equ RCC_APB1ENR, 0x4002101C
    .equ TIM3_BASE,   0x40000400
    .equ TIM_CR1,     0x00
    .equ TIM_DIER,    0x0C
    .equ TIM_SR,      0x10
    .equ TIM_EGR,     0x14
    .equ TIM_PSC,     0x28
    .equ TIM_ARR,     0x2C
    .equ NVIC_ISER0,  0xE000E100
    .equ TIM3_IRQ,    29

    .bss
    .align 2
    .global updates, last_sr
updates: .word 0
last_sr: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB1ENR
    movs r1, #2                 @ TIM3EN
    str r1, [r0]
    ldr r0, =TIM3_BASE
    movs r1, #7
    str r1, [r0, #TIM_PSC]
    ldr r1, =999
    str r1, [r0, #TIM_ARR]
    movs r1, #1
    str r1, [r0, #TIM_EGR]      @ UG loads PSC
    movs r1, #0
    str r1, [r0, #TIM_SR]
    movs r1, #1
    str r1, [r0, #TIM_DIER]     @ UIE
    ldr r2, =NVIC_ISER0
    ldr r3, =(1 << TIM3_IRQ)
    str r3, [r2]
    str r1, [r0, #TIM_CR1]      @ CEN
sleep:
    wfi
    b sleep

    .thumb_func
    .global IRQ29_Handler
IRQ29_Handler:
    ldr r0, =TIM3_BASE
    ldr r1, [r0, #TIM_SR]
    ldr r2, =last_sr
    str r1, [r2]
    mvns r1, r1
    str r1, [r0, #TIM_SR]       @ rc_w0: clears exactly the flags that were seen
    ldr r0, =updates
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
