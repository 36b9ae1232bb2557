@ One fault at a time, picked by the test through `kind` before the run. The faulting instruction
@ is at the global label `fault_insn`; each fault handler counts its entries and spins.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global kind, enable_faults, fault_in_hardfault, hardfault_count, handled_by
kind:               .word 0    @ 1 read unmapped, 2 write unmapped, 3 UDF, 4 DSP, 5 bad EXC_RETURN,
                               @ 6 fetch execute-never, 7 v8-M TT, 8 BKPT, 9 write flash, 10 fetch unmapped,
                               @ 11 an interrupt whose vector lies past the end of SRAM,
                               @ 12 read, 13 write, 14 fetch at 0x60000000 (external RAM: nothing there),
                               @ 15 a post-indexed load from a gap of the SCS page (refused by the bus),
                               @ 16 the same from an empty page of the private peripheral bus,
                               @ 17 LDREX from an address off a word boundary, 18 STREXH from an odd one
enable_faults:      .word 0    @ written to SHCSR (1 << 16 | 1 << 17 | 1 << 18 to enable all)
fault_in_hardfault: .word 0    @ non-zero: the HardFault handler faults again (lockup)
hardfault_count:    .word 0
handled_by:         .word 0    @ exception number of the handler that took the fault
exclusive_word:     .word 0, 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SCB_SHCSR
    ldr r1, =enable_faults
    ldr r1, [r1]
    str r1, [r0]
    ldr r0, =kind
    ldr r0, [r0]
    cmp r0, #5
    beq via_pendsv
    movs r1, #0
    ldr r2, =0x30000000     @ nothing is mapped here
    ldr r3, =0x40000001     @ peripheral space: execute-never
    ldr r4, =0x08000000     @ flash
    ldr r5, =0x30000001
    adr r6, after
    adds r6, #1
    ldr r7, =0x60000001     @ external RAM, where this chip has nothing
    cmp r0, #1
    beq k1
    cmp r0, #2
    beq k2
    cmp r0, #3
    beq k3
    cmp r0, #4
    beq k4
    cmp r0, #6
    beq k6
    cmp r0, #7
    beq k7
    cmp r0, #8
    beq k8
    cmp r0, #9
    beq k9
    cmp r0, #10
    beq k10
    cmp r0, #11
    beq k11
    cmp r0, #12
    beq k12
    cmp r0, #13
    beq k13
    cmp r0, #14
    beq k14
    cmp r0, #15
    beq k15
    cmp r0, #16
    beq k16
    cmp r0, #17
    beq k17
    cmp r0, #18
    beq k18
    b after
k1: b f1
k2: b f2
k3: b f3
k4: b f4
k6: b f6
k7: b f7
k8: b f8
k9: b f9
k10: b f10
k11: b f11
k12: b f12
k13: b f13
k14: b f14
k15: b f15
k16: b f16
k17: b f17
k18: b f18
    .global fault_insn
f1:
fault_insn:
    ldr r1, [r2]
    b after
    .global f2, f3, f4, f6, f7, f8, f9, f10
f2: str r1, [r2]
    b after
f3: udf #0
    b after
f4: .inst.w 0xfa82f081      @ qadd r0, r1, r2: DSP extension, not on the M3
    b after
f6: bx r3
f7: .inst.w 0xe841f000      @ tt r0, r1: v8-M only
    b after
f8: bkpt #0
    b after
f9: str r1, [r4]
    b after
f10: bx r5
    .global f12, f13
f12: ldr r1, [r7, #-1]
    b after
f13: str r1, [r7, #-1]
    b after
f14: bx r7
    .global f15
f15:
    ldr r2, =0xE000E020     @ between SysTick and the NVIC: no block answers
    ldr r1, =0x5A5A5A5A
    .global f15_insn
f15_insn:
    ldr r1, [r2], #4        @ the chip leaves r1 and r2 as they are
    b after
f16:
    ldr r2, =0xE0005000     @ between the FPB and the SCS: a reserved page
    ldr r1, =0x5A5A5A5A
    .global f16_insn
f16_insn:
    ldr r1, [r2], #4
    b after
    .global f17_insn, f18_insn
f17:
    ldr r2, =exclusive_word + 2
f17_insn:
    ldrex r1, [r2]          @ exclusives fault off their boundary whatever CCR.UNALIGN_TRP says
    b after
f18:
    ldr r2, =exclusive_word + 1
f18_insn:
    strexh r3, r1, [r2]     @ faults before the (failing) store is tried: no LDREX opened the monitor
    b after
    .global f11, f11_next
f11:                        @ VTOR near the end of SRAM: HardFault's entry inside, IRQ 20's past it
    ldr r0, =0x20004F80
    ldr r1, =HardFault_Handler
    str r1, [r0, #12]
    ldr r2, =SCB_VTOR
    str r0, [r2]
    ldr r0, =NVIC_ISER0
    ldr r1, =(1 << 20)
    str r1, [r0]
    ldr r0, =NVIC_ISPR0
    str r1, [r0]
f11_next:
    b after
    .global after
after:
    b after

via_pendsv:
    ldr r0, =SCB_ICSR
    ldr r1, =(1 << 28)       @ PENDSVSET
    str r1, [r0]
    .global pendsv_return
pendsv_return:              @ PendSV is taken here
    b after

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    ldr lr, =0xFFFFFFF5      @ not a valid EXC_RETURN
    bx lr

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    ldr r0, =hardfault_count
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    ldr r0, =handled_by
    movs r1, #3
    str r1, [r0]
    ldr r0, =fault_in_hardfault
    ldr r0, [r0]
    cmp r0, #0
    beq hf_spin
    .global second_fault
second_fault:
    udf #1
    .global hf_spin
hf_spin:
    b hf_spin

    .macro COUNTING_HANDLER name, number
    .thumb_func
    .global \name
\name:
    ldr r0, =handled_by
    movs r1, #\number
    str r1, [r0]
    b .
    .endm
    COUNTING_HANDLER MemManage_Handler, 4
    COUNTING_HANDLER BusFault_Handler, 5
    COUNTING_HANDLER UsageFault_Handler, 6
