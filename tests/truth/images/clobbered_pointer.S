@ A pointer overwritten three calls before it is used: `clobber` stores an address where nothing
@ answers into `target_ptr`, `count_up`, `count_down` and `use_pointer` follow, and the store
@ through the pointer in `use_pointer` faults (HardFault, its handler a loop).
    .syntax unified
    .thumb
    .include "regs.inc"
    .bss
    .align 2
    .global target_ptr
target_ptr: .word 0
    .global buffer
buffer: .space 16
    .global counter
counter: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =target_ptr
    ldr r1, =buffer
    str r1, [r0]            @ the good pointer
    bl clobber
    bl count_up
    bl count_down
    bl use_pointer
    b .

    .thumb_func
    .global clobber
clobber:
    ldr r0, =target_ptr
    ldr r1, =0x60000000     @ no memory there on this chip
    .global clobber_store
clobber_store:
    str r1, [r0]
    bx lr

    .thumb_func
    .global count_up
count_up:
    ldr r0, =counter
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
    .global count_down
count_down:
    ldr r0, =counter
    ldr r1, [r0]
    subs r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
    .global use_pointer
use_pointer:
    ldr r0, =target_ptr
    ldr r0, [r0]
    movs r1, #1
    str r1, [r0]            @ faults
    bx lr
