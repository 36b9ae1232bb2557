@ Uses blocks the simulator has only placeholders for: enables the USB controller, polls CAN1's status
@ register, and reads the flash size and the device ID, which have documented fixed values.
    .syntax unified
    .thumb
    .bss
    .align 2
    .global flash_kb, idcode, can_msr
flash_kb: .word 0
idcode:   .word 0
can_msr:   .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =0x40005C40     @ USB_CNTR
    movs r1, #1             @ FRES
    str r1, [r0]
    ldr r0, =0x40006404     @ CAN_MSR
    ldr r1, [r0]
    ldr r2, =can_msr
    str r1, [r2]
    ldr r0, =0x1FFFF7E0     @ F_SIZE
    ldrh r1, [r0]
    ldr r2, =flash_kb
    str r1, [r2]
    ldr r0, =0xE0042000     @ DBGMCU_IDCODE
    ldr r1, [r0]
    ldr r2, =idcode
    str r1, [r2]
    .global done
done:
    b done
