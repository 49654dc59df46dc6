// Randomness from the firmware: bytes from its RNG protocol, the seed table handed to the kernel
// proper, and the random placement of the kernel proper in free memory.
#pragma once

#include <stdint.h>

#include "efi.h"

// The configuration table: u32 size, then size seed bytes.
struct random_seed_table {
    uint32_t size;
    uint8_t bits[];
};
// A table found at entry is merged only up to this many seed bytes.
inline constexpr uint32_t SEED_TABLE_MERGE_MAX = 512;
inline constexpr uint32_t SEED_FRESH_BYTES = 32;
// The RandomSeed variable is taken only up to this many bytes: a seed is small, and a larger size
// is a firmware answer not to build on. A larger variable is left where it is, with a warning.
inline constexpr uint32_t SEED_VARIABLE_MAX = 512;

// length bytes from the RNG protocol's default algorithm.
[[nodiscard]] EFI_STATUS rng_get_bytes(uint64_t length, void *buffer);
// Installs a new RandomSeedTable of fresh RNG bytes, the RandomSeed variable (read once, then
// deleted) and the table found at entry; every failure leaves the installed table as it was.
[[nodiscard]] EFI_STATUS build_seed_table();
// Pages for `size` bytes at a slot chosen by `seed32` among the `alignment`-aligned places in
// conventional memory within [minimum, maximum] (more-reliable memory only, when there is any).
[[nodiscard]] EFI_STATUS random_placement_alloc(uint64_t size, uint64_t alignment, uint64_t *out, uint32_t seed32,
                                  EFI_MEMORY_TYPE memory_type, uint64_t minimum, uint64_t maximum);
