// String, number and command-line scanning that the setup program (16-bit code, reading the
// command line through a far segment) and the unpacking side (flat pointers) both compile: pure
// functions over a byte buffer, and the scanners over a reader of the caller's.
//
// A reader is a small value with
//   bool more() const;     // false past the end of what may be read
//   uint8_t peek() const;  // the byte at the position
//   void advance();        // one byte on
#pragma once

#include <stddef.h>
#include <stdint.h>

inline int text_compare(const char *a, const char *b) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    while (*x && *x == *y) {
        x++;
        y++;
    }
    return (int)*x - (int)*y;
}

// -1, 0 or 1 over at most n bytes (stopping at a terminator).
inline int text_compare_n(const char *a, const char *b, size_t n) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (!x[i])
            break;
    }
    return 0;
}

inline size_t text_length_max(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

// ---------------------------------------------------------------- numbers
// The value of a digit up to base 16; 99 for any other byte.
constexpr uint32_t text_digit_value(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

constexpr bool text_has_0x(const char *s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Resolves base 0 (16 for "0x"/"0X" before a hexadecimal digit, 8 for another leading 0, else 10)
// and skips a leading "0x" for base 16.
inline const char *text_number_start(const char *s, uint32_t *base) {
    if (*base == 0) {
        if (text_has_0x(s) && text_digit_value((uint8_t)s[2]) < 16)
            *base = 16;
        else if (s[0] == '0')
            *base = 8;
        else
            *base = 10;
    }
    if (*base == 16 && text_has_0x(s))
        s += 2;
    return s;
}

// Wraps on overflow; no sign, no leading blanks. *end (optional) gets the first byte not taken.
inline uint64_t text_to_u64(const char *s, const char **end, uint32_t base) {
    s = text_number_start(s, &base);
    uint64_t v = 0;
    for (uint32_t d; (d = text_digit_value((uint8_t)*s)) < base; s++)
        v = v * base + d;
    if (end)
        *end = s;
    return v;
}

// ---------------------------------------------------------------- command line
// Words are separated by bytes up to ' ' and the line ends at a NUL or where the reader ends.

// Value of the LAST word "option=value": copies at most size - 1 bytes into buffer and
// NUL-terminates it (when size > 0); returns the full value length, or -1 when no word matched
// (the buffer then holds an empty string).
template <class Reader>
int32_t text_scan_value(Reader r, const char *option, char *buffer, uint32_t size) {
    enum { BEGIN, MATCH, SKIP, COPY } state = BEGIN;
    const char *opt = option;
    int32_t len = -1;
    uint32_t copied = 0;
    while (r.more()) {
        uint8_t c = r.peek();
        r.advance();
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
            else if (c == (uint8_t)*opt)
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
                buffer[copied++] = (char)c;
            len++;
            break;
        }
    }
    if (size)
        buffer[copied] = 0;
    return len;
}

// 1-based offset of the FIRST word equal to option, 0 when none.
template <class Reader>
int32_t text_scan_flag(Reader r, const char *option) {
    uint32_t pos = 0, word = 0;
    enum { BEGIN, MATCH, SKIP } state = BEGIN;
    const char *opt = option;
    while (r.more()) {
        uint8_t c = r.peek();
        switch (state) {
        case BEGIN:
            if (!c)
                return 0;
            if (c <= ' ') {
                r.advance();
                pos++;
                break;
            }
            state = MATCH;
            word = pos;
            opt = option;
            [[fallthrough]];
        case MATCH:
            if (*opt == 0) {
                if (c <= ' ')
                    return (int32_t)word + 1;
                state = SKIP;
            } else if (!c) {
                return 0;
            } else if (c <= ' ') {
                state = BEGIN;
            } else if (c == (uint8_t)*opt) {
                opt++;
                r.advance();
                pos++;
            } else {
                state = SKIP;
            }
            break;
        case SKIP:
            if (!c)
                return 0;
            if (c <= ' ')
                state = BEGIN;
            r.advance();
            pos++;
            break;
        }
    }
    return 0;
}
