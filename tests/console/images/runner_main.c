/* The on-target tests of a small ring buffer and a saturating add: all pass but one, which checks a
   wrong expectation on purpose (built without WITH_FAILING_TEST, every test passes). */
#include "unit.h"

enum { RING_SIZE = 8 };
typedef struct {
    unsigned char data[RING_SIZE];
    unsigned head, tail;
} ring;

static int ring_put(ring* r, unsigned char c) {
    if (r->head - r->tail == RING_SIZE) return 0;
    r->data[r->head++ % RING_SIZE] = c;
    return 1;
}
static int ring_get(ring* r, unsigned char* c) {
    if (r->head == r->tail) return 0;
    *c = r->data[r->tail++ % RING_SIZE];
    return 1;
}
static unsigned short add_sat16(unsigned short a, unsigned short b) {
    const unsigned s = (unsigned)a + b;
    return s > 0xFFFFu ? 0xFFFFu : (unsigned short)s;
}

TEST(ring_keeps_order) {
    ring r = {0};
    for (unsigned char c = 1; c <= 5; ++c) CHECK(ring_put(&r, c));
    for (unsigned char want = 1; want <= 5; ++want) {
        unsigned char got = 0;
        CHECK(ring_get(&r, &got));
        CHECK(got == want);
    }
}

TEST(ring_refuses_when_full) {
    ring r = {0};
    for (int i = 0; i < RING_SIZE; ++i) CHECK(ring_put(&r, (unsigned char)i));
    CHECK(!ring_put(&r, 99));
}

TEST(add_saturates) {
    CHECK(add_sat16(0xFFF0u, 0x20u) == 0xFFFFu);
    CHECK(add_sat16(1u, 2u) == 3u);
}

#ifdef WITH_FAILING_TEST
TEST(wrong_expectation) { CHECK(add_sat16(0xFFFFu, 1u) == 0u); /* wrong: it saturates */ }
#endif

int main(void) {
    RUN(ring_keeps_order);
    RUN(ring_refuses_when_full);
    RUN(add_saturates);
#ifdef WITH_FAILING_TEST
    RUN(wrong_expectation);
#endif
    return FINISH();
}
