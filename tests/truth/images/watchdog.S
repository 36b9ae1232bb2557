@ Starts the independent watchdog on its first boot and never reloads it: the watchdog resets the
@ chip, and the second boot finds IWDGRSTF in RCC_CSR. SRAM keeps its contents over the reset.
    .syntax unified
    .thumb
    .bss
    .align 2
    .global boots, csr_seen
boots:    .word 0
csr_seen: .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r2, =boots
    ldr r3, [r2]
    adds r3, #1
    str r3, [r2]
    ldr r0, =0x40021024     @ RCC_CSR
    ldr r1, [r0]
    ldr r2, =csr_seen
    str r1, [r2]
    cmp r3, #1
    bne done
    ldr r0, =0x40003000     @ IWDG_KR
    ldr r1, =0xCCCC         @ start: /4, RL 0xFFF, 409.6 ms at 40 kHz
    str r1, [r0]
    .global wait
wait:
    b wait
    .global done
done:
    b done
