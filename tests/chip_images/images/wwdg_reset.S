@ Starts the window watchdog with its early-wakeup interrupt on the first boot and never refreshes
@ it. The interrupt sends 'e' on USART2; the watchdog then resets the chip, and the second boot
@ sends 'W' when RCC_CSR shows WWDGRSTF (else '?'). SRAM keeps its contents over the reset.
    .syntax unified
    .thumb
    .include "chip.inc"
    .equ WWDG_CR,  0x40002C00
    .equ WWDG_CFR, 0x40002C04
    .equ WWDG_SR,  0x40002C08

    .bss
    .align 2
    .global boots
boots: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    bl usart2_start
    ldr r2, =boots
    ldr r3, [r2]
    adds r3, #1
    str r3, [r2]
    cmp r3, #1
    bne second_boot
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 11)                @ WWDGEN
    str r1, [r0]
    ldr r0, =WWDG_CFR
    ldr r1, =(1 << 9) | 0x7F              @ EWI, window wide open, PCLK1 / 4096
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #1                           @ IRQ 0: WWDG
    str r1, [r0]
    ldr r0, =WWDG_CR
    movs r1, #0xFF                        @ WDGA, T = 0x7F: 64 counts of 512 us to the reset
    str r1, [r0]
    .global wait
wait:
    wfi
    b wait

second_boot:
    ldr r0, =RCC_CSR
    ldr r1, [r0]
    movs r0, #'?'
    tst r1, #(1 << 30)                    @ WWDGRSTF
    beq 1f
    movs r0, #'W'
1:  bl usart2_send
    .global done
done:
    wfi
    b done

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    push {lr}
    ldr r0, =WWDG_SR
    movs r1, #0                           @ EWIF cleared by writing 0
    str r1, [r0]
    movs r0, #'e'
    bl usart2_send
    pop {pc}

    .include "usart2.inc"
