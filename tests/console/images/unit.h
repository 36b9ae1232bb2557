/* A small unit-test runner in the style of the common C ones: TEST bodies CHECK conditions, RUN
   runs one and prints its result over semihosting, FINISH prints the totals and returns the number
   of failed tests (the image's exit status). */
#pragma once
#include "semihost.h"

typedef struct {
    int run;
    int failed;
    int current_failed;
} unit_totals;

extern unit_totals unit;

void unit_print_uint(unsigned v);

#define TEST(name) static void test_##name(void)

#define CHECK(cond)                                 \
    do {                                            \
        if (!(cond)) {                              \
            sh_puts("  " __FILE__ ":");             \
            unit_print_uint(__LINE__);              \
            sh_puts(": CHECK(" #cond ") failed\n"); \
            unit.current_failed = 1;                \
            return;                                 \
        }                                           \
    } while (0)

#define RUN(name)                                                               \
    do {                                                                        \
        unit.current_failed = 0;                                                \
        ++unit.run;                                                             \
        test_##name();                                                          \
        unit.failed += unit.current_failed;                                     \
        sh_puts(unit.current_failed ? "FAIL " #name "\n" : "ok   " #name "\n"); \
    } while (0)

#define FINISH()                                                                           \
    (sh_puts("tests run: "), unit_print_uint((unsigned)unit.run), sh_puts(", failures: "), \
     unit_print_uint((unsigned)unit.failed), sh_puts("\n"), unit.failed)
