// Overwriting secrets with zeros in a way the optimiser cannot drop.
#pragma once

#include <stddef.h>

static inline void wipe_bytes(void *pointer, size_t size) {
    if (!pointer || size == 0)
        return;
    __builtin_memset(pointer, 0, size);
    // The bytes count as read, so the stores above are not dead.
    __asm__ __volatile__("" : : "r"(pointer) : "memory");
}
