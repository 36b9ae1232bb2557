@ A wait loop as unoptimised code writes it: each iteration calls a function that pushes and pops
@ its frame, so the loop stores (the same words to the same stack slots) every time.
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
    systick_start_1khz
    movs r4, #0
wait:
    bl get_ticks
    cmp r0, r4
    beq wait
    mov r4, r0
    ldr r3, =seen
    str r4, [r3]
    b wait

get_ticks:
    push {r7, lr}
    sub sp, #8
    ldr r3, =ticks
    ldr r0, [r3]
    str r0, [sp, #4]
    ldr r0, [sp, #4]
    add sp, #8
    pop {r7, pc}

    tick_counter_handler
