// The EFI stub's formatter.
#include "stub-format.h"

namespace {

// Every conversion writes through this bounded sink. pos counts the bytes the whole output would
// need, so it keeps growing past size while stores stop. stub_vsnprintf places the terminator and
// takes its return value from it.
struct Out {
    char *buf;
    size_t size;
    size_t pos;

    void put(char c) {
        // Only the store is conditional. The count must advance in either case, or a truncated
        // result would report too small a length.
        if (pos < size)
            buf[pos] = c;
        pos++;
    }
    // A zero or negative n writes nothing, so callers pass width minus length without checking
    // whether the text is already wider than the field.
    void repeat(char c, int64_t n) {
        for (; n > 0; n--)
            put(c);
    }
    // A multi-byte character is stored only when it fits whole with room for the terminator.
    void put_multi(const char *bytes, size_t n) {
        if (n == 1) {
            put(bytes[0]);
            return;
        }
        // The test is strict because one byte must remain for the terminator: with size 4 and pos
        // 1, three bytes give 4 < 4 and are not stored.
        if (pos + n < size) {
            for (size_t i = 0; i < n; i++)
                buf[pos + i] = bytes[i];
        } else if (pos < size) {
            // Ends the text before the character that did not fit. Adding n below then takes pos
            // to size or beyond, so no later, shorter character can be stored after the gap. With
            // size 4, pos 2 and n 3, buf[2] becomes 0 and pos becomes 5.
            buf[pos] = 0;
        }
        pos += n;
    }
};

enum : uint32_t {
    F_LEFT = 1,
    F_PLUS = 2,
    F_SPACE = 4,
    F_ALT = 8,
    F_ZERO = 16,
};

// Returns the number of bytes written, 1 to 4, without a terminator. It does not check cp: callers
// replace lone surrogates first, and a UTF-16 pair cannot exceed 0x10ffff. For example 0x20ac
// gives e2 82 ac.
size_t utf8_encode(uint32_t cp, char out[4]) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xc0 | cp >> 6);
        out[1] = (char)(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xe0 | cp >> 12);
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3f));
        out[2] = (char)(0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = (char)(0xf0 | cp >> 18);
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3f));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3f));
    out[3] = (char)(0x80 | (cp & 0x3f));
    return 4;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }
bool is_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdfff; }

// Length pass of a UTF-16 string: the UTF-8 bytes of the whole characters that fit the precision
// (negative: unlimited); *units gets the code units they take.
size_t utf16_measure(const char16_t *s, int32_t precision, size_t *units) {
    size_t len = 0, i = 0;
    // Stop at the precision before reading further: the text need not be terminated there.
    while ((precision < 0 || len < (size_t)precision) && s[i]) {
        uint32_t u = s[i];
        size_t n, take = 1;
        if (u < 0x80) {
            n = 1;
        } else if (u < 0x800) {
            n = 2;
        } else if (is_high_surrogate(u)) {
            // A high surrogate may need four bytes, so with fewer left the count ends before s[i +
            // 1] is read, as that unit may lie outside the text. This holds even when the
            // surrogate turns out to be unpaired.
            if (precision >= 0 && (size_t)precision - len < 4)
                break;
            if (is_low_surrogate(s[i + 1])) {
                n = 4;
                take = 2;
            } else {
                // An unpaired surrogate counts as three bytes because utf16_emit replaces it with
                // U+FFFD, which takes three in UTF-8.
                n = 3;
            }
        } else {
            n = 3;
        }
        // A character is taken whole or not at all: precision 4 on two three-byte characters
        // yields 3 bytes and one unit.
        if (precision >= 0 && len + n > (size_t)precision)
            break;
        len += n;
        i += take;
    }
    *units = i;
    return len;
}

