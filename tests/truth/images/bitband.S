@ Bit-banding: a bit of an SRAM word set and cleared through its alias word and read back through
@ it; PA5 driven through the alias of GPIOA_ODR bit 5, and its level read through the alias of
@ GPIOA_IDR bit 5; a byte access to an alias; the alias past the end of SRAM bus-faults.
    .syntax unified
    .thumb
    .bss
    .align 2
    .global flags, seen, odr_seen, idr_bit, byte_seen
flags:     .word 0
seen:      .word 0
odr_seen:  .word 0
idr_bit:   .word 0
byte_seen: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r4, =flags
    @ alias of bit n of the byte at A: 0x22000000 + (A - 0x20000000) * 32 + n * 4
    sub r0, r4, #0x20000000
    lsl r0, r0, #5
    add r0, r0, #0x22000000
    movs r1, #1
    str r1, [r0, #4 * 3]        @ bit 3 of flags
    str r1, [r0, #4 * 9]        @ bit 9 (in the second byte)
    movs r1, #2                 @ bit 0 is 0: clears
    str r1, [r0, #4 * 3]
    ldr r2, [r0, #4 * 9]        @ reads 1
    ldr r3, [r0, #4 * 3]        @ reads 0
    lsl r3, r3, #1
    orr r2, r2, r3
    ldr r3, =seen
    str r2, [r3]
    movs r1, #1
    strb r1, [r0, #4 * 16]      @ a byte access: bit 16 (third byte)

    ldr r0, =0x40021018         @ RCC_APB2ENR: IOPAEN
    movs r1, #4
    str r1, [r0]
    ldr r0, =0x40010800         @ GPIOA_CRL: PA5 push-pull output, 2 MHz
    ldr r1, =0x44244444
    str r1, [r0]
    ldr r0, =0x42000000 + 0x1080C * 32 + 5 * 4   @ GPIOA_ODR bit 5
    movs r1, #1
    str r1, [r0]
    ldr r1, =0x4001080C
    ldr r1, [r1]
    ldr r2, =odr_seen
    str r1, [r2]
    ldr r0, =0x42000000 + 0x10808 * 32 + 5 * 4   @ GPIOA_IDR bit 5
    ldr r1, [r0]
    ldr r2, =idr_bit
    str r1, [r2]
    ldr r1, [r4]
    ldr r2, =byte_seen
    str r1, [r2]
    .global beyond
beyond:
    ldr r0, =0x22100000         @ past the alias of 20 KB of SRAM
    ldr r1, [r0]
    .global done
done:
    b done
