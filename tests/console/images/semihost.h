/* The semihosting calls the test images make: BKPT 0xAB with the operation in r0 and its
   parameter in r1, the answer in r0. */
#pragma once

enum {
    SH_OPEN = 0x01,
    SH_CLOSE = 0x02,
    SH_WRITEC = 0x03,
    SH_WRITE0 = 0x04,
    SH_WRITE = 0x05,
    SH_READ = 0x06,
    SH_EXIT_EXTENDED = 0x20,
};
#define SH_APPLICATION_EXIT 0x20026u

static inline int sh_call(int op, const void* param) {
    register int r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = param;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static inline void sh_puts(const char* s) { sh_call(SH_WRITE0, s); }

__attribute__((noreturn)) static inline void sh_exit(int status) {
    const unsigned block[2] = {SH_APPLICATION_EXIT, (unsigned)status};
    sh_call(SH_EXIT_EXTENDED, block);
    for (;;) {
    }
}
