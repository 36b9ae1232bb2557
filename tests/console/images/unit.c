#include "unit.h"

unit_totals unit;

void unit_print_uint(unsigned v) {
    char buf[12];
    char* p = buf + sizeof buf;
    *--p = 0;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    sh_puts(p);
}
