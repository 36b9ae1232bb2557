@ Functions for Machine::call, and a thread with checkpoints for the run_until_* family: SysTick
@ every 100 us, `stage` stepping 1, 2, 3 with a SysTick LOAD write between stages.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global stage, counter, ticks, svcs
stage:   .word 0
counter: .word 0
ticks:   .word 0
svcs:    .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SYST_RVR
    ldr r1, =799
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    ldr r2, =stage
    movs r1, #1
    str r1, [r2]
    ldr r0, =SYST_RVR
    ldr r1, =798
    str r1, [r0]
    movs r1, #2
    str r1, [r2]
    .global checkpoint
checkpoint:
    movs r1, #3
    str r1, [r2]
    .global idle
idle:
    b idle

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
    .global load_word
load_word:                   @ the word at r0
    ldr r0, [r0]
    bx lr

    .thumb_func
    .global add4
add4:                        @ r0 + r1 + r2 + r3
    adds r0, r0, r1
    adds r0, r0, r2
    adds r0, r0, r3
    bx lr

    .thumb_func
    .global mul64
mul64:                       @ 64-bit product of r0 and r1 in r0:r1
    umull r0, r1, r0, r1
    bx lr

    .thumb_func
    .global bump
bump:                        @ ++counter, with a call of its own
    push {r4, lr}
    ldr r4, =counter
    ldr r0, [r4]
    bl add_one
    str r0, [r4]
    pop {r4, pc}
add_one:
    adds r0, #1
    bx lr

    .thumb_func
    .global supervisor_call
supervisor_call:             @ SVC, returns the handler's count
    svc #7
    ldr r0, =svcs
    ldr r0, [r0]
    bx lr

    .thumb_func
    .global supervisor_call_masked
supervisor_call_masked:      @ SVC with PRIMASK set: escalates to HardFault
    cpsid i
    svc #7
    bx lr

    .thumb_func
    .global SVC_Handler
SVC_Handler:
    ldr r0, =svcs
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
    .global system_reset
system_reset:                @ AIRCR.SYSRESETREQ with the key
    ldr r0, =SCB_AIRCR
    ldr r1, =0x05FA0004
    str r1, [r0]
    b .

    .thumb_func
    .global forever
forever:
    b forever

    .thumb_func
    .global it_loop
it_loop:                     @ IT blocks of every length, for exact instruction counts
    movs r0, #0
    movs r2, #0
    movs r3, #0
    movs r4, #0
    movs r5, #0
    movs r6, #0
    movs r7, #0
1:  adds r0, #1
    and r1, r0, #3
    cmp r1, #0
    itttt eq
    addeq r2, #1
    addeq r3, #2
    addeq r4, #3
    addeq r5, #4
    ite ne
    addne r6, #1
    addeq r7, #1
    b 1b
