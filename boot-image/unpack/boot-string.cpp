// Byte, string, number and command-line helpers of the kernel boot image.
#include "boot-string.h"

#include "acpi.h"
#include "boot-params.h"
#include "early-console.h"
#include "precopy.h"
#include "text-scan.h"

// Recorded before the image copies itself (paging_mode_configure) as well as after.
PRECOPY_STATE boot_param_page *recorded_boot_page = nullptr;

// ---------------------------------------------------------------- character classes
namespace {

// The tests are independent, so one character can carry several bits: 0x41 is upper case and a hex
// letter, 0x09 is control and space. Codes 0x80 to 0x9f match nothing and stay 0. Being constexpr,
// it can fill the table at compile time.
constexpr uint8_t classify(uint32_t c) {
    uint8_t m = 0;
    if ((c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde))
        m |= CHAR_UPPER;
    if ((c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xf6) || (c >= 0xf8 && c <= 0xff))
        m |= CHAR_LOWER;
    if (c >= 0x30 && c <= 0x39)
        m |= CHAR_DIGIT;
    if (c <= 0x1f || c == 0x7f)
        m |= CHAR_CONTROL;
    // 0xd7 and 0xf7 are the gaps left in the two accented-letter ranges above; they count as
    // punctuation.
    if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
        (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
        m |= CHAR_PUNCT;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0)
        m |= CHAR_SPACE;
    if ((c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66))
        m |= CHAR_HEX_LETTER;
    if (c == 0x20 || c == 0xa0)
        m |= CHAR_HARD_SPACE;
    return m;
}

// Wraps the array because a function cannot return a bare one.
struct ClassTable {
    uint8_t v[256];
};

constexpr ClassTable make_class_table() {
    ClassTable t{};
    for (uint32_t c = 0; c < 256; c++)
        t.v[c] = classify(c);
    return t;
}

constexpr ClassTable class_table = make_class_table();

// Unaligned, alias-safe 8-byte word for the copy loops.
typedef uint64_t __attribute__((aligned(1), may_alias)) word_u;

} // namespace

// A plain array (not the wrapper) so the table is one named object of 256 bytes.
#define C(i) class_table.v[i]
// Each level repeats the one below eight times, so four C64 uses at 0, 64, 128 and 192 give the
// 256 initialisers.
#define C8(i) C(i), C(i + 1), C(i + 2), C(i + 3), C(i + 4), C(i + 5), C(i + 6), C(i + 7)
#define C64(i) C8(i), C8(i + 8), C8(i + 16), C8(i + 24), C8(i + 32), C8(i + 40), C8(i + 48), C8(i + 56)
const uint8_t char_class_table[256] = {C64(0), C64(64), C64(128), C64(192)};
#undef C64
#undef C8
#undef C

// ---------------------------------------------------------------- memory
int mem_compare(const void *a, const void *b, size_t n) {
    // Reports only equal (0) or different (1); callers that need an order use mem_order.
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return 1;
    return 0;
}

// The sign comes from the first differing pair, compared as unsigned bytes: 0x80 against 0x7f
// gives 1. Zero length compares equal.
int mem_order(const void *a, const void *b, size_t n) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return (int)x[i] - (int)y[i];
    return 0;
}

void *mem_fill(void *dst, int byte, size_t n) {
    uint8_t *d = (uint8_t *)dst;
    // The cast keeps only the low byte, so -1 acts as 0xff; the multiplication then repeats it in
    // all eight positions, 0xab becoming 0xabababababababab.
    uint64_t w = (uint8_t)byte * UINT64_C(0x0101010101010101);
    size_t i = 0;
    // Whole words while eight bytes remain, then single bytes: for n = 19, two words and three
    // bytes.
    for (; i + 8 <= n; i += 8)
        *(word_u *)(d + i) = w;
    for (; i < n; i++)
        d[i] = (uint8_t)byte;
    return dst;
}

// True when a forward copy would overwrite source bytes not yet read. Testing s < d first keeps d
// - s from wrapping. With src 0x1000 and dst 0x1010, n = 0x20 overlaps, while n = 0x10 only
// touches and does not.
static bool overlaps_from_above(const void *dst, const void *src, size_t n) {
    uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
    return s < d && d - s < n;
}

