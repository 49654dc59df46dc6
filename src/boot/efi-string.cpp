// Formatted output and string operations of the stub.
#include "efi-string.h"

#include "log.h"
#include "util.h"

#define IN_SET(x, a, b) ((x) == (a) || (x) == (b))

#define assert_not_reached() efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)

// False means the sum overflowed; *a then holds the wrapped value, so the result must be tested
// before *a is used.
static inline bool inc_safe(size_t *a, size_t b) {
    return !__builtin_add_overflow(*a, b, a);
}

static inline size_t max_size(size_t a, size_t b) {
    return a > b ? a : b;
}

// ---------------------------------------------------------------- formatter state

#define PRINT_STACK_BUF_UNITS 128

// State of one printf_internal call. buf points at stack_buf until the text outgrows it, then at
// dyn_buf, which the call either frees or hands to the caller. n units are written out of n_buf,
// and n stays below n_buf after each push so that the terminator still fits.
struct PrintState {
    CHAR16 stack_buf[PRINT_STACK_BUF_UNITS];
    CHAR16 *dyn_buf;
    CHAR16 *buf;
    size_t n_buf;
    size_t n;
    EFI_STATUS status;
    const char *format;
    va_list ap;
};

// One spec serves one piece of output. Text comes from wstr if set, otherwise from str, and by the
// time push_str sees it precision must be the exact number of units to copy, not just a limit.
struct ConversionSpec {
    size_t width;
    size_t precision;
    bool pad_zero;
    bool align_left;
    bool alternative_form;
    bool long_arg;
    bool longlong_arg;
    bool have_precision;
    const char *str;
    const CHAR16 *wstr;
    bool is_signed;
    bool lowercase;
    uint8_t base;
    char sign_pad;
};

// For text this works directly as "no limit" in len_bounded; the integer conversions replace it
// with 1 before printing.
#define PRECISION_UNSET SIZE_MAX
#define FORMAT_NUMBER_MAX 2147483647u

// Texts of the warning codes 0-7 and of the error codes 0-35.
static const char *const warning_status_strings[] = {
    "Success", "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data", "File system", "Reset required",
};

static const char *const error_status_strings[] = {
    "Error",
    "Load error",
    "Invalid parameter",
    "Unsupported",
    "Bad buffer size",
    "Buffer too small",
    "Not ready",
    "Device error",
    "Write protected",
    "Out of resources",
    "Volume corrupt",
    "Volume full",
    "No media",
    "Media changed",
    "Not found",
    "Access denied",
    "No response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP error",
    "TFTP error",
    "Protocol error",
    "Incompatible version",
    "Security violation",
    "CRC error",
    "End of media",
    "Reserved (29)",
    "Reserved (30)",
    "End of file",
    "Invalid language",
    "Compromised data",
    "IP address conflict",
    "HTTP error",
};

// Warnings are indexed by the plain value, errors by the value without the error bit: the error
// bit with code 14 gives "Not found", and with code 0 plain "Error".
static const char *efi_status_string(EFI_STATUS status) {
    if (status < sizeof(warning_status_strings) / sizeof(warning_status_strings[0]))
        return warning_status_strings[status];
    if (status & EFI_ERROR_BIT) {
        uint64_t code = status & ~EFI_ERROR_BIT;
        if (code < sizeof(error_status_strings) / sizeof(error_status_strings[0]))
            return error_status_strings[code];
    }
    // Null tells the "%m" conversion to print the number in hexadecimal instead.
    return nullptr;
}

// Makes room for need more units plus the terminating NUL.
static void grow_buf(PrintState *ctx, size_t need) {
    assert_fatal(ctx);
    // From here on need counts from the start of the buffer, not from the current end.
    assert_fatal_text(inc_safe(&need, ctx->n), "INC_SAFE(&need, ctx->n)");

    // Strictly less, because the terminator needs a unit too: in the 128-unit stack buffer a total
    // of 127 fits, while 128 moves the text to a block of 256.
    if (need < ctx->n_buf)
        return;

    // Double the need; if that overflows, the need itself (the allocator then refuses it).
    if (__builtin_mul_overflow(need, (size_t)2, &ctx->n_buf))
        ctx->n_buf = need;

    // The old text is copied before dyn_buf is freed, since buf may point into that very block.
    CHAR16 *new_buf = xnew(CHAR16, ctx->n_buf);
    __builtin_memcpy(new_buf, ctx->buf, ctx->n * sizeof(CHAR16));
    pool_free(ctx->dyn_buf);
    ctx->buf = ctx->dyn_buf = new_buf;
}

