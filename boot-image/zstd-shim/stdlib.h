/* Allocation for the zstd decoder in tovan: there is no heap. The image always hands the decoder a
 * context in memory of its own (a static context), with which the library never allocates; should
 * it try anyway, the allocation fails and the library reports a memory error. */
#ifndef TOVAN_ZSTD_SHIM_STDLIB_H
#define TOVAN_ZSTD_SHIM_STDLIB_H
#include <stddef.h>
static inline void *malloc(size_t size) { (void)size; return NULL; }
static inline void *calloc(size_t count, size_t size) { (void)count; (void)size; return NULL; }
static inline void free(void *p) { (void)p; }
#endif