// Goes from the top down so that each source byte is read before the copy reaches it. The count
// drops before it is used as an index, so zero length does nothing.
static void copy_backward(uint8_t *d, const uint8_t *s, size_t n) {
    while (n) {
        n--;
        d[n] = s[n];
    }
}

// Also correct when dst lies below src by less than a word: each word is loaded whole before its
// store, and the store never reaches source bytes still to be read.
static void copy_forward(uint8_t *d, const uint8_t *s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        *(word_u *)(d + i) = *(const word_u *)(s + i);
    for (; i < n; i++)
        d[i] = s[i];
}

void *mem_move(void *dst, const void *src, size_t n) {
    if (overlaps_from_above(dst, src, n))
        copy_backward((uint8_t *)dst, (const uint8_t *)src, n);
    else
        copy_forward((uint8_t *)dst, (const uint8_t *)src, n);
    return dst;
}

// Overlap with dst above src is warned about but still copied correctly, from the top down.
void *mem_copy(void *dst, const void *src, size_t n) {
    if (overlaps_from_above(dst, src, n)) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backward((uint8_t *)dst, (const uint8_t *)src, n);
    } else {
        copy_forward((uint8_t *)dst, (const uint8_t *)src, n);
    }
    return dst;
}

// ---------------------------------------------------------------- strings
int string_compare(const char *a, const char *b) { return text_compare(a, b); }

int string_compare_n(const char *a, const char *b, size_t n) { return text_compare_n(a, b, n); }

size_t string_length(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t string_length_max(const char *s, size_t max) { return text_length_max(s, max); }

// An empty needle matches at the start, even in an empty string. Comparing the first character
// avoids a full comparison at most positions.
char *string_find_substring(const char *hay, const char *needle) {
    size_t nl = string_length(needle);
    if (!nl)
        return (char *)hay;
    for (; *hay; hay++)
        if (*hay == *needle && string_compare_n(hay, needle, nl) == 0)
            return (char *)hay;
    return nullptr;
}

char *string_find_char(const char *s, int c) {
    for (;; s++) {
        // The match is tested before the terminator, so searching for 0 returns the string's end
        // rather than null.
        if (*s == (char)c)
            return (char *)s;
        if (!*s)
            return nullptr;
    }
}

// ---------------------------------------------------------------- numbers
uint64_t string_to_u64(const char *s, char **end, uint32_t base) {
    const char *e;
    uint64_t v = text_to_u64(s, &e, base);
    if (end)
        *end = (char *)e;
    return v;
}

// Takes an optional plus, digits and at most one newline, and nothing after that: "12\n" gives 12,
// "12x" gives BOOT_EINVAL. The result is written only on success. Overflow is reported before
// trailing text is looked at, so an oversized number followed by junk gives BOOT_ERANGE.
int string_parse_u64_checked(const char *s, uint32_t base, uint64_t *result) {
    if (*s == '+')
        s++;
    s = text_number_start(s, &base);
    uint64_t v = 0;
    bool overflow = false, any = false;
    for (;;) {
        uint32_t d = text_digit_value((uint8_t)*s);
        if (d >= base)
            break;
        // Tests v * base + d against the 64-bit limit without computing it. In base 10, v =
        // 1844674407370955161 still takes a digit 5, but a 6 overflows. The scan goes on so that
        // all digits are consumed.
        if (v > (UINT64_MAX - d) / base)
            overflow = true;
        v = v * base + d;
        any = true;
        s++;
    }
    if (!any)
        return BOOT_EINVAL;
    if (overflow)
        return BOOT_ERANGE;
    if (*s == '\n')
        s++;
    if (*s)
        return BOOT_EINVAL;
    *result = v;
    return 0;
}

// Applies one binary suffix letter: "64M" gives 64 << 20, or 0x4000000. Only that letter is
// consumed, so for "64MB" the end pointer is left at the B.
uint64_t size_with_suffix_parse(const char *s, char **end) {
    char *e;
    uint64_t v = string_to_u64(s, &e, 0);
    uint32_t shift = 0;
    switch (*e) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
    }
    if (shift) {
        v <<= shift;
        e++;
    }
    if (end)
        *end = e;
    return v;
}