// Copies exactly precision units and never looks for a terminator, which lets printf_internal pass
// literal runs that lie in the middle of the format.
static void push_str(PrintState *ctx, ConversionSpec *sp) {
    assert_fatal(ctx);
    assert_fatal(sp);
    assert_fatal(sp->str || sp->wstr);

    // The larger of the two is the whole output length; width is then reduced to the padding
    // alone. "abc" with width 8 reserves 8 units and gets 5 spaces.
    size_t need = max_size(sp->width, sp->precision);
    sp->width = sp->precision < sp->width ? sp->width - sp->precision : 0;
    grow_buf(ctx, need);

    if (!sp->align_left)
        for (size_t i = 0; i < sp->width; i++)
            ctx->buf[ctx->n++] = u' ';

    if (sp->wstr)
        for (size_t i = 0; i < sp->precision; i++)
            ctx->buf[ctx->n++] = sp->wstr[i];
    else
        // Bytes are taken as signed 8-bit values: 0x80-0xFF widen to 0xFF80-0xFFFF.
        for (size_t i = 0; i < sp->precision; i++)
            ctx->buf[ctx->n++] = (CHAR16)(int16_t)(int8_t)sp->str[i];

    if (sp->align_left)
        for (size_t i = 0; i < sp->width; i++)
            ctx->buf[ctx->n++] = u' ';

    assert_fatal(ctx->n < ctx->n_buf);
}

// Builds the digits in tmp, works out the full length, grows the buffer once and then writes
// spaces, sign, "0x", zeros and digits in that order. Left alignment moves the spaces to the end.
static void push_num(PrintState *ctx, ConversionSpec *sp, uint64_t u) {
    assert_fatal(ctx);
    assert_fatal(sp);

    const char *digits = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
    assert_fatal(IN_SET(sp->base, 10, 16));

    // Value 0 with precision 0 prints nothing, not even the padding.
    if (u == 0 && sp->precision == 0)
        return;

    // Holds the digits with the lowest first. The longest case is a 64-bit decimal of 20 digits;
    // precision zeros never go in here.
    CHAR16 tmp[32];
    size_t n_digits = 0;
    if (sp->is_signed && (int64_t)u < 0) {
        // Divide the negative value itself so that the most negative one needs no negation.
        int64_t s = (int64_t)u;
        // Replaces a '+' or ' ' asked for by the flags.
        sp->sign_pad = '-';
        do {
            // Division truncates toward zero, so the remainder is zero or negative and its
            // negation is a valid index: -42 gives 2, then -4 gives 4.
            tmp[n_digits++] = (CHAR16)digits[-(s % sp->base)];
            s /= sp->base;
        } while (s != 0);
    } else
        do {
            tmp[n_digits++] = (CHAR16)digits[u % sp->base];
            u /= sp->base;
        } while (u != 0);

    size_t prefix_len = (sp->sign_pad != 0 ? 1 : 0) + (sp->alternative_form ? 2 : 0);
    size_t body_len = max_size(sp->precision, n_digits) + prefix_len;
    // Reserves for the longer of body and width before anything is written, which covers both zero
    // and space padding.
    grow_buf(ctx, max_size(body_len, sp->width));

    size_t pad = 0;
    // Zero padding lengthens the body instead of adding spaces, so the zeros land after sign and
    // prefix: 42 under "%#06x" has a body of 4, widened to 6, and prints 0x002a.
    if (sp->pad_zero)
        body_len = max_size(body_len, sp->width);
    else if (sp->width > body_len)
        pad = sp->width - body_len;

    if (!sp->align_left)
        for (size_t i = 0; i < pad; i++)
            ctx->buf[ctx->n++] = u' ';

    if (sp->sign_pad != 0)
        ctx->buf[ctx->n++] = (CHAR16)sp->sign_pad;
    if (sp->alternative_form) {
        ctx->buf[ctx->n++] = u'0';
        ctx->buf[ctx->n++] = sp->lowercase ? u'x' : u'X';
    }
    // Fills the gap left by precision or zero padding: 7 under "%.3d" has a body of 3 and one
    // digit, so two zeros come first.
    for (size_t i = prefix_len + n_digits; i < body_len; i++)
        ctx->buf[ctx->n++] = u'0';
    while (n_digits > 0)
        ctx->buf[ctx->n++] = tmp[--n_digits];

    if (sp->align_left)
        for (size_t i = 0; i < pad; i++)
            ctx->buf[ctx->n++] = u' ';

    assert_fatal(ctx->n < ctx->n_buf);
}

