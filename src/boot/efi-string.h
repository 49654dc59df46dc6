// The stub's text formatter (a printf dialect producing UCS-2) and its string operations.
#pragma once

#include <stdarg.h>

#include "efi.h"

// ---------------------------------------------------------------- formatted output

// Formats an 8-bit format string into UCS-2 text.
//   "%m" prints status as text; "\n" in the format becomes "\r\n"; an unknown conversion halts.
// allocate = false: the text is written to the console in one OutputString call, result null.
// allocate = true: the text is returned as a new pool string owned by the caller.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate);

// Allocating front end (status 0 for "%m"); never returns null.
[[nodiscard]] CHAR16 *xasprintf16(const char *format, ...);
[[nodiscard]] CHAR16 *xvasprintf16(const char *format, va_list ap);

// ---------------------------------------------------------------- strings

// Lengths in bytes / code units, not counting the terminator; null counts as empty.
size_t str8_len(const char *s);
size_t str16_len(const CHAR16 *s);

// Ordered comparisons with results -1, 0, 1; null sorts before every string.
int str16_compare(const CHAR16 *a, const CHAR16 *b);
// As str16_compare, with 'A'-'Z' folded to 'a'-'z' in both strings.
int str16_compare_no_case(const CHAR16 *a, const CHAR16 *b);
// At most n bytes, compared as signed 8-bit values.
int str8_compare_n(const char *a, const char *b, size_t n);

// Parses the run of decimal digits at *p (at least one) into *ret and leaves *p just past it;
// false, with *p untouched, when there is no digit or the number does not fit in 64 bits.
bool str16_parse_decimal(const CHAR16 **p, uint64_t *ret);

// Copies of at most n bytes / units plus a terminator, in an allocation of exactly that size.
// A null s gives null.
[[nodiscard]] char *str8_dup_n(const char *s, size_t n);
[[nodiscard]] CHAR16 *str16_dup_n(const CHAR16 *s, size_t n);

// UTF-8 text of n bytes (it may end early at a 0 byte) to a new UCS-2 string; code points that
// UCS-2 cannot hold and malformed sequences are dropped. Null s or n = 0 gives null. Overlong
// forms decode to the value they encode (C0 80 ends the string): section texts and SMBIOS strings
// are taken leniently. (tovan's console writer is strict on purpose:
// what it cannot decode as shortest-form UTF-8 it shows byte by byte.)
[[nodiscard]] CHAR16 *utf8_to_utf16_dup(const char *s, size_t n);

// Frees every string of a null-terminated array, then the array; null does nothing.
void string_array_free(CHAR16 **a);
// Appends a copy of name to the null-terminated array *items of *n_items strings in *n_allocated
// slots, growing it by 16 slots when full. EFI_OUT_OF_RESOURCES when the count would overflow.
[[nodiscard]] EFI_STATUS string_array_add(CHAR16 ***items, size_t *n_items, size_t *n_allocated, const CHAR16 *name);

// Owns a null-terminated string array as string_array_add grows it; freed with string_array_free.
struct string_array {
    CHAR16 **items = nullptr;
    size_t n = 0;
    size_t n_allocated = 0;

    string_array() = default;
    string_array(const string_array &) = delete;
    string_array &operator=(const string_array &) = delete;
    ~string_array() { string_array_free(items); }

    EFI_STATUS add(const CHAR16 *name) { return string_array_add(&items, &n, &n_allocated, name); }
    // Frees what is held and takes over other's strings, leaving other empty. Taking itself
    // changes nothing.
    void take(string_array &other) {
        if (&other == this)
            return;
        string_array_free(items);
        items = other.items;
        n = other.n;
        n_allocated = other.n_allocated;
        other.items = nullptr;
        other.n = other.n_allocated = 0;
    }
};
