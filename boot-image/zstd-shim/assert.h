/* The decoder is built with DEBUGLEVEL=0, so its assertions compile to nothing. */
#ifndef TOVAN_ZSTD_SHIM_ASSERT_H
#define TOVAN_ZSTD_SHIM_ASSERT_H
#define assert(condition) ((void)0)
#endif
