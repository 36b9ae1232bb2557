@ Uses blocks the simulator has only placeholders for: enables I2C1, polls SPI1's status register,
@ and reads the flash size and the device ID, which have documented fixed values.
    .syntax unified
    .thumb
    .bss
    .align 2
    .global flash_kb, idcode, spi_sr
flash_kb: .word 0
idcode:   .word 0
spi_sr:   .word 0

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =0x40005400     @ I2C1_CR1
    movs r1, #1             @ PE
    str r1, [r0]
    ldr r0, =0x40013008     @ SPI1_SR
    ldr r1, [r0]
    ldr r2, =spi_sr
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
