@ A known path: a loop of ten turns calling `work`, whose branch is taken for six of the ten
@ arguments; then a wait for three SysTick ticks (the idle fast path skips most of it); `never` is
@ never called. Lines the tests look at carry a "mark:" comment.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global ticks
ticks: .word 0

    .text
    .type Reset_Handler, %function
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    movs r4, #10            @ mark:init
loop:
    mov r0, r4              @ mark:loop
    bl work                 @ mark:call
    subs r4, #1
    bne loop                @ mark:loop-branch
    ldr r0, =SYST_RVR
    ldr r1, =7999
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
wait:
    ldr r0, =ticks          @ mark:wait
    ldr r0, [r0]
    cmp r0, #3
    blo wait                @ mark:wait-branch
    ldr r0, =SYST_CSR
    movs r1, #0
    str r1, [r0]
done:
    b done                  @ mark:done
    .size Reset_Handler, . - Reset_Handler
    .ltorg

    .type work, %function
    .thumb_func
work:
    cmp r0, #4              @ mark:work
    bhi big                 @ mark:work-branch
    bx lr                   @ mark:small
big:
    bx lr                   @ mark:big
    .size work, . - work

    .type never, %function
    .thumb_func
never:
    bx lr                   @ mark:never
    .size never, . - never

    .type SysTick_Handler, %function
    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    ldr r0, =ticks          @ mark:tick
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
    .size SysTick_Handler, . - SysTick_Handler
