@ Starts the 32.768 kHz crystal, runs the RTC from it at one tick a second and sets the alarm two
@ seconds on. The alarm's interrupt (EXTI line 17) sends 'A' on USART2, leaves 'B' in the backup
@ register DR1 and resets the chip. The second boot, finding 'B', sends it and the counter's
@ value as a digit: the backup domain ran on through the reset.
    .syntax unified
    .thumb
    .include "chip.inc"

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    bl usart2_start
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(3 << 27)                @ PWREN, BKPEN
    str r1, [r0]
    ldr r0, =PWR_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 8)                 @ DBP: the backup domain takes writes
    str r1, [r0]
    ldr r0, =BKP_DR1
    ldr r1, [r0]
    cmp r1, #'B'
    beq second_boot

    ldr r0, =RCC_BDCR
    movs r1, #1                           @ LSEON
    str r1, [r0]
1:  ldr r1, [r0]
    tst r1, #2                            @ LSERDY
    beq 1b
    ldr r1, =(1 << 15) | (1 << 8) | 1     @ RTCEN, RTCSEL = LSE, LSEON
    str r1, [r0]
    bl rtc_sync
    bl rtc_wait_write
    ldr r0, =RTC_CRL
    movs r1, #0x10                        @ CNF: configuration mode
    str r1, [r0]
    ldr r2, =RTC_BASE
    movs r1, #0
    str r1, [r2, #RTC_PRLH]
    str r1, [r2, #RTC_CNTH]
    str r1, [r2, #RTC_CNTL]
    str r1, [r2, #RTC_ALRH]
    ldr r1, =0x7FFF                       @ 32768 cycles a tick
    str r1, [r2, #RTC_PRLL]
    movs r1, #2
    str r1, [r2, #RTC_ALRL]
    movs r1, #0                           @ CNF cleared: the write is made
    str r1, [r0]
    bl rtc_wait_write
    ldr r1, =(1 << 17)
    ldr r0, =EXTI_RTSR
    str r1, [r0]
    ldr r0, =EXTI_IMR
    str r1, [r0]
    ldr r0, =NVIC_ISER1
    ldr r1, =(1 << 9)                     @ IRQ 41: RTCAlarm
    str r1, [r0]
    .global wait
wait:
    wfi
    b wait

second_boot:
    movs r0, #'B'
    bl usart2_send
    bl rtc_sync                           @ after a reset, before reading the counter
    ldr r2, =RTC_BASE
    ldr r0, [r2, #RTC_CNTL]
    adds r0, #'0'
    bl usart2_send
    .global done
done:
    wfi
    b done

    .thumb_func
    .global IRQ41_Handler
IRQ41_Handler:
    ldr r0, =EXTI_PR
    ldr r1, =(1 << 17)
    str r1, [r0]
    bl rtc_wait_write
    ldr r0, =RTC_CRL
    ldr r1, [r0]
    bic r1, r1, #2                        @ ALRF cleared by writing 0
    str r1, [r0]
    movs r0, #'A'
    bl usart2_send
    ldr r0, =BKP_DR1
    movs r1, #'B'
    str r1, [r0]
    ldr r0, =SCB_AIRCR
    ldr r1, =0x05FA0004                   @ VECTKEY, SYSRESETREQ
    str r1, [r0]
    dsb
1:  b 1b

@ Clears RSF and waits until the registers are synchronised with the RTC clock again.
    .thumb_func
rtc_sync:
    ldr r1, =RTC_CRL
    ldr r2, [r1]
    bic r2, r2, #8                        @ RSF
    str r2, [r1]
1:  ldr r2, [r1]
    tst r2, #8
    beq 1b
    bx lr

@ Waits until the last write has reached the RTC (RTOFF).
    .thumb_func
rtc_wait_write:
    ldr r1, =RTC_CRL
1:  ldr r2, [r1]
    tst r2, #0x20
    beq 1b
    bx lr

    .include "usart2.inc"
