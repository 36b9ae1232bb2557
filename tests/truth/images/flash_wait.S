@ The firmware sets FLASH_ACR's wait states itself and times a loop in flash with DWT CYCCNT:
@ `per_iteration` holds the difference of 32 and 16 iterations over 16, at LATENCY 0 and then 2.
    .syntax unified
    .thumb
    .include "regs.inc"
    .equ DEMCR, 0xE000EDFC
    .equ DWT_CTRL, 0xE0001000
    .equ DWT_CYCCNT, 0xE0001004
    .equ FLASH_ACR, 0x40022000
    .equ ACR_PRFTBE, 1 << 4

    .bss
    .align 2
    .global per_iteration
per_iteration: .word 0, 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =DEMCR
    ldr r1, =(1 << 24)          @ TRCENA
    str r1, [r0]
    ldr r0, =DWT_CTRL
    ldr r1, [r0]
    orr r1, r1, #1              @ CYCCNTENA
    str r1, [r0]
    ldr r0, =DWT_CYCCNT
    ldr r7, =per_iteration
    bl time_loop
    str r3, [r7]
    ldr r1, =FLASH_ACR
    movs r2, #(ACR_PRFTBE | 2)  @ LATENCY 2
    str r2, [r1]
    bl time_loop
    str r3, [r7, #4]
    .global done
done:
    b done

@ r3 = the cycles of 16 more iterations of a loop in one flash line, over 16.
    .thumb_func
time_loop:
    push {lr}
    movs r4, #16
    bl loop
    mov r5, r3
    movs r4, #32
    bl loop
    subs r3, r3, r5
    lsrs r3, r3, #4
    pop {pc}
    .thumb_func
loop:
    ldr r1, [r0]
    .align 3
1:  subs r4, #1
    bne 1b
    ldr r2, [r0]
    subs r3, r2, r1
    bx lr