// Reads a decimal number from the format, advancing past its digits; false when it overflows
// or exceeds FORMAT_NUMBER_MAX.
static bool parse_format_number(PrintState *ctx, size_t *ret) {
    // With no digit at all this would return true and 0; handle_format_specifier calls it only
    // when a digit is next.
    size_t v = 0;
    while (*ctx->format >= '0' && *ctx->format <= '9') {
        // Checked after each digit, so a long run stops early: 2147483647 passes, 2147483648 fails
        // on its last digit.
        if (__builtin_mul_overflow(v, (size_t)10, &v) ||
            __builtin_add_overflow(v, (size_t)(*ctx->format - '0'), &v) || v > FORMAT_NUMBER_MAX)
            return false;
        ctx->format++;
    }
    *ret = v;
    return true;
}

// Units of s before its terminator, at most max.
template <typename C> static size_t len_bounded(const C *s, size_t max) {
    // The bound is tested before the unit is read, so s needs no terminator when max units are
    // readable.
    size_t n = 0;
    while (n < max && s[n] != 0)
        n++;
    return n;
}

// Parses and prints one conversion; ctx->format points just past its '%' and is left just past
// the conversion character.
static void handle_format_specifier(PrintState *ctx, ConversionSpec *sp) {
    // Declared outside the switch because sp->wstr points at it while push_str runs.
    CHAR16 c16;

    // Flags, numbers and length modifiers continue the loop; a conversion breaks out of the switch
    // to the step past its character and returns.
    for (;;) {
        char c = *ctx->format;
        // Also catches a format that ends right after '%': its NUL is below 0x20, so the scan
        // cannot run past the end.
        if (c < 0x20 || c > 0x7A)
            assert_not_reached();

        switch (c) {
        case ' ':
        case '+':
            sp->sign_pad = c;
            ctx->format++;
            continue;
        case '-':
            sp->align_left = true;
            ctx->format++;
            continue;
        case '#':
            sp->alternative_form = true;
            ctx->format++;
            continue;
        case '.':
            sp->have_precision = true;
            ctx->format++;
            continue;
        case '0':
            // Before a '.', a leading 0 is the padding flag; after it, it starts the precision.
            // The 0 in "%10d" never arrives here, as parse_format_number takes "10" in one go.
            if (!sp->have_precision) {
                sp->pad_zero = true;
                ctx->format++;
                continue;
            }
            [[fallthrough]];
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            size_t v;
            if (!parse_format_number(ctx, &v))
                assert_not_reached();
            if (sp->have_precision)
                sp->precision = v;
            else
                sp->width = v;
            continue;
        }
        case '*': {
            // Takes its int before the value being printed, so arguments must follow the order of
            // the format.
            int v = va_arg(ctx->ap, int);
            if (sp->have_precision)
                sp->precision = v < 0 ? PRECISION_UNSET : (size_t)v;
            else if (v < 0) {
                // A negative width means left alignment with its magnitude: -5 acts like "-5" in
                // the format. Widening to 64 bits first keeps the negation of the lowest int in
                // range.
                sp->align_left = true;
                sp->width = (size_t)(-(int64_t)v);
            } else
                sp->width = (size_t)v;
            ctx->format++;
            continue;
        }
        case 'h':
            // Short arguments arrive promoted to int and are printed as such.
            ctx->format++;
            continue;
        case 'l':
            if (ctx->format[1] == 'l') {
                sp->longlong_arg = true;
                ctx->format += 2;
            } else {
                sp->long_arg = true;
                ctx->format++;
            }
            continue;
        case 'z':
        case 'j':
        case 't':
            // Size, maximum and pointer-difference arguments are read as 64-bit values, just as
            // after 'l'.
            sp->long_arg = true;
            sp->longlong_arg = false;
            ctx->format++;
            continue;

        case 'c':
            c16 = (CHAR16)va_arg(ctx->ap, int);
            sp->wstr = &c16;
            sp->precision = 1;
            push_str(ctx, sp);
            break;

        case 's':
            if (sp->long_arg) {
                const CHAR16 *ws = va_arg(ctx->ap, const CHAR16 *);
                sp->wstr = ws ? ws : u"(null)";
                // Turns the limit into the exact count push_str needs. The limit applies to the
                // null text too, so "%.3ls" of null prints "(nu".
                sp->precision = len_bounded(sp->wstr, sp->precision);
            } else {
                const char *s = va_arg(ctx->ap, const char *);
                sp->str = s ? s : "(null)";
                sp->precision = len_bounded(sp->str, sp->precision);
            }
            push_str(ctx, sp);
            break;

        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v;
            sp->is_signed = c == 'd' || c == 'i';
            sp->base = (c == 'x' || c == 'X') ? 16 : 10;
            sp->lowercase = c == 'x';
            // At least one digit, so that 0 prints as "0"; an explicit precision of 0 keeps it
            // empty.
            if (sp->precision == PRECISION_UNSET)
                sp->precision = 1;
            // Arguments after 'l' must be 64 bits wide whatever the size of long, like the
            // uint64_t that efivar_set_uint64_str16 gives to "%lu". Shorter ones are sign-extended
            // or zero-extended here, so an int of -1 under "%x" prints ffffffff.
            if (sp->long_arg || sp->longlong_arg)
                v = sp->is_signed ? (uint64_t)va_arg(ctx->ap, int64_t) : va_arg(ctx->ap, uint64_t);
            else
                v = sp->is_signed ? (uint64_t)(int64_t)va_arg(ctx->ap, int) :
                                    (uint64_t)va_arg(ctx->ap, unsigned);
            push_num(ctx, sp, v);
            break;
        }

        case 'p': {
            const void *p = va_arg(ctx->ap, const void *);
            if (!p) {
                // The whole text, whatever the precision; only the width applies.
                sp->str = "(null)";
                sp->precision = str8_len(sp->str);
                push_str(ctx, sp);
                break;
            }
            sp->alternative_form = true;
            sp->lowercase = true;
            sp->base = 16;
            // Precision 0 adds no zeros, and the empty output push_num has for value 0 cannot
            // occur, since null was handled above.
            sp->precision = 0;
            push_num(ctx, sp, (uint64_t)(uintptr_t)p);
            break;
        }

        case 'm': {
            // Consumes no argument: the status is the one given to printf_internal.
            const char *text = efi_status_string(ctx->status);
            if (text) {
                sp->str = text;
                sp->precision = str8_len(text);
                push_str(ctx, sp);
            } else {
                sp->alternative_form = true;
                sp->lowercase = true;
                sp->base = 16;
                // As for pointers, the value is never 0 here, because status 0 has a text.
                sp->precision = 0;
                push_num(ctx, sp, ctx->status);
            }
            break;
        }

        case '%':
            sp->str = "%";
            sp->precision = 1;
            push_str(ctx, sp);
            break;

        default:
            assert_not_reached();
        }

        ctx->format++;
        return;
    }
}

