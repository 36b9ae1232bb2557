@ The usual DWT delay: TRCENA, CYCCNTENA, then spin until CYCCNT has moved on by `delay_cycles`.
@ CYCCNT is sampled at `t0` and `t1` around the delay and at `t2` after sleeping in WFI until the
@ first SysTick interrupt.
    .syntax unified
    .thumb
    .include "regs.inc"
    .equ DEMCR, 0xE000EDFC
    .equ DWT_CTRL, 0xE0001000
    .equ DWT_CYCCNT, 0xE0001004

    .data
    .align 2
    .global delay_cycles
delay_cycles: .word 800         @ 100 us at 8 MHz
    .bss
    .align 2
    .global samples, ticks
samples: .word 0, 0, 0
ticks:   .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =DEMCR
    ldr r1, =(1 << 24)      @ TRCENA
    str r1, [r0]
    ldr r0, =DWT_CYCCNT
    movs r1, #0
    str r1, [r0]
    ldr r0, =DWT_CTRL
    ldr r1, [r0]
    orr r1, r1, #1          @ CYCCNTENA
    str r1, [r0]
    ldr r0, =DWT_CYCCNT
    ldr r2, =samples
    ldr r3, =delay_cycles
    ldr r3, [r3]
    .global t0
t0: ldr r4, [r0]
    str r4, [r2]
spin:
    ldr r5, [r0]
    subs r5, r5, r4
    cmp r5, r3
    blo spin
    .global t1
t1: ldr r4, [r0]
    str r4, [r2, #4]
    systick_start_1khz
    ldr r0, =DWT_CYCCNT
    wfi
    .global t2
t2: ldr r4, [r0]
    str r4, [r2, #8]
    .global done
done:
    b done

    tick_counter_handler
