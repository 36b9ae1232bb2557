@ ADC1 and ADC2 in regular simultaneous mode on PA0 (the knob): ADC1's software start converts on
@ both, and ADC1's DR holds ADC2's result in its upper half.
    .syntax unified
    .thumb

    .equ RCC_APB2ENR, 0x40021018
    .equ ADC1, 0x40012400
    .equ ADC2, 0x40012800
    .equ SR, 0x00
    .equ CR1, 0x04
    .equ CR2, 0x08
    .equ SMPR2, 0x10
    .equ DR, 0x4C

    .bss
    .align 2
    .global dual_dr, adc2_dr
dual_dr: .word 0
adc2_dr: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    ldr r1, =0x0604             @ ADC2EN | ADC1EN | IOPAEN
    str r1, [r0]
    ldr r2, =ADC1
    ldr r3, =ADC2
    ldr r1, =0x00060000         @ DUALMOD = regular simultaneous
    str r1, [r2, #CR1]
    movs r1, #2                 @ 13.5 cycles on channel 0
    str r1, [r2, #SMPR2]
    str r1, [r3, #SMPR2]
    movs r1, #1                 @ ADON
    str r1, [r2, #CR2]
    str r1, [r3, #CR2]
    movs r4, #20                @ the converters' stabilisation time, 1 us
settle:
    subs r4, #1
    bne settle
    ldr r1, =0x001E0001         @ ADON, EXTTRIG, EXTSEL = SWSTART: ADC2 starts with ADC1 only
    str r1, [r3, #CR2]
    ldr r1, =0x005E0001         @ the same with SWSTART
    str r1, [r2, #CR2]
wait:
    ldr r1, [r2, #SR]
    tst r1, #2                  @ EOC
    beq wait
    ldr r1, [r2, #DR]
    ldr r0, =dual_dr
    str r1, [r0]
    ldr r1, [r3, #DR]
    ldr r0, =adc2_dr
    str r1, [r0]
    .global done
done:
    b done
