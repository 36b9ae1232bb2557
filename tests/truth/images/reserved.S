@ Reads an address the chip leaves reserved (between TIM4 and the RTC): a bus fault, escalated
@ to HardFault.
    .syntax unified
    .thumb
    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =0x40000C00
    .global bad
bad:
    ldr r1, [r0]
    b .
