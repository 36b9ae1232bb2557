@ One fault cause at a time, picked by the test through `kind` before the run; the configurable
@ faults are enabled, so each is taken by its own handler, which records CFSR and spins.
@   1 INVSTATE: BX to an address with bit 0 clear
@   2 NOCP: a coprocessor instruction
@   3 INVPC: return from PendSV with an invalid EXC_RETURN
@   4 unprivileged read of the system control space (BusFault)
@   5 DIVBYZERO: SDIV by 0 with CCR.DIV_0_TRP
@   6 UNALIGNED: unaligned LDR with CCR.UNALIGN_TRP
@   7 UNALIGNED: LDM from an unaligned address (always faults, with or without the traps)
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global kind, cfsr_seen, handled_by
kind:       .word 0
cfsr_seen:  .word 0
handled_by: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SCB_SHCSR
    ldr r1, =(7 << 16)      @ MEMFAULTENA, BUSFAULTENA, USGFAULTENA
    str r1, [r0]
    ldr r0, =kind
    ldr r0, [r0]
    movs r1, #0
    ldr r2, =0x20000001     @ an odd SRAM address
    cmp r0, #1
    beq k1
    cmp r0, #2
    beq k2
    cmp r0, #3
    beq k3
    cmp r0, #4
    beq k4
    cmp r0, #5
    beq k5
    cmp r0, #6
    beq k6
    cmp r0, #7
    beq k7
    b .
k1: ldr r3, =after
    bic r3, r3, #1
    .global fault_insn
fault_insn:
    bx r3
k2: mrc p15, 0, r3, c0, c0, 0
    b after
k3: ldr r0, =SCB_SHPR3
    ldr r1, =(0xF0 << 16)   @ PendSV at the lowest priority: UsageFault pre-empts it
    str r1, [r0]
    ldr r0, =SCB_ICSR
    ldr r1, =(1 << 28)      @ PENDSVSET
    str r1, [r0]
    b after
k4: movs r0, #1             @ CONTROL.nPRIV: unprivileged thread mode
    msr control, r0
    isb
    ldr r0, =SCB_ICSR
    ldr r1, [r0]
    b after
k5: bl set_traps
    movs r3, #5
    sdiv r3, r3, r1
    b after
k6: bl set_traps
    ldr r3, [r2]
    b after
k7: ldm r2, {r3, r4}
    b after
    .global after
after:
    b after

set_traps:
    ldr r0, =SCB_CCR
    movs r1, #(3 << 3)      @ UNALIGN_TRP, DIV_0_TRP
    str r1, [r0]
    movs r1, #0
    bx lr

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    ldr lr, =0xFFFFFFF5      @ not a valid EXC_RETURN
    bx lr

    .macro RECORDING_HANDLER name, number
    .thumb_func
    .global \name
\name:
    ldr r0, =0xE000ED28     @ CFSR
    ldr r1, [r0]
    ldr r0, =cfsr_seen
    str r1, [r0]
    ldr r0, =handled_by
    movs r1, #\number
    str r1, [r0]
    b .
    .endm
    RECORDING_HANDLER HardFault_Handler, 3
    RECORDING_HANDLER MemManage_Handler, 4
    RECORDING_HANDLER BusFault_Handler, 5
    RECORDING_HANDLER UsageFault_Handler, 6
