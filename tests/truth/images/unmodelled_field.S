@ Sets a field the simulator stores but does not act on: ACTLR.DISFOLD (no instruction folding).
    .syntax unified
    .thumb
    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =0xE000E008     @ ACTLR
    movs r1, #4             @ DISFOLD
    str r1, [r0]
    b .
