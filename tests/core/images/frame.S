@ Exception frame and return: the thread sets known register values and flags, pends PendSV, and
@ after the return stores what it sees. The test picks CCR.STKALIGN and the stack alignment.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global stkalign, sp_offset, sp_before, handler_sp, handler_lr, regs_after
stkalign:   .word 0
sp_offset:  .word 0      @ bytes below an 8-byte aligned address
sp_before:  .word 0
handler_sp: .word 0
handler_lr: .word 0
regs_after: .space 4 * 8 @ r0-r3, r12, lr, sp, apsr

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SCB_CCR
    ldr r1, =stkalign
    ldr r1, [r1]
    lsls r1, r1, #9
    str r1, [r0]
    ldr r0, =sp_offset
    ldr r0, [r0]
    ldr r1, =0x20004000
    subs r1, r1, r0
    mov sp, r1
    ldr r6, =sp_before
    str r1, [r6]
    ldr r4, =SCB_ICSR
    ldr r5, =(1 << 28)       @ PENDSVSET
    ldr r0, =0xF8000000
    msr APSR_nzcvq, r0       @ N Z C V Q all set
    ldr r0, =0x10101010
    ldr r1, =0x11111111
    ldr r2, =0x12121212
    ldr r3, =0x13131313
    ldr r7, =0x1c1c1c1c
    mov r12, r7
    ldr r7, =0x1e1e1e1e
    mov lr, r7
    str r5, [r4]             @ PendSV is taken before the next instruction
    .global after_pend
after_pend:
    ldr r6, =regs_after
    str r0, [r6, #0]
    str r1, [r6, #4]
    str r2, [r6, #8]
    str r3, [r6, #12]
    mov r7, r12
    str r7, [r6, #16]
    mov r7, lr
    str r7, [r6, #20]
    mov r7, sp
    str r7, [r6, #24]
    mrs r7, apsr
    str r7, [r6, #28]
    .global done
done:
    b done

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    mrs r0, msp
    ldr r1, =handler_sp
    str r0, [r1]
    ldr r1, =handler_lr
    mov r2, lr
    str r2, [r1]
    movs r0, #0              @ clobber the caller-saved registers and the flags
    movs r1, #0
    movs r2, #0
    movs r3, #0
    mov r12, r0
    bx lr
