@ The local exclusive monitor across exceptions. Exception entry clears it (IRQ0's handler fails
@ the STREX the thread opened) and so does exception return (the thread fails the STREX PendSV's
@ handler opened); with no exception between, LDREX and STREX pair up. The STREX results land in
@ `status`, the stores (nothing where a STREX failed) in `out`; `done` is set at the end.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global out, status, done
out:    .space 12
status: .space 12
done:   .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =out
    ldr r6, =status
    ldr r1, =0x11223344
    ldr r2, =NVIC_ISER0
    movs r3, #1
    str r3, [r2]                @ IRQ0 enabled
    ldrex r4, [r0]
    ldr r2, =NVIC_ISPR0
    str r3, [r2]                @ IRQ0 taken after this store
    ldr r2, =SCB_ICSR
    ldr r3, =0x10000000         @ PENDSVSET
    str r3, [r2]                @ PendSV taken after this store; its handler opens the monitor
    strex r5, r1, [r0, #4]      @ fails: the return cleared it
    str r5, [r6, #4]
    ldrex r4, [r0, #8]
    strex r5, r1, [r0, #8]      @ succeeds
    str r5, [r6, #8]
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
spin:
    b spin

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    ldr r0, =out
    ldr r1, =0x55667788
    strex r2, r1, [r0]          @ fails: the entry cleared the monitor
    ldr r3, =status
    str r2, [r3]
    bx lr

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    ldr r0, =out
    ldrex r1, [r0, #4]
    bx lr