// Walks the format in three kinds of pieces: newlines, conversions and literal runs. Each piece
// reserves its own room through grow_buf, and the result leaves either through the console or as a
// pool string.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate) {
    assert_fatal(format);

    PrintState ctx;
    ctx.dyn_buf = nullptr;
    ctx.buf = ctx.stack_buf;
    ctx.n_buf = PRINT_STACK_BUF_UNITS;
    ctx.n = 0;
    ctx.status = status;
    ctx.format = format;
    // Works on a copy, so the caller's list is not advanced and the caller still ends it itself.
    va_copy(ctx.ap, ap);

    while (*ctx.format != 0) {
        // Fresh for each piece, so flags and width of one conversion do not leak into the next.
        ConversionSpec sp = {};
        sp.precision = PRECISION_UNSET;

        switch (*ctx.format) {
        case '\n':
            grow_buf(&ctx, 2);
            ctx.buf[ctx.n++] = u'\r';
            ctx.buf[ctx.n++] = u'\n';
            ctx.format++;
            break;
        case '%':
            ctx.format++;
            handle_format_specifier(&ctx, &sp);
            break;
        default: {
            // A literal run up to the next NUL, newline or '%'.
            const char *start = ctx.format;
            while (*ctx.format != 0 && *ctx.format != '\n' && *ctx.format != '%')
                ctx.format++;
            sp.str = start;
            sp.precision = (size_t)(ctx.format - start);
            push_str(&ctx, &sp);
            break;
        }
        }
    }

    va_end(ctx.ap);

    assert_fatal(ctx.n < ctx.n_buf);
    // The slot is free because grow_buf keeps one spare unit. n now includes the terminator, and
    // the copy below relies on that.
    ctx.buf[ctx.n++] = 0;

    if (!allocate) {
        ST->ConOut->OutputString(ST->ConOut, ctx.buf);
        pool_free(ctx.dyn_buf);
        return nullptr;
    }

    // Handed over without a copy; the block may be larger than the text.
    if (ctx.dyn_buf)
        return ctx.dyn_buf;

    // The text is still in the stack buffer, which ends with this call, so it needs a block of its
    // own.
    CHAR16 *ret = xnew(CHAR16, ctx.n);
    __builtin_memcpy(ret, ctx.buf, ctx.n * sizeof(CHAR16));
    return ret;
}

