@ Places where a core must neither hang nor run on silently; `mode` (set before the run) picks one:
@   0  sleeps in WFI with interrupts masked and nothing enabled to wake it
@   1  WFE and an undefined instruction in one IT block
@   2  WFE as the last instruction of the image, erased flash after it
    .syntax unified
    .thumb

    .bss
    .align 2
    .global mode
mode: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =mode
    ldr r0, [r0]
    cmp r0, #1
    beq it_block
    cmp r0, #2
    beq at_the_end
    cpsid i
forever:
    wfi
    b forever
    .global it_udf
it_block:
    cmp r0, r0
    itt eq
    wfeeq
it_udf:
    udfeq #0
    b .
    .ltorg
    .global at_the_end, last_wfe
at_the_end:
    nop
last_wfe:
    wfe
