/* Start-up of the C test images: the vector table's first two words, .data copied, .bss zeroed,
   then main; its return value is the exit status. */
#include "semihost.h"

extern unsigned _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _estack[];
int main(void);
void Reset_Handler(void);

static void hang(void) {
    for (;;) {
    }
}

__attribute__((section(".isr_vector"), used)) static void (*const vectors[])(void) = {
    (void (*)(void))_estack, Reset_Handler, hang, hang, hang, hang, hang,
};

void Reset_Handler(void) {
    for (unsigned *s = _sidata, *d = _sdata; d < _edata;) *d++ = *s++;
    for (unsigned* d = _sbss; d < _ebss;) *d++ = 0;
    sh_exit(main());
}
