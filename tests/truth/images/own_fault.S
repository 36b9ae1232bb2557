@ Enables UsageFault and executes an undefined instruction; its own handler records CFSR.
    .syntax unified
    .thumb
    .include "regs.inc"
    .bss
    .align 2
    .global cfsr_seen
cfsr_seen: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SCB_SHCSR
    ldr r1, =(1 << 18)      @ USGFAULTENA
    str r1, [r0]
    .global bad
bad:
    udf #7
    b .

    .thumb_func
    .global UsageFault_Handler
UsageFault_Handler:
    ldr r0, =0xE000ED28     @ CFSR
    ldr r1, [r0]
    ldr r2, =cfsr_seen
    str r1, [r2]
    b .
