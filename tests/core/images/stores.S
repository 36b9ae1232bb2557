@ Every kind of store into SRAM, then code run from SRAM and changed between two calls. The
@ results land in `out` (stored values), `status` (STREX results) and `ram_calls` (what the code in
@ SRAM returned); `done` is set at the end.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 3
    .global out, status, ram_calls, done, ram_code
out:       .space 40
status:    .space 16
ram_calls: .space 8
done:      .word 0
ram_code:  .space 16

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =out
    ldr r1, =0x11223344
    ldr r2, =0x55667788
    str r1, [r0]
    strb r2, [r0, #4]
    strh r2, [r0, #6]
    strd r1, r2, [r0, #8]
    adds r3, r0, #16
    stmia r3!, {r1, r2}
    push {r1, r2}
    pop {r4, r5}
    str r5, [r0, #24]
    ldr r6, =status
    ldrex r4, [r0, #28]
    strex r5, r1, [r0, #28]
    str r5, [r6]
    adds r3, r0, #32
    ldrexb r4, [r3]
    strexb r5, r2, [r3]
    str r5, [r6, #4]
    adds r3, r0, #34
    ldrexh r4, [r3]
    strexh r5, r2, [r3]
    str r5, [r6, #8]
    ldrex r4, [r0, #36]
    clrex
    strex r5, r2, [r0, #36]     @ fails: the monitor was cleared, nothing is stored
    str r5, [r6, #12]

    @ movs r0, #1; bx lr copied to SRAM and called; then the immediate patched to 2 and called again.
    ldr r3, =ram_code
    ldr r1, =0x47702001
    str r1, [r3]
    ldr r7, =ram_calls
    adds r3, #1
    blx r3
    str r0, [r7]
    ldr r3, =ram_code
    movs r1, #2
    strb r1, [r3]
    adds r3, #1
    blx r3
    str r0, [r7, #4]
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
spin:
    b spin
