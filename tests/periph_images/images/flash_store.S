@ Stores a setting in the last flash page as firmware does: unlock, program a half-word, program
@ it again (not erased: PGERR), erase the page, lock. Keeps what it read back at each step.
    .syntax unified
    .thumb

    .equ FLASH_KEYR,  0x40022004
    .equ FLASH_SR,    0x4002200C
    .equ FLASH_CR,    0x40022010
    .equ FLASH_AR,    0x40022014
    .equ KEY1,        0x45670123
    .equ KEY2,        0xCDEF89AB
    .equ CR_PG,       0x01
    .equ CR_PER,      0x02
    .equ CR_STRT,     0x40
    .equ CR_LOCK,     0x80
    .equ SETTING,     0x0801FC00

    .bss
    .align 2
    .global programmed, sr_after, kept, erased, done
programmed: .word 0
sr_after:   .word 0
kept:       .word 0
erased:     .word 0
done:       .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =FLASH_KEYR
    ldr r1, =KEY1
    str r1, [r0]
    ldr r1, =KEY2
    str r1, [r0]
    ldr r0, =FLASH_CR
    movs r1, #CR_PG
    str r1, [r0]
    ldr r2, =SETTING
    ldr r3, =0xA55A
    strh r3, [r2]
    bl wait_idle
    ldrh r1, [r2]
    ldr r4, =programmed
    str r1, [r4]
    ldr r3, =0x1234
    strh r3, [r2]               @ not erased: left as it is
    bl wait_idle
    ldr r0, =FLASH_SR
    ldr r1, [r0]
    ldr r4, =sr_after
    str r1, [r4]
    ldrh r1, [r2]
    ldr r4, =kept
    str r1, [r4]
    ldr r0, =FLASH_CR
    movs r1, #CR_PER
    str r1, [r0]
    ldr r0, =FLASH_AR
    str r2, [r0]
    ldr r0, =FLASH_CR
    movs r1, #(CR_PER | CR_STRT)
    str r1, [r0]
    bl wait_idle
    ldrh r1, [r2]
    ldr r4, =erased
    str r1, [r4]
    ldr r0, =FLASH_CR
    movs r1, #CR_LOCK
    str r1, [r0]
    ldr r4, =done
    movs r1, #1
    str r1, [r4]
spin:
    b spin

    .thumb_func
wait_idle:
    ldr r0, =FLASH_SR
1:  ldr r1, [r0]
    lsls r1, r1, #31            @ BSY
    bne 1b
    bx lr
