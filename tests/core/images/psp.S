@ Thread mode on the process stack: PendSV stacks on PSP, runs on MSP, returns to PSP.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global handler_msp, handler_psp, handler_sp, handler_lr, sp_after, control_after
handler_msp:   .word 0
handler_psp:   .word 0
handler_sp:    .word 0
handler_lr:    .word 0
sp_after:      .word 0
control_after: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =0x20003000
    msr psp, r0
    movs r0, #2
    msr control, r0          @ SPSEL: thread mode uses PSP
    isb
    ldr r4, =SCB_ICSR
    ldr r5, =(1 << 28)
    ldr r0, =0xAAAA0000
    str r5, [r4]
    mov r1, sp
    ldr r2, =sp_after
    str r1, [r2]
    mrs r1, control
    ldr r2, =control_after
    str r1, [r2]
    .global done
done:
    b done

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    mrs r1, msp
    ldr r2, =handler_msp
    str r1, [r2]
    mrs r1, psp
    ldr r2, =handler_psp
    str r1, [r2]
    mov r1, sp
    ldr r2, =handler_sp
    str r1, [r2]
    mov r1, lr
    ldr r2, =handler_lr
    str r1, [r2]
    bx lr
