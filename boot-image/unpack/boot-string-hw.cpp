// The standard memory routines the compiler and the zstd decoder call (image only; the host build
// uses its C library's).
#include "boot-string.h"

extern "C" {

__attribute__((no_builtin)) void *memcpy(void *dst, const void *src, size_t n) { return mem_copy(dst, src, n); }

__attribute__((no_builtin)) void *memmove(void *dst, const void *src, size_t n) { return mem_move(dst, src, n); }

__attribute__((no_builtin)) void *memset(void *dst, int c, size_t n) { return mem_fill(dst, c, n); }

__attribute__((no_builtin)) int memcmp(const void *a, const void *b, size_t n) { return mem_order(a, b, n); }

}
