@ TIM3 CH1 moved to PB4 (partial remap, with the JTAG reset pin released): PWM at 10 kHz
@ (8 MHz / 8 / 100), high 25 us of each 100 us. The thread sleeps.
    .syntax unified
    .thumb

    .equ RCC_APB2ENR, 0x40021018
    .equ RCC_APB1ENR, 0x4002101C
    .equ AFIO_MAPR,   0x40010004
    .equ GPIOB_CRL,   0x40010C00
    .equ TIM3_BASE,   0x40000400
    .equ TIM_CR1,     0x00
    .equ TIM_EGR,     0x14
    .equ TIM_CCMR1,   0x18
    .equ TIM_CCER,    0x20
    .equ TIM_PSC,     0x28
    .equ TIM_ARR,     0x2C
    .equ TIM_CCR1,    0x34

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    movs r1, #9                 @ IOPBEN | AFIOEN
    str r1, [r0]
    ldr r0, =RCC_APB1ENR
    movs r1, #2                 @ TIM3EN
    str r1, [r0]
    ldr r0, =AFIO_MAPR
    ldr r1, =0x01000800         @ SWJ_CFG = 001 (PB4 free), TIM3_REMAP = 10 (CH1 on PB4)
    str r1, [r0]
    ldr r0, =GPIOB_CRL
    ldr r1, =0x444A4444         @ PB4: alternate function push-pull, 2 MHz
    str r1, [r0]
    ldr r0, =TIM3_BASE
    movs r1, #7
    str r1, [r0, #TIM_PSC]
    movs r1, #99
    str r1, [r0, #TIM_ARR]
    movs r1, #25
    str r1, [r0, #TIM_CCR1]
    movs r1, #0x68              @ OC1M = PWM mode 1, OC1PE
    str r1, [r0, #TIM_CCMR1]
    movs r1, #1
    str r1, [r0, #TIM_CCER]     @ CC1E
    str r1, [r0, #TIM_EGR]      @ UG loads PSC and CCR1
    str r1, [r0, #TIM_CR1]      @ CEN
sleep:
    wfi
    b sleep
