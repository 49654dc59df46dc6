// The unpacking side's source of randomness: a hash of the image's version string and the
// boot-parameter page, mixed with RDRAND and the time-stamp counter (or the i8254 timer when the
// processor has neither). Used by random placement and by the EFI stub.
#pragma once

#include <stdint.h>

// `purpose` names the caller's use of the value; it is not looked at.
uint64_t random_long_mix(const char *purpose);

// The text hashed first: its first 160 bytes (20 whole words) are used.
extern const char random_version_string[165];

// The processor's instructions (random-hw.cpp in the image). rdrand_read is tried by
// random_long_mix only when CPUID reports RDRAND, rdtsc_read only when it reports a TSC.
bool rdrand_read(uint64_t *value);
uint64_t rdtsc_read();

#if KELVARN_HOST
// Host builds: rdrand_read and rdtsc_read call these (null: RDRAND fails, the TSC reads 0).
struct random_host_hook_table {
    bool (*rdrand)(uint64_t *value);
    uint64_t (*rdtsc)();
};
extern random_host_hook_table random_host_hooks;
#endif
