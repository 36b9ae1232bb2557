/* A firmware's side of RTT: the control block with two up buffers and one down buffer, written as
   the usual target code lays it out, the ID last so that a probe never sees half a block. It
   greets on both channels, then echoes what arrives on down buffer 0 back on up 0 in capitals. */
#include <stdint.h>

typedef struct {
    const char* name;
    char* buffer;
    uint32_t size;
    volatile uint32_t wr;
    volatile uint32_t rd;
    uint32_t flags;
} rtt_buffer;

typedef struct {
    char id[16];
    int32_t max_up, max_down;
    rtt_buffer up[2];
    rtt_buffer down[1];
} rtt_control_block;

rtt_control_block rtt_cb;
static char up0[64], up1[16], down0[16];

static void rtt_init(void) {
    static const char id[] = "SEGGER RTT";
    rtt_cb.max_up = 2;
    rtt_cb.max_down = 1;
    rtt_cb.up[0] = (rtt_buffer){"Terminal", up0, sizeof up0, 0, 0, 0};
    rtt_cb.up[1] = (rtt_buffer){"Log", up1, sizeof up1, 0, 0, 0};
    rtt_cb.down[0] = (rtt_buffer){"Terminal", down0, sizeof down0, 0, 0, 0};
    __asm__ volatile("" ::: "memory");
    for (int i = (int)sizeof id - 2; i >= 0; --i) rtt_cb.id[i] = id[i];
}

/* Writes what fits (the ring keeps one slot free); returns the bytes written. */
static unsigned rtt_write(unsigned ch, const char* s, unsigned n) {
    rtt_buffer* b = &rtt_cb.up[ch];
    unsigned done = 0;
    while (done < n) {
        const uint32_t next = (b->wr + 1) % b->size;
        if (next == b->rd) break;
        b->buffer[b->wr] = s[done++];
        b->wr = next;
    }
    return done;
}

static void rtt_write_all(unsigned ch, const char* s, unsigned n) {
    while (n) {
        const unsigned w = rtt_write(ch, s, n);
        s += w;
        n -= w;
    }
}

static int rtt_getc(void) {
    rtt_buffer* b = &rtt_cb.down[0];
    if (b->rd == b->wr) return -1;
    const int c = (unsigned char)b->buffer[b->rd];
    b->rd = (b->rd + 1) % b->size;
    return c;
}

int main(void) {
    rtt_init();
    rtt_write_all(0, "hello over RTT\n", 15);
    /* longer than the buffer: written as the host drains it */
    rtt_write_all(1, "log line one, log line two\n", 27);
    for (;;) {
        const int c = rtt_getc();
        if (c < 0) continue;
        const char up = (char)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        rtt_write_all(0, &up, 1);
    }
}