// ---------------------------------------------------------------- command line
// The command line is read up to 64 KiB past its 16-byte-aligned start.
namespace {
// Peek does no bounds check, so more must be true before it is called.
struct flat_reader {
    const uint8_t *p;
    uintptr_t end;
    bool more() const { return (uintptr_t)p < end; }
    uint8_t peek() const { return *p; }
    void advance() { p++; }
};

// The limit counts from the rounded-down address: a line at 0x9f008 may be read up to 0xaf000,
// which is 0xfff8 bytes.
flat_reader reader_at(uint64_t cmdline) {
    return {(const uint8_t *)(uintptr_t)cmdline, (uintptr_t)((cmdline & ~UINT64_C(0xf)) + 0x10000)};
}
} // namespace

int32_t cmdline_scan_value(uint64_t cmdline, const char *option, char *buffer, uint32_t size) {
    if (!cmdline)
        return -1;
    return text_scan_value(reader_at(cmdline), option, buffer, size);
}

int32_t cmdline_scan_flag(uint64_t cmdline, const char *option) {
    if (!cmdline)
        return -1;
    return text_scan_flag(reader_at(cmdline), option);
}

uint64_t cmdline_address() {
    const boot_param_page *page = recorded_boot_page;
    if (!page)
        return 0;
    // The loader's address is followed only where the processor can: a high half that makes it
    // non-canonical or puts it beyond the physical-address width counts as no command line.
    const uint64_t address = (uint64_t)page->command_line_address_high << 32 | page->header.command_line_address;
    return phys_range_reachable(address, 1) ? address : 0;
}

int32_t cmdline_get_value(const char *option, char *buffer, uint32_t size) {
    return cmdline_scan_value(cmdline_address(), option, buffer, size);
}

int32_t cmdline_has_flag(const char *option) {
    return cmdline_scan_flag(cmdline_address(), option);
}

char *skip_blanks(const char *s) {
    while (char_is_space((uint8_t)*s))
        s++;
    return (char *)s;
}

// Splits in place, writing terminators into the string and returning the next parameter's start.
// For foo="a b" bar, the blank inside quotes does not end the scan; param is foo, value is a b
// without its quotes, and the return points at bar.
char *param_value_split(char *s, char **param, char **value) {
    bool in_quote = false, quoted = false;
    size_t equals = 0, i;

    // A quote before the name encloses the whole parameter, as in "foo=a b"; its closing quote is
    // removed further down.
    if (*s == '"') {
        s++;
        in_quote = quoted = true;
    }
    for (i = 0; s[i]; i++) {
        if (char_is_space((uint8_t)s[i]) && !in_quote)
            break;
        // Only the first equals sign splits, so a=b=c gives the value b=c. Index 0 doubles as
        // "none found", so a leading equals sign stays part of the name.
        if (equals == 0 && s[i] == '=')
            equals = i;
        if (s[i] == '"')
            in_quote = !in_quote;
    }

    *param = s;
    // A null value marks a bare name, unlike "foo=", whose value is an empty string.
    if (!equals) {
        *value = nullptr;
    } else {
        s[equals] = 0;
        *value = s + equals + 1;
        if (**value == '"') {
            (*value)++;
            if (s[i - 1] == '"')
                s[i - 1] = 0;
        }
    }
    // The i > 0 test covers a lone opening quote, where s[i - 1] would be the character before s.
    if (quoted && i > 0 && s[i - 1] == '"')
        s[i - 1] = 0;

    char *next = s + i;
    // Steps on only if a blank ended the scan; at the terminator it stays put, so nothing past the
    // string is read.
    if (*next)
        *next++ = 0;
    return skip_blanks(next);
}

// Matches whole comma-separated entries: "foo" is not found in "foobar,baz". The character at
// list[n] is read only after the first n have matched, which keeps it within the string.
bool option_list_contains(const char *list, const char *name) {
    if (!list || !*list)
        return false;
    size_t n = string_length(name);
    for (;;) {
        if (string_compare_n(list, name, n) == 0 && (list[n] == ',' || list[n] == 0))
            return true;
        const char *comma = string_find_char(list, ',');
        if (!comma)
            return false;
        list = comma + 1;
    }
}