CHAR16 *xvasprintf16(const char *format, va_list ap) {
    return printf_internal(EFI_SUCCESS, format, ap, true);
}

CHAR16 *xasprintf16(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    CHAR16 *ret = printf_internal(EFI_SUCCESS, format, ap, true);
    va_end(ap);
    return ret;
}

// ---------------------------------------------------------------- strings

size_t str8_len(const char *s) {
    return s ? len_bounded(s, SIZE_MAX) : 0;
}

size_t str16_len(const CHAR16 *s) {
    return s ? len_bounded(s, SIZE_MAX) : 0;
}

template <typename T> static inline int cmp3(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Two nulls are equal; otherwise the null one comes first.
static int null_order(const void *a, const void *b) {
    // Only called when at least one is null.
    if (!a && !b)
        return 0;
    return a ? 1 : -1;
}

int str16_compare(const CHAR16 *a, const CHAR16 *b) {
    if (!a || !b)
        return null_order(a, b);
    for (;; a++, b++) {
        // A shorter string needs no special case: its terminator differs from the other's unit and
        // is smaller, so "ab" sorts before "abc".
        if (*a != *b)
            return cmp3<uint16_t>(*a, *b);
        if (*a == 0)
            return 0;
    }
}

// Units outside A-Z stay as they are. Folding downwards also fixes the order of the characters
// between the cases: '_' (0x5F) sorts before 'A', which counts as 0x61.
static inline uint16_t fold_ascii(CHAR16 c) {
    return (c >= u'A' && c <= u'Z') ? (uint16_t)(c + 0x20) : (uint16_t)c;
}

int str16_compare_no_case(const CHAR16 *a, const CHAR16 *b) {
    if (!a || !b)
        return null_order(a, b);
    for (;; a++, b++) {
        uint16_t ca = fold_ascii(*a), cb = fold_ascii(*b);
        if (ca != cb)
            return cmp3(ca, cb);
        if (ca == 0)
            return 0;
    }
}

int str8_compare_n(const char *a, const char *b, size_t n) {
    // Tested before n, so a null and a non-null string differ even when n is 0.
    if (!a || !b)
        return null_order(a, b);
    for (; n > 0; n--, a++, b++) {
        // Bytes from 0x80 up are negative and sort before ASCII: 0xC3 counts as -61, below 'a'.
        int8_t ca = (int8_t)*a, cb = (int8_t)*b;
        if (ca != cb)
            return cmp3(ca, cb);
        if (ca == 0)
            return 0;
    }
    return 0;
}

bool str16_parse_decimal(const CHAR16 **p, uint64_t *ret) {
    const CHAR16 *s = *p;
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    // The cursor is local, so an overflow leaves the caller's pointer alone. 18446744073709551615
    // is accepted; with a final 6 the addition overflows.
    for (; *s >= '0' && *s <= '9'; s++)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, (uint64_t)(*s - '0'), &v))
            return false;
    *p = s;
    *ret = v;
    return true;
}

