@ SysTick at 1 kHz with SCR.SLEEPONEXIT set: after the first tick's handler the core sleeps instead
@ of returning to the thread's loop, which counts its iterations in `spins`.
    .syntax unified
    .thumb
    .include "regs.inc"
    .equ SCB_SCR, 0xE000ED10

    .bss
    .align 2
    .global ticks, spins
ticks: .word 0
spins: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SCB_SCR
    movs r1, #2             @ SLEEPONEXIT
    str r1, [r0]
    systick_start_1khz
    ldr r0, =spins
loop:
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    b loop

    tick_counter_handler
