@ Runs the system from the PLL (HSI/2 x 2), arms EXTI line 13 on PC13 (the board's button B1,
@ falling edge) and enters Stop mode: SLEEPDEEP, then WFI. Sends SWS before the sleep, 'W' from
@ the button's interrupt, then SWS and 'p' or 'n' for PLLON after the wake-up.
    .syntax unified
    .thumb
    .include "chip.inc"

    .equ RCC_CR,        0x40021000
    .equ RCC_CFGR,      0x40021004
    .equ AFIO_EXTICR4,  0x40010014
    .equ EXTI_FTSR,     0x4001040C
    .equ SCB_SCR,       0xE000ED10

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    bl usart2_start
    ldr r0, =RCC_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 24)                @ PLLON, from HSI/2 x 2 as CFGR is at reset
    str r1, [r0]
1:  ldr r1, [r0]
    tst r1, #(1 << 25)                    @ PLLRDY
    beq 1b
    ldr r0, =RCC_CFGR
    movs r1, #2                           @ SW = PLL
    str r1, [r0]
1:  ldr r1, [r0]
    and r1, r1, #0xC
    cmp r1, #0x8                          @ SWS = PLL
    bne 1b
    bl send_sws

    ldr r0, =RCC_APB2ENR
    ldr r1, [r0]
    orr r1, r1, #((1 << 4) | 1)           @ IOPCEN, AFIOEN
    str r1, [r0]
    ldr r0, =AFIO_EXTICR4
    movs r1, #(2 << 4)                    @ EXTI13 from port C
    str r1, [r0]
    ldr r1, =(1 << 13)
    ldr r0, =EXTI_FTSR
    str r1, [r0]
    ldr r0, =EXTI_IMR
    str r1, [r0]
    ldr r0, =NVIC_ISER1
    movs r1, #(1 << 8)                    @ IRQ 40: EXTI15_10
    str r1, [r0]
    ldr r0, =SCB_SCR
    movs r1, #4                           @ SLEEPDEEP
    str r1, [r0]
    .global stop
stop:
    wfi
    bl send_sws
    ldr r0, =RCC_CR
    ldr r1, [r0]
    movs r0, #'n'
    tst r1, #(1 << 24)
    it ne
    movne r0, #'p'
    bl usart2_send
    ldr r0, =SCB_SCR
    movs r1, #0
    str r1, [r0]
    .global done
done:
    wfi
    b done

@ Sends SWS (CFGR bits 3:2) as a digit.
    .thumb_func
send_sws:
    push {lr}
    ldr r0, =RCC_CFGR
    ldr r0, [r0]
    ubfx r0, r0, #2, #2
    adds r0, #'0'
    bl usart2_send
    pop {pc}

    .thumb_func
    .global IRQ40_Handler
IRQ40_Handler:
    push {lr}
    ldr r0, =EXTI_PR
    ldr r1, =(1 << 13)
    str r1, [r0]
    movs r0, #'W'
    bl usart2_send
    pop {pc}

    .include "usart2.inc"
