@ WFE and the event register; `mode` (set before the run) picks one, and `stage` counts the WFEs
@ passed (each WFE is followed by one more):
@   0  SEV, then WFE: it returns at once, the next one sleeps
@   1  PendSV taken and returned from, then WFE: the return set the register, the next one sleeps
@   2  SysTick (priority 0x80) at 1 kHz held back by PRIMASK (`mask` 0) or BASEPRI 0x40 (`mask` 1),
@      SCR.SEVONPEND from `sevonpend`: the WFE wakes at the first tick only with SEVONPEND, and no
@      SysTick handler runs
@   3  a loop with a SEV in the middle of its block and the WFE at its end: every WFE passes, and
@      the loop runs on
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global mode, mask, sevonpend, stage, ticks
mode:      .word 0
mask:      .word 0
sevonpend: .word 0
stage:     .word 0
ticks:     .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r4, =stage
    movs r5, #0
    ldr r0, =mode
    ldr r0, [r0]
    cmp r0, #1
    beq after_return
    cmp r0, #2
    beq masked_tick
    cmp r0, #3
    beq sev_loop
    sev
    b wait

sev_loop:
    adds r5, #1
    sev
    str r5, [r4]
    wfe
    b sev_loop

after_return:
    ldr r0, =SCB_ICSR
    ldr r1, =(1 << 28)          @ PENDSVSET: taken after this store
    str r1, [r0]
    b wait

masked_tick:
    ldr r0, =SCB_SHPR3
    ldr r1, =0x80000000         @ SysTick priority 0x80
    str r1, [r0]
    ldr r0, =mask
    ldr r0, [r0]
    cbnz r0, by_basepri
    cpsid i
    b masked
by_basepri:
    movs r0, #0x40
    msr basepri, r0
masked:
    ldr r0, =sevonpend
    ldr r0, [r0]
    lsls r0, r0, #4             @ SCR.SEVONPEND
    ldr r1, =SCB_SCR
    str r0, [r1]
    systick_start_1khz

wait:
    wfe
    adds r5, #1
    str r5, [r4]
    b wait

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    bx lr

    tick_counter_handler
