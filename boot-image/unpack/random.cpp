// random_long_mix: the unpacking side's randomness.
#include "random.h"

#include "boot-params.h"
#include "boot-string.h"
#include "cpu-features.h"
#include "early-console.h"

// 164 characters and the NUL; the hash takes its first 20 words.
const char random_version_string[165] =
    "tovan kernel boot image, unpacking side: decompresses, lays out and relocates the kernel proper "
    "at random places; built freestanding with clang for x86-64 long mode";

namespace {

constexpr uint64_t MIX_MULTIPLIER = UINT64_C(0x5d6008cbf3848dd3);
constexpr uint32_t RDRAND_TRIES = 10;

// i8254 counter 0 through the read-back command.
constexpr uint16_t I8254_COMMAND_PORT = 0x43;
constexpr uint16_t I8254_COUNTER0_PORT = 0x40;
constexpr uint8_t I8254_READ_BACK_COUNTER0 = 0xc2;  // latch status and count of counter 0
constexpr uint8_t I8254_STATUS_NULL_COUNT = 0x40;
// A timer that keeps reporting a null count (or no timer at all: the bus reads 0xff) must not
// hang the boot; the last count read is used then.
constexpr uint32_t I8254_READ_TRIES = 1000;

uint64_t rotate_right(uint64_t v, uint32_t n) { return v >> n | v << (64 - n); }

uint64_t hash_words(uint64_t h, const uint8_t *p, uint32_t words) {
    for (uint32_t i = 0; i < words; i++) {
        uint64_t w;
        __builtin_memcpy(&w, p + 8 * i, 8);
        h = rotate_right(h, 7) ^ w;
    }
    return h;
}

uint64_t i8254_read() {
    uint8_t status, low, high;
    uint32_t tries = 0;
    do {
        port_write8(I8254_READ_BACK_COUNTER0, I8254_COMMAND_PORT);
        status = port_read8(I8254_COUNTER0_PORT);
        low = port_read8(I8254_COUNTER0_PORT);
        high = port_read8(I8254_COUNTER0_PORT);
    } while ((status & I8254_STATUS_NULL_COUNT) && ++tries < I8254_READ_TRIES);
    return (uint64_t)high << 8 | low;
}

}  // namespace

uint64_t random_long_mix(const char *) {
    uint64_t h = hash_words(0, (const uint8_t *)random_version_string, 20);
    if (recorded_boot_page)
        h = hash_words(h, (const uint8_t *)recorded_boot_page, sizeof(boot_param_page) / 8);

    bool have_random = false;
    if (cpu_has_feature(CPU_FEATURE_RDRAND)) {
        for (uint32_t i = 0; i < RDRAND_TRIES; i++) {
            uint64_t v;
            if (rdrand_read(&v)) {
                h ^= v;
                have_random = true;
                break;
            }
        }
    }
    if (cpu_has_feature(CPU_FEATURE_TSC))
        h ^= rdtsc_read();
    else if (!have_random)
        h ^= i8254_read();

    const unsigned __int128 product = (unsigned __int128)h * MIX_MULTIPLIER;
    return (uint64_t)product + (uint64_t)(product >> 64);
}

#if KELVARN_HOST
random_host_hook_table random_host_hooks;

bool rdrand_read(uint64_t *value) { return random_host_hooks.rdrand ? random_host_hooks.rdrand(value) : false; }
uint64_t rdtsc_read() { return random_host_hooks.rdtsc ? random_host_hooks.rdtsc() : 0; }
#endif
