@ Vector table and weak handlers linked into every test image. Every handler an image does not
@ define is Default_Handler, an endless loop.
    .syntax unified
    .thumb
    .section .isr_vector, "a"
    .word _estack
    .word Reset_Handler
    .word NMI_Handler
    .word HardFault_Handler
    .word MemManage_Handler
    .word BusFault_Handler
    .word UsageFault_Handler
    .word 0, 0, 0, 0
    .word SVC_Handler
    .word DebugMon_Handler
    .word 0
    .word PendSV_Handler
    .word SysTick_Handler
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42
    .word IRQ\n\()_Handler
    .endr

    .text
    .thumb_func
    .weak Default_Handler
Default_Handler:
    b .

    .irp h, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler, SVC_Handler, DebugMon_Handler, PendSV_Handler, SysTick_Handler
    .weak \h
    .thumb_set \h, Default_Handler
    .endr
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42
    .weak IRQ\n\()_Handler
    .thumb_set IRQ\n\()_Handler, Default_Handler
    .endr

