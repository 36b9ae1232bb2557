@ The firmware's usual state: SysTick every 1 ms at 8 MHz, the thread spinning on the tick count and
@ storing it to a result word after each tick.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global ticks, seen
ticks: .word 0
seen:  .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SYST_RVR
    ldr r1, =7999
    str r1, [r0]
    ldr r0, =SYST_CVR
    movs r1, #0
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7             @ ENABLE | TICKINT | CLKSOURCE = HCLK
    str r1, [r0]
    ldr r2, =ticks
    ldr r3, =seen
    movs r4, #0
wait:
    ldr r1, [r2]
    cmp r1, r4
    beq wait
    mov r4, r1
    str r4, [r3]
    b wait

    tick_counter_handler
