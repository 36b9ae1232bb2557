@ TIM2's update events clock TIM3 (external clock mode 1 on ITR1) until TIM3 has counted eight of
@ them; TIM4's PWM on PB6 is captured back from the pin by its channel 2 on TI1, at the falling edge.
    .syntax unified
    .thumb

    .equ RCC_APB2ENR, 0x40021018
    .equ RCC_APB1ENR, 0x4002101C
    .equ GPIOB_CRL,   0x40010C00
    .equ TIM2,        0x40000000
    .equ TIM3,        0x40000400
    .equ TIM4,        0x40000800
    .equ CR1, 0x00
    .equ CR2, 0x04
    .equ SMCR, 0x08
    .equ SR, 0x10
    .equ CCMR1, 0x18
    .equ CCER, 0x20
    .equ CNT, 0x24
    .equ ARR, 0x2C
    .equ CCR1, 0x34
    .equ CCR2, 0x38

    .bss
    .align 2
    .global chained, high_time
chained:   .word 0
high_time: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    movs r1, #0x0D              @ AFIOEN | IOPAEN | IOPBEN
    str r1, [r0]
    ldr r0, =RCC_APB1ENR
    movs r1, #0x07              @ TIM2EN | TIM3EN | TIM4EN
    str r1, [r0]
    ldr r0, =GPIOB_CRL
    ldr r1, =0x4B444444         @ PB6: alternate push-pull
    str r1, [r0]

    ldr r0, =TIM4
    ldr r1, =799
    str r1, [r0, #ARR]          @ 100 us at 8 MHz
    movs r1, #200
    str r1, [r0, #CCR1]         @ high for 25 us
    ldr r1, =0x0260             @ OC1M = PWM mode 1, CC2S = TI1
    str r1, [r0, #CCMR1]
    movs r1, #0x31              @ CC1E, CC2E, CC2P: channel 2 captures falling edges
    str r1, [r0, #CCER]
    movs r1, #1
    str r1, [r0, #CR1]

    ldr r0, =TIM3
    movs r1, #0x17              @ TS = ITR1 (TIM2), SMS = external clock mode 1
    str r1, [r0, #SMCR]
    movs r1, #1
    str r1, [r0, #CR1]

    ldr r2, =TIM2
    movs r1, #99
    str r1, [r2, #ARR]          @ an update every 12.5 us
    movs r1, #0x20              @ MMS = update
    str r1, [r2, #CR2]
    movs r1, #1
    str r1, [r2, #CR1]
count:
    ldr r1, [r0, #CNT]
    cmp r1, #8
    blt count
    movs r3, #0
    str r3, [r2, #CR1]          @ TIM2 stops: TIM3 counts no further
    ldr r3, =chained
    str r1, [r3]

    ldr r0, =TIM4
capture:
    ldr r1, [r0, #SR]
    tst r1, #4                  @ CC2IF
    beq capture
    ldr r1, [r0, #CCR2]
    ldr r3, =high_time
    str r1, [r3]
    .global done
done:
    b done
