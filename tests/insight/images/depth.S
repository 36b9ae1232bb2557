@ Recursion to the depth in the word `depth` (set by the test before the run): each level of
@ `descend` pushes two words, so the stack goes 8 * depth bytes below its start.
    .syntax unified
    .thumb

    .data
    .align 2
    .global depth
depth: .word 1

    .text
    .type Reset_Handler, %function
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =depth
    ldr r0, [r0]
    bl descend
done:
    b done
    .size Reset_Handler, . - Reset_Handler
    .ltorg

    .type descend, %function
    .thumb_func
descend:
    push {r4, lr}
    subs r0, #1
    beq back
    bl descend
back:
    pop {r4, pc}
    .size descend, . - descend
