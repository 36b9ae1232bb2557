@ SysTick with reload and CTRL from the test; the thread polls COUNTFLAG and counts what it sees,
@ the handler (with TICKINT) counts its entries.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global reload, ctrl, polls, ticks
reload: .word 0
ctrl:   .word 0
polls:  .word 0
ticks:  .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SYST_RVR
    ldr r1, =reload
    ldr r1, [r1]
    str r1, [r0]
    ldr r0, =SYST_CVR
    movs r1, #0
    str r1, [r0]
    ldr r0, =SYST_CSR
    ldr r1, =ctrl
    ldr r1, [r1]
    ldr r2, =polls
    .global enable_insn
enable_insn:
    str r1, [r0]
poll:
    ldr r1, [r0]
    lsls r1, r1, #15         @ COUNTFLAG into N
    bpl poll
    ldr r3, [r2]
    adds r3, #1
    str r3, [r2]
    b poll

    tick_counter_handler
