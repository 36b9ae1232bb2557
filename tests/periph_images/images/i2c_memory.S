@ Writes two bytes to the board's I2C memory at 0x50 over I2C1 (word address 0x10), reads them
@ back with a repeated START and the two-byte reception (POS), then addresses 0x51, where nothing
@ answers: AF. Polls the flags as firmware does and keeps what it read.
    .syntax unified
    .thumb

    .equ RCC_APB2ENR, 0x40021018
    .equ RCC_APB1ENR, 0x4002101C
    .equ GPIOB_CRL,   0x40010C00
    .equ I2C1,        0x40005400
    .equ CR1, 0x00
    .equ CR2, 0x04
    .equ DR,  0x10
    .equ SR1, 0x14
    .equ SR2, 0x18
    .equ CCR, 0x1C
    .equ TRISE, 0x20
    .equ PE, 0x0001
    .equ START, 0x0100
    .equ STOP, 0x0200
    .equ ACK, 0x0400
    .equ POS, 0x0800
    .equ SB, 0x01
    .equ ADDR, 0x02
    .equ BTF, 0x04
    .equ TXE, 0x80
    .equ AF, 0x400
    .equ BUSY, 0x02
    .equ MEMORY_WRITE, 0xA0
    .equ MEMORY_READ, 0xA1
    .equ NOBODY_WRITE, 0xA2

    .bss
    .align 2
    .global first, second, af_sr1, done
first:  .word 0
second: .word 0
af_sr1: .word 0
done:   .word 0

@ Waits until SR1 shows one of the bits in \mask (r0 holds the block's base); leaves SR1 in r1.
    .macro wait_sr1 mask
1:  ldr r1, [r0, #SR1]
    tst r1, #\mask
    beq 1b
    .endm
@ Sets \bits in CR1 by read-modify-write.
    .macro set_cr1 bits
    ldr r1, [r0, #CR1]
    orr r1, r1, #\bits
    str r1, [r0, #CR1]
    .endm
    .macro clear_addr
    ldr r1, [r0, #SR1]
    ldr r1, [r0, #SR2]
    .endm
    .macro send_address byte
    set_cr1 START
    wait_sr1 SB
    movs r1, #\byte
    str r1, [r0, #DR]
    .endm
    .macro wait_bus_free
1:  ldr r1, [r0, #SR2]
    tst r1, #BUSY
    bne 1b
    .endm

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    movs r1, #0x09              @ AFIO, GPIOB
    str r1, [r0]
    ldr r0, =RCC_APB1ENR
    ldr r1, =0x00200000         @ I2C1
    str r1, [r0]
    ldr r0, =GPIOB_CRL
    ldr r1, =0xFF444444         @ PB6 SCL, PB7 SDA: alternate open-drain
    str r1, [r0]
    ldr r0, =I2C1
    movs r1, #8                 @ FREQ: PCLK1 = 8 MHz
    str r1, [r0, #CR2]
    movs r1, #40                @ 100 kHz
    str r1, [r0, #CCR]
    movs r1, #9
    str r1, [r0, #TRISE]
    movs r1, #PE
    str r1, [r0, #CR1]

    @ Write 0xDE 0xAD from word address 0x10.
    send_address MEMORY_WRITE
    wait_sr1 ADDR
    clear_addr
    movs r1, #0x10
    str r1, [r0, #DR]
    wait_sr1 TXE
    movs r1, #0xDE
    str r1, [r0, #DR]
    wait_sr1 TXE
    movs r1, #0xAD
    str r1, [r0, #DR]
    wait_sr1 BTF
    set_cr1 STOP
    wait_bus_free

    @ Word address 0x10 again, then a repeated START to read two bytes.
    send_address MEMORY_WRITE
    wait_sr1 ADDR
    clear_addr
    movs r1, #0x10
    str r1, [r0, #DR]
    wait_sr1 BTF
    set_cr1 (ACK | POS)
    send_address MEMORY_READ
    wait_sr1 ADDR
    clear_addr
    ldr r1, [r0, #CR1]
    bic r1, r1, #ACK
    str r1, [r0, #CR1]
    wait_sr1 BTF
    set_cr1 STOP
    ldr r1, [r0, #DR]
    ldr r2, =first
    str r1, [r2]
    ldr r1, [r0, #DR]
    ldr r2, =second
    str r1, [r2]
    wait_bus_free
    ldr r1, [r0, #CR1]
    bic r1, r1, #POS
    str r1, [r0, #CR1]

    @ Nobody answers 0x51.
    send_address NOBODY_WRITE
    ldr r3, =(ADDR | AF)
1:  ldr r1, [r0, #SR1]
    tst r1, r3
    beq 1b
    ldr r2, =af_sr1
    str r1, [r2]
    set_cr1 STOP
    ldr r1, =0xFBFF             @ AF is cleared by writing 0
    str r1, [r0, #SR1]
    wait_bus_free

    ldr r0, =done
    movs r1, #1
    str r1, [r0]
    .global finished
finished:
    b finished
