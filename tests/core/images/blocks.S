@ A busy loop for comparing settled code run a translated block at a time with the same code run
@ an instruction at a time. SysTick interrupts it anywhere. A load reads SRAM until tick 20 and
@ SysTick's current value from then on: its instruction never touched a peripheral before, and
@ the value depends on the exact cycle. A store pends IRQ0 from the middle of a block at ticks 30
@ and 31. From tick 40 a load from unmapped memory bus-faults in the middle of a block; HardFault
@ records the stacked PC and stays.
    .syntax unified
    .thumb
    .include "regs.inc"

    .equ UNMAPPED, 0x60000000

    .bss
    .align 2
    .global ticks, sum, cell, dummy, pended, irq_pc, fault_pc
ticks:    .word 0
sum:      .word 0
cell:     .word 0
dummy:    .word 0
pended:   .word 0
irq_pc:   .word 0
fault_pc: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SYST_RVR
    ldr r1, =7919           @ a period that puts each tick elsewhere in the loop
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7             @ ENABLE | TICKINT | CLKSOURCE = HCLK
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #1             @ IRQ0
    str r1, [r0]
    ldr r5, =sum
    ldr r7, =ticks
    movs r4, #0
loop:
    ldr r0, [r7]
    cmp r0, #20
    ite ge
    ldrge r2, =SYST_CVR
    ldrlt r2, =cell
    .global peripheral_load
peripheral_load:
    ldr r3, [r2]            @ SRAM, then a peripheral
    adds r4, r4, r3
    eor.w r4, r4, r4, lsl #3
    str r4, [r5]
    subs r1, r0, #30
    cmp r1, #1              @ ticks 30 and 31
    ite ls
    ldrls r1, =NVIC_ISPR0
    ldrhi r1, =dummy
    movs r3, #1
    str r3, [r1]            @ pends IRQ0 at ticks 30 and 31
    .global after_pend
after_pend:
    adds r4, #3
    eor.w r4, r4, r4, lsr #5
    adds r4, #1
    cmp r0, #40
    ite ge
    ldrge r6, =UNMAPPED
    ldrlt r6, =cell
    .global faulting_load
faulting_load:
    ldr r3, [r6]            @ a bus fault from tick 40 on
    adds r4, r4, r3
    str r4, [r5]
    b loop

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    ldr r0, [sp, #24]       @ the stacked return address
    ldr r1, =irq_pc
    str r0, [r1]
    ldr r1, =pended
    ldr r2, [r1]
    adds r2, #1
    str r2, [r1]
    bx lr

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    ldr r0, [sp, #24]
    ldr r1, =fault_pc
    str r0, [r1]
    b .

    tick_counter_handler
