@ ADC1 scans channel 0 (the knob) and channel 17 (the internal reference) over and over; DMA1
@ channel 1 moves each result into a four half-word buffer in circular mode and interrupts at the
@ end of every round. The handler clears the flags and counts the rounds. The thread sleeps.
    .syntax unified
    .thumb

    .equ RCC_AHBENR,  0x40021014
    .equ RCC_APB2ENR, 0x40021018
    .equ ADC1_BASE,   0x40012400
    .equ ADC_CR1,     0x04
    .equ ADC_CR2,     0x08
    .equ ADC_SQR1,    0x2C
    .equ ADC_SQR3,    0x34
    .equ ADC1_DR,     0x4001244C
    .equ DMA1_BASE,   0x40020000
    .equ DMA_IFCR,    0x04
    .equ DMA_CCR1,    0x08
    .equ DMA_CNDTR1,  0x0C
    .equ DMA_CPAR1,   0x10
    .equ DMA_CMAR1,   0x14
    .equ NVIC_ISER0,  0xE000E100
    .equ DMA1_CH1_IRQ, 11

    .equ ADON, 1 << 0
    .equ CONT, 1 << 1
    .equ ADC_DMA, 1 << 8
    .equ EXTSEL_SW, 7 << 17
    .equ EXTTRIG, 1 << 20
    .equ SWSTART, 1 << 22
    .equ TSVREFE, 1 << 23
    .equ SCAN, 1 << 8
    @ CCR1: EN, TCIE, CIRC, MINC, 16-bit peripheral and memory items
    .equ CCR1_VALUE, (1 << 0) | (1 << 1) | (1 << 5) | (1 << 7) | (1 << 8) | (1 << 10)

    .bss
    .align 2
    .global samples, rounds
samples: .space 8
rounds:  .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_AHBENR
    movs r1, #0x15              @ DMA1EN beside the SRAM and flash interface clocks
    str r1, [r0]
    ldr r0, =RCC_APB2ENR
    ldr r1, =(1 << 9)           @ ADC1EN
    str r1, [r0]
    ldr r0, =ADC1_BASE
    ldr r1, =(ADON | TSVREFE)
    str r1, [r0, #ADC_CR2]
    ldr r2, =400                @ well over the converter's and the reference's start-up times
settle:
    subs r2, #1
    bne settle
    ldr r1, =SCAN
    str r1, [r0, #ADC_CR1]
    ldr r1, =(1 << 20)          @ L = 1: two conversions
    str r1, [r0, #ADC_SQR1]
    ldr r1, =(0 | (17 << 5))    @ SQ1 = 0, SQ2 = 17
    str r1, [r0, #ADC_SQR3]

    ldr r3, =DMA1_BASE
    ldr r1, =ADC1_DR
    str r1, [r3, #DMA_CPAR1]
    ldr r1, =samples
    str r1, [r3, #DMA_CMAR1]
    movs r1, #4
    str r1, [r3, #DMA_CNDTR1]
    ldr r1, =CCR1_VALUE
    str r1, [r3, #DMA_CCR1]
    ldr r2, =NVIC_ISER0
    ldr r1, =(1 << DMA1_CH1_IRQ)
    str r1, [r2]

    ldr r1, =(ADON | CONT | ADC_DMA | EXTSEL_SW | EXTTRIG | TSVREFE)
    str r1, [r0, #ADC_CR2]
    ldr r1, =(ADON | CONT | ADC_DMA | EXTSEL_SW | EXTTRIG | TSVREFE | SWSTART)
    str r1, [r0, #ADC_CR2]
sleep:
    wfi
    b sleep

    .thumb_func
    .global IRQ11_Handler
IRQ11_Handler:
    ldr r0, =DMA1_BASE
    movs r1, #1                 @ CGIF1
    str r1, [r0, #DMA_IFCR]
    ldr r0, =rounds
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
