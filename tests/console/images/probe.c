/* An image whose one function makes a semihosting call: the tests set up parameter blocks in SRAM
   and call it with the machine's call(). */
#include "semihost.h"

__attribute__((noinline, used)) int probe_call(int op, const void* param) { return sh_call(op, param); }

int main(void) {
    for (;;) {
    }
}
