@ Exchanges three bytes over SPI1 as master, polling TXE and RXNE, with the board's MOSI-MISO wire
@ on PA7/PA6: each byte comes back. Keeps what it received.
    .syntax unified
    .thumb

    .equ RCC_APB2ENR, 0x40021018
    .equ GPIOA_CRL,   0x40010800
    .equ SPI1_CR1,    0x40013000
    .equ SPI1_SR,     0x40013008
    .equ SPI1_DR,     0x4001300C
    .equ APB2_CLOCKS, 0x1005        @ AFIO, GPIOA, SPI1
    .equ PINS,        0xB4B44444    @ PA5 SCK and PA7 MOSI alternate push-pull, PA6 MISO input
    .equ MASTER,      0x0354        @ MSTR, BR = f/8, SPE, SSI, SSM
    .equ SR_RXNE,     0x01
    .equ SR_TXE,      0x02
    .equ SR_BSY,      0x80

    .bss
    .align 2
    .global received, done
received: .word 0, 0, 0
done:     .word 0

    .section .rodata
sent: .byte 0x3C, 0xA5, 0x0F

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    ldr r1, =APB2_CLOCKS
    str r1, [r0]
    ldr r0, =GPIOA_CRL
    ldr r1, =PINS
    str r1, [r0]
    ldr r0, =SPI1_CR1
    ldr r1, =MASTER
    str r1, [r0]
    ldr r0, =SPI1_SR
    ldr r4, =sent
    ldr r5, =received
    movs r6, #0
next:
    ldr r1, [r0]
    tst r1, #SR_TXE
    beq next
    ldrb r2, [r4, r6]
    str r2, [r0, #4]            @ DR
wait_rx:
    ldr r1, [r0]
    tst r1, #SR_RXNE
    beq wait_rx
    ldr r2, [r0, #4]
    str r2, [r5, r6, lsl #2]
    adds r6, #1
    cmp r6, #3
    bne next
idle:
    ldr r1, [r0]
    tst r1, #SR_BSY
    bne idle
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
    .global finished
finished:
    b finished