char *str8_dup_n(const char *s, size_t n) {
    if (!s)
        return nullptr;
    // n is only an upper limit: a terminator within it ends the copy, and without one s need not
    // be terminated.
    size_t len = len_bounded(s, n);
    char *d = (char *)xmalloc(len + 1);
    __builtin_memcpy(d, s, len);
    d[len] = 0;
    return d;
}

CHAR16 *str16_dup_n(const CHAR16 *s, size_t n) {
    if (!s)
        return nullptr;
    size_t len = len_bounded(s, n);
    CHAR16 *d = xnew(CHAR16, len + 1);
    __builtin_memcpy(d, s, len * sizeof(CHAR16));
    d[len] = 0;
    return d;
}

CHAR16 *utf8_to_utf16_dup(const char *s, size_t n) {
    if (!s || n == 0)
        return nullptr;

    // Room for one unit per byte plus the terminator. A count of SIZE_MAX cannot take the
    // terminator: hand the multiplying allocator a count that is sure to overflow.
    size_t units = n + 1;
    if (units == 0)
        units = SIZE_MAX;
    CHAR16 *buf = xnew(CHAR16, units);

    const uint8_t *in = (const uint8_t *)s;
    size_t i = 0, o = 0;
    // Each pass consumes at least one byte and writes at most one unit, so o never passes i and
    // the terminator always has room.
    while (i < n) {
        uint8_t lead = in[i];
        if (lead == 0)
            break;
        if (lead < 0x80) {
            buf[o++] = lead;
            i++;
            continue;
        }

        size_t len;
        uint32_t value;
        if (lead >= 0xC0 && lead <= 0xDF) {
            len = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            len = 4;
            value = lead & 0x07;
        } else if (lead >= 0xF8 && lead <= 0xFB) {
            len = 5;
            value = lead & 0x03;
        } else if (lead >= 0xFC && lead <= 0xFD) {
            len = 6;
            value = lead & 0x01;
        } else {
            // A continuation byte, 0xFE or 0xFF where a character should start.
            i++;
            continue;
        }

        // Written as a subtraction because i is below n here, so it cannot wrap; it also keeps the
        // reads of in[i + k] within n bytes.
        if (n - i < len)
            break; // incomplete sequence at the end

        bool valid = true;
        for (size_t k = 1; k < len; k++) {
            uint8_t c = in[i + k];
            if ((c & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC. Even
            // the six-byte form has just 31 bits and fits.
            value = (value << 6) | (c & 0x3F);
        }
        i += len;
        if (!valid)
            continue;

        // Drops surrogates and values above 0xFFFF, which one unit cannot hold: F0 9F 98 80
        // decodes to 0x1F600 and writes nothing.
        if (value <= 0xD7FF || (value >= 0xE000 && value <= 0xFFFF))
            buf[o++] = (CHAR16)value;
    }

    buf[o] = 0;
    return buf;
}

void string_array_free(CHAR16 **a) {
    if (!a)
        return;
    // The strings go first, since their pointers are read from the array itself.
    for (CHAR16 **p = a; *p; p++)
        BS->FreePool(*p);
    BS->FreePool(a);
}

EFI_STATUS string_array_add(CHAR16 ***items, size_t *n_items, size_t *n_allocated, const CHAR16 *name) {
    size_t need;
    // Two slots: the new name and the terminator after it.
    if (!add_safe(&need, *n_items, 2))
        return EFI_OUT_OF_RESOURCES;
    if (need > *n_allocated) {
        size_t m;
        // The second test keeps the size in bytes from overflowing. From an empty array the first
        // call makes 16 slots, enough for 15 names; the sixteenth name needs 17 and grows it to
        // 31.
        if (!add_safe(&m, *n_items, 16) || m > SIZE_MAX / sizeof(CHAR16 *))
            return EFI_OUT_OF_RESOURCES;
        grow_pool_array(items, *n_items, m);
        *n_allocated = m;
    }
    (*items)[(*n_items)++] = str16_dup_n(name, str16_len(name));
    (*items)[*n_items] = nullptr;
    return EFI_SUCCESS;
}
