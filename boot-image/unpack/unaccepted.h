// Unaccepted memory: the configuration table whose bitmap marks the memory a confidential guest
// has not accepted yet, the bitmap helpers, acceptance on the platform found, the boot-protocol
// path's acceptance of the kernel proper's destination, and (unaccepted-efi.cpp) the EFI stub's
// table and the ranges it records in it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cc-guest.h"

struct __attribute__((packed)) unaccepted_memory_table {
    uint32_t version;
    uint32_t unit_size;
    uint64_t base;
    uint64_t bitmap_size; // bytes
    uint8_t bitmap[];
};
static_assert(sizeof(unaccepted_memory_table) == 0x18);

inline constexpr uint32_t UNACCEPTED_TABLE_VERSION = 1;
inline constexpr uint32_t UNACCEPTED_UNIT_CREATED = 0x200000;
inline constexpr uint64_t UNACCEPTED_UNIT_MIN = 4096;
// Bit indices and counts are 32-bit: every bitmap holds fewer than 2^32 bits (a range of 2^32 units
// would wrap its count to 0).
inline constexpr uint64_t UNACCEPTED_BITMAP_BYTES_LIMIT = UINT64_C(1) << 29;
// d5d1de3c-105c-44f9-9ea9-bcef98120031 in memory byte order.
extern const uint8_t unaccepted_table_guid_bytes[16];

// The table in use: null, the firmware's, or the one the EFI stub created.
extern unaccepted_memory_table *unaccepted_table;

// A table this code can work with: a unit that is a power of two of at least 4 KiB, a base that
// is a multiple of it, fewer than 2^32 bits, and a coverage (base + bitmap size x 8 x unit) that
// fits 64 bits.
bool unaccepted_table_valid(const unaccepted_memory_table *table);
// Bytes of memory the bitmap describes (valid tables only).
uint64_t unaccepted_table_coverage(const unaccepted_memory_table *table);

// Bit i is bit i mod 8 of byte i / 8. The helpers touch no byte that holds none of the bits named.
void bitmap_set_range(uint8_t *bitmap, uint32_t start, uint32_t count);
void bitmap_clear_range(uint8_t *bitmap, uint32_t start, uint32_t count);
uint64_t bitmap_next_set(const uint8_t *bitmap, uint64_t size, uint64_t from);
uint64_t bitmap_next_clear(const uint8_t *bitmap, uint64_t size, uint64_t from);

// Accepts [start, end) on the platform found (TDX, else SEV-SNP), or halts.
void memory_accept_dispatch(uint64_t start, uint64_t end);
// Detection state of memory_accept_dispatch (tests reset it).
extern uint8_t accept_platform_detected, accept_platform_tdx;
