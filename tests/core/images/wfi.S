@ SysTick every 1 ms at 8 MHz; the thread sleeps in WFI (or WFE, with `use_wfe`) between ticks.
    .syntax unified
    .thumb
    .include "regs.inc"

    .bss
    .align 2
    .global ticks, use_wfe
ticks: .word 0
use_wfe: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    systick_start_1khz
    ldr r0, =use_wfe
    ldr r0, [r0]
    cbnz r0, sleep_wfe
sleep:
    wfi
    b sleep
sleep_wfe:
    wfe
    b sleep_wfe

    tick_counter_handler
