@ Writes a wrong key to FLASH_KEYR: the controller answers with a bus error, which escalates to
@ HardFault (BusFault is not enabled). The handler keeps the fault status and the address the
@ fault names, then stops.
    .syntax unified
    .thumb

    .equ FLASH_KEYR,  0x40022004
    .equ FLASH_CR,    0x40022010
    .equ SCB_CFSR,    0xE000ED28
    .equ SCB_HFSR,    0xE000ED2C
    .equ SCB_BFAR,    0xE000ED38

    .bss
    .align 2
    .global cfsr, hfsr, bfar, flash_cr, after_store
cfsr:        .word 0
hfsr:        .word 0
bfar:        .word 0
flash_cr:    .word 0
after_store: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =FLASH_KEYR
    ldr r1, =0xDEADBEEF
    str r1, [r0]
    ldr r4, =after_store
    movs r1, #1
    str r1, [r4]
spin:
    b spin

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    ldr r0, =SCB_CFSR
    ldr r1, [r0]
    ldr r2, =cfsr
    str r1, [r2]
    ldr r0, =SCB_HFSR
    ldr r1, [r0]
    ldr r2, =hfsr
    str r1, [r2]
    ldr r0, =SCB_BFAR
    ldr r1, [r0]
    ldr r2, =bfar
    str r1, [r2]
    ldr r0, =FLASH_CR
    ldr r1, [r0]
    ldr r2, =flash_cr
    str r1, [r2]
stop:
    b stop
