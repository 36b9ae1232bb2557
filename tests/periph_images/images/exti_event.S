@ EXTI line 0 (PA0) in event mode: rising edges, EMR set, IMR clear. The thread counts in `stage`
@ the WFEs it passes; only an edge on PA0 lets one pass.
    .syntax unified
    .thumb

    .equ RCC_APB2ENR, 0x40021018
    .equ EXTI_BASE,   0x40010400
    .equ EXTI_EMR,    0x04
    .equ EXTI_RTSR,   0x08

    .bss
    .align 2
    .global stage
stage: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    movs r1, #5                 @ IOPAEN | AFIOEN
    str r1, [r0]
    ldr r0, =EXTI_BASE
    movs r1, #1
    str r1, [r0, #EXTI_RTSR]
    str r1, [r0, #EXTI_EMR]
    ldr r4, =stage
    movs r5, #0
wait:
    wfe
    adds r5, #1
    str r5, [r4]
    b wait
