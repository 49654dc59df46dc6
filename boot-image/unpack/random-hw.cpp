// RDRAND and RDTSC (image only).
#include "random.h"

bool rdrand_read(uint64_t *value) {
    uint64_t v;
    bool ok;
    // Carry clear means no random number was delivered, though *value is still written.
    asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
    *value = v;
    return ok;
}

uint64_t rdtsc_read() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    // Widened before the shift: high 1, low 5 gives 0x100000005.
    return (uint64_t)high << 32 | low;
}
