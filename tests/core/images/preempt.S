@ Pre-emption and priority grouping: IRQ0 (A) and IRQ1 (B) with priorities and PRIGROUP from the
@ test. Mode 0: A pends B from inside its handler. Mode 1: both are pended with PRIMASK set, the
@ thread logs 'T' and unmasks. Handlers log 'A' ... 'a' and 'B' in `trail`.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global prigroup, prio_a, prio_b, mode, trail, trail_len, b_lr
prigroup:  .word 0
prio_a:    .word 0
prio_b:    .word 0
mode:      .word 0
b_lr:      .word 0
trail_len: .word 0
trail:     .space 16

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =prigroup
    ldr r0, [r0]
    lsls r0, r0, #8
    ldr r1, =0x05FA0000
    orrs r0, r1
    ldr r1, =SCB_AIRCR
    str r0, [r1]
    ldr r1, =NVIC_IPR0
    ldr r0, =prio_a
    ldr r0, [r0]
    strb r0, [r1]
    ldr r0, =prio_b
    ldr r0, [r0]
    strb r0, [r1, #1]
    ldr r1, =NVIC_ISER0
    movs r0, #3
    str r0, [r1]
    ldr r0, =mode
    ldr r0, [r0]
    cmp r0, #0
    bne masked
    ldr r1, =NVIC_ISPR0
    movs r0, #1
    str r0, [r1]
    b done
masked:
    cpsid i
    ldr r1, =NVIC_ISPR0
    movs r0, #3
    str r0, [r1]
    nop
    nop
    movs r0, #'T'
    bl log
    cpsie i
    .global done
done:
    b done

log:                         @ appends the character in r0; uses r1-r3
    ldr r1, =trail_len
    ldr r2, [r1]
    ldr r3, =trail
    strb r0, [r3, r2]
    adds r2, #1
    str r2, [r1]
    bx lr

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    push {r4, lr}
    movs r0, #'A'
    bl log
    ldr r0, =mode
    ldr r0, [r0]
    cmp r0, #0
    bne 1f
    ldr r1, =NVIC_ISPR0
    movs r0, #2
    str r0, [r1]             @ B pre-empts here if its group priority is more urgent
    nop
    nop
1:  movs r0, #'a'
    bl log
    pop {r4, pc}

    .thumb_func
    .global IRQ1_Handler
IRQ1_Handler:
    push {r4, lr}
    ldr r1, =b_lr
    mov r0, lr
    str r0, [r1]
    movs r0, #'B'
    bl log
    pop {r4, pc}
