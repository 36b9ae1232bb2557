@ Faults at once, and again in its HardFault handler: the core locks up.
    .syntax unified
    .thumb

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    udf #0

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    udf #1
