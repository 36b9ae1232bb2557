/* ITM output as firmware writes it: functions the tests call one by one. */
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define DEMCR REG(0xE000EDFCu)
#define ITM_STIM(n) (0xE0000000u + 4u * (n))
#define ITM_TER REG(0xE0000E00u)
#define ITM_TPR REG(0xE0000E40u)
#define ITM_TCR REG(0xE0000E80u)
#define ITM_LAR REG(0xE0000FB0u)
#define TPIU_SPPR REG(0xE00400F0u)
#define TRCENA (1u << 24)

__attribute__((noinline, used)) void itm_setup(int unlock, uint32_t ports, uint32_t txmode) {
    DEMCR |= TRCENA;
    if (unlock) ITM_LAR = 0xC5ACCE55u;
    ITM_TCR = 1u; /* ITMENA */
    ITM_TER = ports;
    ITM_TPR = 0;
    TPIU_SPPR = txmode;
}

/* As the usual send-char helpers do: wait for FIFOREADY, then write the byte. */
__attribute__((noinline, used)) void itm_puts(unsigned port, const char* s) {
    volatile uint32_t* stim = (volatile uint32_t*)ITM_STIM(port);
    for (; *s; ++s) {
        while ((*stim & 1u) == 0) {
        }
        *(volatile uint8_t*)stim = (uint8_t)*s;
    }
}

__attribute__((noinline, used)) void itm_put16(unsigned port, uint16_t v) { *(volatile uint16_t*)ITM_STIM(port) = v; }
__attribute__((noinline, used)) void itm_put32(unsigned port, uint32_t v) { *(volatile uint32_t*)ITM_STIM(port) = v; }

/* Thread mode unprivileged from here on, with ports 8-15 privileged only. */
__attribute__((noinline, used)) void itm_unprivileged(void) {
    ITM_TPR = 1u << 1;
    __asm__ volatile("msr control, %0\n isb" : : "r"(1u) : "memory");
}

static const char greeting[] = "hello over ITM\n";
__attribute__((noinline, used)) const char* itm_greeting(void) { return greeting; }

int main(void) {
    itm_setup(1, 3u, 2u);
    itm_puts(0, greeting);
    for (volatile int i = 0; i < 2000; ++i) {
    }
    itm_put16(1, 0xBEEFu);
    itm_put32(1, 0x12345678u);
    for (;;) {
    }
}
