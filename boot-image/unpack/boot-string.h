// Byte, string, number and command-line helpers shared by tovan's unpacking side, its EFI stub and
// the zstd decoder. Nothing here allocates; the only state read is the recorded boot-parameter page.
//
// The standard names memcpy, memset, memmove and memcmp are defined in boot-string-hw.cpp for the
// image only (the host build uses its C library's).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct boot_param_page;

// The boot-parameter page recorded by the entry code (boot-protocol path) or by the EFI stub; the
// command-line scanners and the early console read it. Null until recorded.
extern boot_param_page *recorded_boot_page;

// ---------------------------------------------------------------- character classes (Latin-1)
enum : uint8_t {
    CHAR_UPPER = 0x01,
    CHAR_LOWER = 0x02,
    CHAR_DIGIT = 0x04,
    CHAR_CONTROL = 0x08,
    CHAR_PUNCT = 0x10,
    CHAR_SPACE = 0x20,
    CHAR_HEX_LETTER = 0x40,
    CHAR_HARD_SPACE = 0x80,
};
extern const uint8_t char_class_table[256];

static inline bool char_has_class(uint8_t c, uint8_t mask) { return (char_class_table[c] & mask) != 0; }
static inline bool char_is_space(uint8_t c) { return char_has_class(c, CHAR_SPACE); }
static inline bool char_is_digit(uint8_t c) { return char_has_class(c, CHAR_DIGIT); }
static inline bool char_is_xdigit(uint8_t c) { return char_has_class(c, CHAR_DIGIT | CHAR_HEX_LETTER); }
static inline uint8_t char_to_lower(uint8_t c) { return char_has_class(c, CHAR_UPPER) ? (uint8_t)(c + 0x20) : c; }

// ---------------------------------------------------------------- memory
// 0 when the n bytes are equal (also for n = 0), else 1.
int mem_compare(const void *a, const void *b, size_t n);
void *mem_fill(void *dst, int byte, size_t n);
// Overlap-safe move.
void *mem_move(void *dst, const void *src, size_t n);
// The image's memcpy: a forward copy; a destination that overlaps the source from above is warned
// about on the early console and copied backwards, so the result is still a correct move.
void *mem_copy(void *dst, const void *src, size_t n);
// Standard memcmp ordering (difference of the first differing bytes, as unsigned).
int mem_order(const void *a, const void *b, size_t n);

// ---------------------------------------------------------------- strings
int string_compare(const char *a, const char *b);
int string_compare_n(const char *a, const char *b, size_t n);
size_t string_length(const char *s);
size_t string_length_max(const char *s, size_t max);
char *string_find_substring(const char *hay, const char *needle);
char *string_find_char(const char *s, int c);

// ---------------------------------------------------------------- numbers
#define BOOT_EINVAL (-22)
#define BOOT_ERANGE (-34)

// Base 0 picks 16 for "0x"/"0X" before a hexadecimal digit, 8 for another leading 0, else 10.
// Wraps on overflow; no sign, no leading blanks. *end (optional) gets the first byte not taken.
uint64_t string_to_u64(const char *s, char **end, uint32_t base);
// Whole-string parse: optional '+', digits, optional "\n". 0, BOOT_EINVAL or BOOT_ERANGE; *result
// is written only on success.
[[nodiscard]] int string_parse_u64_checked(const char *s, uint32_t base, uint64_t *result);
// A number (base 0) with an optional K/M/G/T/P/E suffix (any case).
uint64_t size_with_suffix_parse(const char *s, char **end);

// ---------------------------------------------------------------- command line
// Value of the LAST word "option=value" of the command line at address `cmdline`: copies at most
// size - 1 bytes into buffer and NUL-terminates it (when size > 0); returns the full value length,
// or -1 when no word matched (the buffer then holds an empty string) or there is no command line
// (buffer untouched).
int32_t cmdline_scan_value(uint64_t cmdline, const char *option, char *buffer, uint32_t size);
// 1-based offset of the FIRST word equal to option, 0 when none, -1 without a command line.
int32_t cmdline_scan_flag(uint64_t cmdline, const char *option);
// Address of the recorded page's command line (0 when none, or no page recorded).
uint64_t cmdline_address();
int32_t cmdline_get_value(const char *option, char *buffer, uint32_t size);
int32_t cmdline_has_flag(const char *option);

char *skip_blanks(const char *s);
// Splits the next parameter of s in place (quotes handled): *param, *value (null without "=");
// returns the start of the following parameter.
char *param_value_split(char *s, char **param, char **value);
// True when the comma-separated list holds the element name.
bool option_list_contains(const char *list, const char *name);