// Converts exactly the units utf16_measure accepted. The byte counts of both must agree, since the
// padding is computed from the measured length before or after this runs.
void utf16_emit(Out &o, const char16_t *s, size_t units) {
    char b[4];
    for (size_t i = 0; i < units;) {
        uint32_t u = s[i];
        uint32_t cp = u;
        size_t take = 1;
        if (is_high_surrogate(u) && i + 1 < units && is_low_surrogate(s[i + 1])) {
            // Each surrogate carries ten bits. For d83d de00 this is 0x10000 + (0x3d << 10) +
            // 0x200 = 0x1f600.
            cp = 0x10000 + ((u - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            take = 2;
        } else if (is_surrogate(u)) {
            cp = 0xfffd;
        }
        o.put_multi(b, utf8_encode(cp, b));
        i += take;
    }
}

// Digits of v, most significant first, into the end of buf; returns their count (0 for v = 0).
size_t digits_decimal(uint64_t v, char *buf_end) {
    char *p = buf_end;
    // Splits v into 16-bit pieces so that 32-bit arithmetic suffices. The factors below are the
    // four-digit decimal groups of 2^16 (6|5536), 2^32 (42|9496|7296) and 2^48
    // (281|4749|7671|0656).
    const uint32_t a = (uint32_t)v & 0xffff, b = (uint32_t)(v >> 16) & 0xffff, c = (uint32_t)(v >> 32) & 0xffff,
                   d = (uint32_t)(v >> 48);
    // Each line sums one group of four digits, lowest first, and passes the quotient on as carry.
    // The largest sums stay near 1.1 billion, well inside 32 bits. For v = 65536 only b is 1,
    // giving the groups 5536 and 0006.
    uint32_t q = dec4_split(&p, a + 5536 * b + 7296 * c + 656 * d);
    q = dec4_split(&p, 6 * b + 9496 * c + 7671 * d + q);
    q = dec4_split(&p, 42 * c + 4749 * d + q);
    q = dec4_split(&p, 281 * d + q);
    // The top group needs no split: the largest 64-bit value has 20 digits and begins with 1844,
    // so q is below 10000.
    dec4_small(&p, q);
    // 20 digits now stand at p; drop the leading zeros.
    size_t n = 20;
    while (n && *p == '0') {
        p++;
        n--;
    }
    return n;
}

// Handles octal (bits 3) and hexadecimal (bits 4), writing backwards from buf_end. Like
// digits_decimal it returns 0 for v = 0, leaving the caller's precision to supply the single zero.
// Octal needs the most room, 22 digits.
size_t digits_shift(uint64_t v, uint32_t bits, bool upper, char *buf_end) {
    static const char hex[] = "0123456789ABCDEF";
    const uint32_t mask = (1u << bits) - 1;
    size_t n = 0;
    for (; v; v >>= bits) {
        char ch = hex[v & mask];
        // Bit 0x20 turns A to F into lower case and is already set in the digits 0 to 9, so both
        // can go through the same step.
        if (!upper)
            ch = (char)(ch | 0x20);
        *--buf_end = ch;
        n++;
    }
    return n;
}

} // namespace

uint32_t dec4_split(char **end, uint32_t value) {
    uint32_t q = value / 10000;
    // Subtracting q * 10000 gives the remainder without a second division.
    dec4_small(end, value - q * 10000);
    return q;
}

void dec4_small(char **end, uint32_t value) {
    char *p = *end;
    // Runs four times regardless of the value, so 42 is stored as 0042. The inner groups of a
    // number depend on these zeros.
    for (int i = 0; i < 4; i++) {
        *--p = (char)('0' + value % 10);
        value /= 10;
    }
    *end = p;
}

// Without any digits the result is 0, which makes "%.s" mean precision 0. A negative '*' argument
// is returned unchanged for the caller to interpret.
int32_t format_read_int(const char **format, va_list *args) {
    const char *f = *format;
    int32_t v = 0;
    if (*f == '*') {
        v = va_arg(*args, int);
        f++;
    } else {
        while (*f >= '0' && *f <= '9') {
            int32_t d = *f - '0';
            // Clamps at 2147483647 before the multiplication can overflow. With v = 214748364 a
            // digit 7 still fits exactly, while 8 gives the limit 214748363 and saturates.
            v = v > (0x7fffffff - d) / 10 ? 0x7fffffff : v * 10 + d;
            f++;
        }
    }
    *format = f;
    return v;
}

// Returns the length the full output would have, without the terminator, so a result of size or
// more means truncation. With size 0 the buffer is not touched.
int32_t stub_vsnprintf(char *buffer, size_t size, const char *format, va_list caller_args) {
    va_list args;
    // The local copy gives format_read_int a true va_list to point at: where va_list is an array
    // type, a parameter of that type has decayed to a pointer and its address has the wrong type.
    va_copy(args, caller_args);
    Out o{buffer, size, 0};
    const char *f = format;

    while (*f) {
        if (*f != '%') {
            o.put(*f++);
            continue;
        }
        f++;
        if (*f == '%') {
            o.put(*f++);
            continue;
        }

        uint32_t flags = 0;
        // Flags come in any order and may repeat. A '0' here is always a flag, so written widths
        // start with 1 to 9.
        for (;; f++) {
            if (*f == '-')
                flags |= F_LEFT;
            else if (*f == '+')
                flags |= F_PLUS;
            else if (*f == ' ')
                flags |= F_SPACE;
            else if (*f == '#')
                flags |= F_ALT;
            else if (*f == '0')
                flags |= F_ZERO;
            else
                break;
        }

        int64_t width = 0;
        if (*f == '*' || (*f >= '0' && *f <= '9')) {
            int32_t w = format_read_int(&f, &args);
            if (w < 0) {
                flags |= F_LEFT;
                // Widened before negation, because the smallest int32_t has no positive
                // counterpart in 32 bits.
                width = -(int64_t)w;
            } else {
                width = w;
            }
        }
        // Left alignment overrides zero padding, and must do so after the width is read, since a
        // negative '*' width also sets F_LEFT.
        if (flags & F_LEFT)
            flags &= ~F_ZERO;

        int32_t precision = -1;
        if (*f == '.') {
            f++;
            // An explicit precision turns off zero padding. A negative '*' argument counts as no
            // precision and leaves the flag alone.
            precision = format_read_int(&f, &args);
            if (precision >= 0)
                flags &= ~F_ZERO;
            else
                precision = -1;
        }

        // Length modifier: -2 hh, -1 h, 0 none, 1 l, 2 ll.
        int32_t length = 0;
        if (*f == 'h') {
            length = -1;
            if (*++f == 'h') {
                length = -2;
                f++;
            }
        } else if (*f == 'l') {
            length = 1;
            if (*++f == 'l') {
                length = 2;
                f++;
            }
        }

        const char conv = *f;
        switch (conv) {
        case 'c': {
            char b[4];
            size_t n;
            if (length == 1) {
                // One UTF-16 unit cannot hold a pair, so any surrogate here is printed as U+FFFD.
                uint32_t u = (uint32_t)va_arg(args, int) & 0xffff;
                n = utf8_encode(is_surrogate(u) ? 0xfffd : u, b);
            } else {
                b[0] = (char)va_arg(args, int);
                n = 1;
            }
            if (!(flags & F_LEFT))
                o.repeat(' ', width - (int64_t)n);
            o.put_multi(b, n);
            if (flags & F_LEFT)
                o.repeat(' ', width - (int64_t)n);
            break;
        }
        case 's': {
            if (length == 1) {
                const char16_t *s = va_arg(args, const char16_t *);
                // A null pointer does not break out but falls to the shared code after both
                // branches.
                if (s) {
                    size_t units;
                    size_t n = utf16_measure(s, precision, &units);
                    if (!(flags & F_LEFT))
                        o.repeat(' ', width - (int64_t)n);
                    utf16_emit(o, s, units);
                    if (flags & F_LEFT)
                        o.repeat(' ', width - (int64_t)n);
                    break;
                }
            } else {
                const char *s = va_arg(args, const char *);
                if (s) {
                    size_t n = 0;
                    while (s[n] && (precision < 0 || n < (size_t)precision))
                        n++;
                    if (!(flags & F_LEFT))
                        o.repeat(' ', width - (int64_t)n);
                    for (size_t i = 0; i < n; i++)
                        o.put(s[i]);
                    if (flags & F_LEFT)
                        o.repeat(' ', width - (int64_t)n);
                    break;
                }
            }
            // A null string: "(null)" unless the precision is 0 to 5.
            const char *text = precision < 0 || precision > 5 ? "(null)" : "";
            int64_t n = text[0] ? 6 : 0;
            if (!(flags & F_LEFT))
                o.repeat(' ', width - n);
            for (const char *t = text; *t; t++)
                o.put(*t);
            if (flags & F_LEFT)
                o.repeat(' ', width - n);
            break;
        }
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'p': {
            uint64_t v;
            char sign = 0;
            if (conv == 'd' || conv == 'i') {
                int64_t s;
                // Both l and ll read 64 bits. The h and hh forms read an int, as variadic
                // arguments are promoted, and then narrow it.
                if (length >= 1)
                    s = va_arg(args, int64_t);
                else if (length == -1)
                    s = (int16_t)va_arg(args, int);
                else if (length == -2)
                    s = (int8_t)va_arg(args, int);
                else
                    s = va_arg(args, int);
                if (s < 0) {
                    // Negating as unsigned is defined even for the smallest int64_t, whose
                    // magnitude 2^63 does not fit the signed type.
                    v = -(uint64_t)s;
                    sign = '-';
                } else {
                    v = (uint64_t)s;
                    if (flags & F_PLUS)
                        sign = '+';
                    else if (flags & F_SPACE)
                        sign = ' ';
                }
                flags &= ~F_ALT;
            } else if (conv == 'p') {
                v = (uint64_t)(uintptr_t)va_arg(args, void *);
                if (precision < 0)
                    precision = 16;
            } else {
                if (length >= 1)
                    v = va_arg(args, uint64_t);
                else if (length == -1)
                    v = (uint16_t)va_arg(args, unsigned int);
                else if (length == -2)
                    v = (uint8_t)va_arg(args, unsigned int);
                else
                    v = va_arg(args, unsigned int);
                if (conv == 'u')
                    flags &= ~F_ALT;
            }

            char digits[24];
            char *end = digits + sizeof digits;
            size_t nd;
            if (conv == 'o')
                nd = digits_shift(v, 3, false, end);
            else if (conv == 'x' || conv == 'p')
                nd = digits_shift(v, 4, false, end);
            else if (conv == 'X')
                nd = digits_shift(v, 4, true, end);
            else
                nd = digits_decimal(v, end);

            // From here prec is the total number of digits, zeros included. The default of 1
            // prints 0 as "0", while an explicit precision of 0 prints no digit for it.
            int64_t prec = precision < 0 ? 1 : precision;
            if (prec < (int64_t)nd)
                prec = (int64_t)nd;

            const char *prefix = "";
            if (flags & F_ALT) {
                if (conv == 'o') {
                    // Octal '#' guarantees a leading zero, adding one only when the precision has
                    // not: 8 becomes "010", and 0 stays "0".
                    if (prec == (int64_t)nd)
                        prec++;
                } else if (prec > 0) {
                    prefix = conv == 'X' ? "0X" : "0x";
                }
            }
            // Padding left after prefix, sign and digits. "%+08d" of 42 has rest 7, so prec
            // becomes 7 and the output is "+0000042". "%#10.4x" of 0x2a leaves 4 spaces before
            // "0x002a".
            int64_t rest = width - (prefix[0] ? 2 : 0) - (sign ? 1 : 0);
            if ((flags & F_ZERO) && rest > prec)
                prec = rest;
            rest -= prec;

            if (!(flags & F_LEFT))
                o.repeat(' ', rest);
            if (sign)
                o.put(sign);
            for (const char *p = prefix; *p; p++)
                o.put(*p);
            o.repeat('0', prec - (int64_t)nd);
            // The digits end at end, so they are indexed by negative offsets, which needs signed
            // arithmetic.
            for (size_t i = 0; i < nd; i++)
                o.put(end[(ptrdiff_t)i - (ptrdiff_t)nd]);
            if (flags & F_LEFT)
                o.repeat(' ', rest);
            break;
        }
        default:
            // Unknown conversion, or the format ended: stop here. The jump leaves the switch and
            // the loop at once; it skips no clean-up (the argument list ends below either way).
            goto done;
        }
        // Steps over the conversion letter. A format that ends early took the default branch, so
        // this cannot skip its NUL.
        f++;
    }
done:
    va_end(args);
    // The terminator goes after the text or into the last byte: "abcdef" with size 4 leaves "abc"
    // and returns 6.
    if (size)
        buffer[o.pos < size - 1 ? o.pos : size - 1] = 0;
    return (int32_t)o.pos;
}

int32_t stub_snprintf(char *buffer, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int32_t r = stub_vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return r;
}
