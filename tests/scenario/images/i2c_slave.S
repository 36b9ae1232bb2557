@ I2C1 as a slave at address 0x3C on PB6 (SCL) and PB7 (SDA): it keeps the bytes a master writes
@ and sends them back, each plus one, when the master reads (after a STOP or a repeated START).
    .syntax unified
    .thumb

    .equ RCC_APB2ENR,  0x40021018
    .equ RCC_APB1ENR,  0x4002101C
    .equ GPIOB_CRL,    0x40010C00
    .equ I2C1_BASE,    0x40005400
    .equ I2C_CR1,      0x00
    .equ I2C_CR2,      0x04
    .equ I2C_OAR1,     0x08
    .equ I2C_DR,       0x10
    .equ I2C_SR1,      0x14
    .equ I2C_SR2,      0x18
    .equ SR1_ADDR,     1 << 1
    .equ SR1_STOPF,    1 << 4
    .equ SR1_RXNE,     1 << 6
    .equ SR1_TXE,      1 << 7
    .equ SR1_AF,       1 << 10
    .equ SR2_TRA,      1 << 2
    .equ CR1_ON,       (1 << 10) | 1      @ ACK, PE
    .equ BUFFER,       0x20000100

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 3)                 @ IOPBEN
    str r1, [r0]
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 21)                @ I2C1EN
    str r1, [r0]
    ldr r0, =GPIOB_CRL                    @ PB6, PB7: alternate-function open-drain, 50 MHz
    ldr r1, [r0]
    bic r1, r1, #0xFF000000
    orr r1, r1, #0xFF000000
    str r1, [r0]
    ldr r4, =I2C1_BASE
    movs r1, #8                           @ FREQ: PCLK1 8 MHz
    str r1, [r4, #I2C_CR2]
    ldr r1, =(1 << 14) | (0x3C << 1)
    str r1, [r4, #I2C_OAR1]
    ldr r1, =CR1_ON
    str r1, [r4, #I2C_CR1]
    ldr r5, =BUFFER
    movs r6, #0                           @ bytes kept

    .global idle
idle:
    ldr r1, [r4, #I2C_SR1]
    tst r1, #SR1_ADDR
    beq idle
addressed:
    ldr r2, [r4, #I2C_SR2]                @ after the SR1 read: ADDR clears
    tst r2, #SR2_TRA
    bne send
    movs r6, #0
receive:
    ldr r1, [r4, #I2C_SR1]
    tst r1, #SR1_ADDR                     @ a repeated START addressed it again
    bne addressed
    tst r1, #SR1_RXNE
    beq 1f
    ldr r2, [r4, #I2C_DR]
    strb r2, [r5, r6]
    adds r6, #1
    and r6, r6, #0x3F
    b receive
1:  tst r1, #SR1_STOPF
    beq receive
    ldr r1, =CR1_ON                       @ after the SR1 read: STOPF clears
    str r1, [r4, #I2C_CR1]
    b idle

send:
    movs r7, #0
1:  ldr r1, [r4, #I2C_SR1]
    tst r1, #SR1_AF
    bne 2f
    tst r1, #SR1_TXE
    beq 1b
    ldrb r2, [r5, r7]
    adds r2, #1
    str r2, [r4, #I2C_DR]
    adds r7, #1
    and r7, r7, #0x3F
    b 1b
2:  bic r1, r1, #SR1_AF                   @ the master's NACK after its last byte
    str r1, [r4, #I2C_SR1]
    b idle
