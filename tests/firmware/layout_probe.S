@ The smallest image the firmware's linker script accepts: a vector table of VECTOR_WORDS words
@ (67 unless given with --defsym), a reset handler, and a byte each of .data and .bss, which the
@ script's alignment keeps off the word boundaries the start-up code needs.
    .syntax unified
    .thumb

    .ifndef VECTOR_WORDS
    .set VECTOR_WORDS, 67
    .endif

    .section .isr_vector, "a"
    .word _estack
    .word Reset_Handler
    .rept VECTOR_WORDS - 2
    .word 0
    .endr

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    b .

    .data
    .byte 1

    .bss
    .zero 1
