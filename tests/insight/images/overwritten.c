/* A pointer overwritten three calls before the fault: retune() stores a bad address over the
 * channel's sample pointer, two harmless calls follow, and the read through it in sample_of()
 * faults at 0x30000000, where nothing answers. Built at -O1 so that each function keeps its frame
 * and the calls stay calls. The "mark:NAME" comments name the lines the tests look for. */
#include <stdint.h>

struct channel {
    volatile uint32_t *sample;
    uint32_t gain;
};

static uint32_t level = 7;
struct channel chan = {&level, 3};
uint32_t total;

__attribute__((noinline)) void retune(struct channel *c, uint32_t v) {
    c->gain = v;
    c->sample = (volatile uint32_t *)0x30000000u; /* mark:overwrite */
}

__attribute__((noinline)) uint32_t settle(uint32_t x) { return x * 3u + 1u; }

__attribute__((noinline)) uint32_t count(uint32_t x) { return x + total; }

__attribute__((noinline)) uint32_t sample_of(const struct channel *c) {
    return *c->sample * c->gain; /* mark:fault */
}

__attribute__((noinline)) uint32_t measure(const struct channel *c) {
    return sample_of(c) + 1u; /* mark:measure */
}

void Reset_Handler(void) {
    retune(&chan, 5u);
    total = settle(total);
    total = count(total);
    total += measure(&chan); /* mark:reset */
    for (;;) {
    }
}
