    .syntax unified
    .cpu cortex-m3
    .thumb
    .section .vectors, "a"
    .word 0x20005000
    .word reset + 1
    .text
    .thumb_func
    .global reset
reset:
    ldr r0, =counter
1:  ldr r1, [r0]
    adds r1, r1, #1
    str r1, [r0]
    b 1b
    .data
counter: .word 5
    .bss
scratch: .space 16
