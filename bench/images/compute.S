@ A core that never waits: a pseudo-random walk over a RAM table, with the 1 kHz SysTick running.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global ticks, table
ticks: .word 0
table: .space 1024

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    systick_start_1khz
    ldr r4, =table
    ldr r5, =1664525
    ldr r6, =1013904223
    movs r0, #1
work:
    mla r0, r0, r5, r6      @ next random number
    lsrs r1, r0, #22        @ word index 0..1023 / 4
    bic r1, r1, #3
    ldr r2, [r4, r1]
    eors r2, r0
    str r2, [r4, r1]
    b work

    tick_counter_handler
