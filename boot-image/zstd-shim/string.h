/* The string functions the zstd decoder uses, for tovan's freestanding build. They are the image's
 * own memory helpers (defined with the unpacking side's byte helpers). */
#ifndef TOVAN_ZSTD_SHIM_STRING_H
#define TOVAN_ZSTD_SHIM_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
#ifdef __cplusplus
}
#endif
#endif
