// What the shared layer takes from the program it is built into. Like the release calls of
// firmware-release.h, these routines are declared here and defined by each program that builds a
// module of this folder, the way that program reports and handles text: kelvarn-stub defines all
// of them (the assertion in src/boot/log.cpp through its efi_assert, the strings in
// src/boot/efi-string.cpp); the probe and the test kernel proper, which carry SHA-256, define the
// assertion. No file of this folder includes a header of either deliverable.
#pragma once

#include "efi.h"

// A broken invariant of a module here: reports the failed expression and where it failed, and
// never returns.
[[noreturn]] void fundamental_assert_failed(const char *expr, const char *file, unsigned line, const char *function);

// UCS-2 strings (the suffix test): the length in code units, null counting as empty; and the
// ordered comparison with 'A'-'Z' folded to 'a'-'z', results -1, 0, 1, null sorting first.
size_t str16_len(const CHAR16 *s);
int str16_compare_no_case(const CHAR16 *a, const CHAR16 *b);

// Fatal assertion whose text is the failed expression.
#define assert_fundamental(expr)                                                                   \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0))                                                          \
            fundamental_assert_failed(#expr, __FILE__, __LINE__, __func__);                        \
    } while (false)
