// The setup program's string and memory helpers and its command-line scanners. The command line
// lies below 1 MiB at a 20-bit linear address and is read through a segment of its own.
#include "setup.h"

int setup_string_compare(const char *a, const char *b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return int(uint8_t(*a)) - int(uint8_t(*b));
}

int setup_string_compare_n(const char *a, const char *b, uint32_t n) {
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return uint8_t(*a) < uint8_t(*b) ? -1 : 1;
        if (!*a)
            break;
    }
    return 0;
}

uint32_t setup_string_length_max(const char *s, uint32_t max) {
    uint32_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

static int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 16;
}

uint64_t setup_string_to_u64(const char *s, const char **end, uint32_t base) {
    const bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0) {
        if (hex_prefix && digit_value(s[2]) < 16) {
            base = 16;
            s += 2;
        } else {
            base = s[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && hex_prefix) {
        s += 2;
    }
    uint64_t v = 0;
    for (int d; (d = digit_value(*s)) < int(base); s++)
        v = v * base + uint64_t(d);
    if (end)
        *end = s;
    return v;
}

void setup_copy(void *dst, const void *src, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    while (n--)
        *d++ = *s++;
}

void setup_fill(void *dst, uint8_t value, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    while (n--)
        *d++ = value;
}

// ---------------------------------------------------------------- command line
// Bytes of the command line: segment = address / 16, offsets from address mod 16 to 0xffff.
struct cmdline_window {
    uint16_t segment;
    uint32_t offset;
    bool more() const { return offset < 0x10000; }
    uint8_t next() { return far_read8(segment, uint16_t(offset++)); }
    uint8_t peek() const { return far_read8(segment, uint16_t(offset)); }
};

static cmdline_window window_at(uint32_t cmdline) { return { uint16_t(cmdline >> 4), cmdline & 0xf }; }

int32_t setup_cmdline_value(uint32_t cmdline, const char *option, char *buffer, uint32_t size) {
    if (!cmdline)
        return -1;
    cmdline_window w = window_at(cmdline);
    enum { BEGIN, MATCH, SKIP, COPY } state = BEGIN;
    const char *opt = option;
    int32_t len = -1;
    uint32_t copied = 0;
    while (w.more()) {
        uint8_t c = w.next();
        if (!c)
            break;
        switch (state) {
        case BEGIN:
            if (c <= ' ')
                break;
            state = MATCH;
            opt = option;
            [[fallthrough]];
        case MATCH:
            if (c <= ' ')
                state = BEGIN;
            else if (*opt == 0)
                state = c == '=' ? COPY : SKIP;
            else if (c == uint8_t(*opt))
                opt++;
            else
                state = SKIP;
            if (state == COPY) {
                len = 0;
                copied = 0;
            }
            break;
        case SKIP:
            if (c <= ' ')
                state = BEGIN;
            break;
        case COPY:
            if (c <= ' ') {
                state = BEGIN;
                break;
            }
            if (size && copied < size - 1)
                buffer[copied++] = char(c);
            len++;
            break;
        }
    }
    if (size)
        buffer[copied] = 0;
    return len;
}

int32_t setup_cmdline_flag(uint32_t cmdline, const char *option) {
    if (!cmdline)
        return -1;
    cmdline_window w = window_at(cmdline);
    const uint32_t start = w.offset;
    uint32_t word = start;
    enum { BEGIN, MATCH, SKIP } state = BEGIN;
    const char *opt = option;
    while (w.more()) {
        uint8_t c = w.peek();
        switch (state) {
        case BEGIN:
            if (!c)
                return 0;
            if (c <= ' ') {
                w.offset++;
                break;
            }
            state = MATCH;
            word = w.offset;
            opt = option;
            [[fallthrough]];
        case MATCH:
            if (*opt == 0) {
                if (c <= ' ')
                    return int32_t(word - start) + 1;
                state = SKIP;
            } else if (!c) {
                return 0;
            } else if (c <= ' ') {
                state = BEGIN;
            } else if (c == uint8_t(*opt)) {
                opt++;
                w.offset++;
            } else {
                state = SKIP;
            }
            break;
        case SKIP:
            if (!c)
                return 0;
            if (c <= ' ')
                state = BEGIN;
            w.offset++;
            break;
        }
    }
    return 0;
}

bool cmdline_readable() { return setup_page.header.command_line_address < SETUP_LOW_MEMORY_LIMIT; }

int32_t cmdline_value(const char *option, char *buffer, uint32_t size) {
    if (!cmdline_readable())
        return -1;
    return setup_cmdline_value(setup_page.header.command_line_address, option, buffer, size);
}

int32_t cmdline_flag(const char *option) {
    if (!cmdline_readable())
        return -1;
    return setup_cmdline_flag(setup_page.header.command_line_address, option);
}
