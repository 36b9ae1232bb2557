@ Cycle counts measured with DWT CYCCNT as on a board. Each case reads CYCCNT, runs a NOP, the
@ instructions measured and a NOP, reads CYCCNT again and stores the difference in `results`; case
@ 0 measures nothing, so results[k] - results[0] is what case k's instructions took. The operands
@ of the multiply and divide cases come from `operands` (two words a case), which the test sets.
@ The loops at the end run `loop_count` times; the test sets the flash's wait states and prefetch.
    .syntax unified
    .thumb
    .include "regs.inc"
    .equ DEMCR, 0xE000EDFC
    .equ DWT_CTRL, 0xE0001000
    .equ DWT_CYCCNT, 0xE0001004

    .bss
    .align 3
    .global results, scratch
results: .space 4 * 32
scratch: .space 16
    .data
    .align 2
    .global operands, loop_count
operands: .space 8 * 8
loop_count: .word 16

@ Case \idx: r0 = &CYCCNT, r7 = results; r1, r2 are the counts.
    .macro measure idx
    ldr r1, [r0]
    nop
    .endm
    .macro done idx
    nop
    ldr r2, [r0]
    subs r2, r2, r1
    str r2, [r7, #4 * \idx]
    .endm
@ Loads the operands of operand pair \k into r4 and r5.
    .macro operands_of k
    ldr r4, =operands
    ldr r5, [r4, #8 * \k + 4]
    ldr r4, [r4, #8 * \k]
    .endm

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =DEMCR
    ldr r1, =(1 << 24)          @ TRCENA
    str r1, [r0]
    ldr r0, =DWT_CTRL
    ldr r1, [r0]
    orr r1, r1, #1              @ CYCCNTENA
    str r1, [r0]
    ldr r0, =DWT_CYCCNT
    ldr r7, =results
    ldr r6, =scratch

    measure 0
    done 0

    measure 1                   @ data processing
    adds r3, #1
    done 1

    measure 2                   @ MUL
    muls r3, r4
    done 2

    measure 3                   @ MLA
    mla r3, r4, r5, r3
    done 3

    measure 4                   @ a single load
    ldr r3, [r6]
    done 4

    measure 5                   @ a load pipelined after a load
    ldr r3, [r6]
    ldr r4, [r6, #4]
    done 5

    measure 6                   @ a store
    str r3, [r6]
    done 6

    measure 7                   @ PUSH and POP of three registers
    push {r3, r4, r5}
    pop {r3, r4, r5}
    done 7

    measure 8                   @ LDM of two registers
    ldm r6, {r3, r4}
    done 8

    movs r3, #1
    measure 9                   @ a branch not taken
    cmp r3, #0
    beq 1f
1:  done 9

    .align 2
    measure 10                  @ a taken branch to a word-aligned 32-bit instruction
    b.n 1f
    nop
1:  add.w r3, r3, #1
    done 10

    .align 2
    measure 11                  @ a taken branch to a 32-bit instruction in a word's upper half
    b.n 1f
1:  add.w r3, r3, #1
    done 11

    measure 12                  @ IT folded onto the 16-bit instruction before it
    adds r3, #1
    it ne
    movne r3, r4
    done 12

    operands_of 0
    measure 13                  @ UDIV, pair 0
    udiv r3, r4, r5
    done 13
    operands_of 1
    measure 14                  @ UDIV, pair 1
    udiv r3, r4, r5
    done 14
    operands_of 2
    measure 15                  @ UDIV, pair 2
    udiv r3, r4, r5
    done 15
    operands_of 3
    measure 16                  @ SDIV, pair 3
    sdiv r3, r4, r5
    done 16
    operands_of 4
    measure 17                  @ UMULL, pair 4
    umull r3, r2, r4, r5
    done 17
    operands_of 5
    measure 18                  @ UMLAL, pair 5
    umlal r3, r2, r4, r5
    done 18

    measure 19                  @ BL and BX LR back
    bl leaf
    done 19

    @ Exception entry: SVC to the handler's first instruction, which reads CYCCNT into r2.
    ldr r1, [r0]
    svc #0
    @ Return: the handler read CYCCNT into r5 (the return restores r0-r3) just before its BX LR.
    ldr r2, [r0]
    subs r2, r2, r5
    str r2, [r7, #4 * 21]

    @ Tail-chain: SVC pends PendSV, reads CYCCNT into r5 and returns; PendSV (same priority) follows at
    @ once and reads CYCCNT first thing.
    movs r3, #1
    ldr r4, =svc_mode
    str r3, [r4]
    svc #0

    @ Loops from flash: one line (two 16-bit instructions), then three lines with eight NOPs.
    ldr r3, =loop_count
    ldr r4, =loop_count
    ldr r4, [r4]
    cbnz r4, 2f                 @ loaded without its data (nothing copies .data): 16
    movs r4, #16
    str r4, [r3]
2:  ldr r1, [r0]
    .align 3
1:  subs r4, #1
    bne 1b
    ldr r2, [r0]
    subs r2, r2, r1
    str r2, [r7, #4 * 23]

    ldr r4, =loop_count
    ldr r4, [r4]
    ldr r1, [r0]
    .align 3
1:  nop
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    subs r4, #1
    bne 1b
    ldr r2, [r0]
    subs r2, r2, r1
    str r2, [r7, #4 * 24]
    .global finished
finished:
    b finished

    .thumb_func
leaf:
    bx lr

    .type SVC_Handler, %function
    .thumb_func
    .global SVC_Handler
SVC_Handler:
    ldr r2, [r0]
    ldr r3, =svc_mode
    ldr r3, [r3]
    cbnz r3, 2f
    subs r2, r2, r1
    str r2, [r7, #4 * 20]
    ldr r5, [r0]
    bx lr
2:  ldr r3, =SCB_ICSR
    ldr r2, =(1 << 28)          @ PENDSVSET
    str r2, [r3]
    ldr r5, [r0]
    bx lr

    .type PendSV_Handler, %function
    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    ldr r2, [r0]
    subs r2, r2, r5
    str r2, [r7, #4 * 22]
    bx lr

    .bss
    .align 2
svc_mode: .word 0
