// The unpacking core: turns the compressed payload into a runnable kernel proper at a given place
// in memory (decompression, ELF segment layout in place, relocation for the chosen virtual base),
// and the bump heap from which the unpacking side takes its scratch memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Reports a failure with one NUL-terminated message. The boot-protocol path passes boot_fatal,
// which never returns; the EFI stub passes a function that prints a warning and returns.
typedef void (*unpack_error_fn)(const char *message);

// ---------------------------------------------------------------- the kernel proper's placement
// The physical address the kernel proper is linked for; p_paddr and e_entry are relative to it,
// and a virtual base equal to it means the kernel proper is not moved.
constexpr uint64_t KERNEL_PREFERRED_ADDRESS = 0x1000000;
// Segments of the kernel proper are aligned to 2 MiB, and so is the output buffer.
constexpr uint64_t KERNEL_SEGMENT_ALIGN = 0x200000;
// A relocation entry, sign-extended, plus this is the place's offset from the image's first byte
// (the kernel proper is linked at virtual 0xffffffff81000000).
constexpr int64_t RELOCATION_ENTRY_BIAS = 0x7f000000;

// Decompresses the image's payload into `output`, lays the kernel proper's loadable segments out
// there and, when `virt` differs from KERNEL_PREFERRED_ADDRESS, relocates it for that virtual
// base. `output` is 2 MiB aligned and holds the larger of payload_output_length and
// kernel_memory_size, rounded up to 2 MiB (the caller reserves it).
// Returns the entry's offset from `output`, or -1 after reporting a memory or decompression
// failure through `error`. A payload that is no ELF image, a program-header table that does not
// fit the heap, a loadable segment not aligned to 2 MiB or lying outside the buffer, a relocation
// outside the kernel and a decompressed length other than the expected one stop in boot_fatal.
[[nodiscard]] int64_t unpack_and_place_kernel(uint8_t *output, uint64_t virt, unpack_error_fn error);

// What unpack_and_place_kernel works on: the image passes its own payload and constants; host
// tests and benchmarks pass payloads of their own.
struct unpack_source {
    const uint8_t *payload;      // the zstd frame followed by the u32 size trailer
    uint32_t input_length;       // bytes of the payload, trailer included
    uint32_t output_length;      // bytes of the decompressed data (ELF file and relocation lists)
    uint64_t memory_size;        // the kernel proper's in-memory size
    uint64_t relocation_limit;   // highest allowed relocation offset
};
[[nodiscard]] int64_t unpack_and_place(const unpack_source &source, uint8_t *output, uint64_t virt, unpack_error_fn error);

// Passes the message for a zstd library error result to `error` and returns -1.
int report_zstd_error(size_t result, unpack_error_fn error);

// ---------------------------------------------------------------- the bump heap
constexpr uint32_t BOOT_HEAP_SIZE = 0x30000;

// Blocks are 8-byte aligned and never freed one by one: releasing counts the live blocks down and,
// at zero, the next block starts at the beginning again.
struct boot_heap_state {
    uintptr_t start;   // 0 until set up
    uintptr_t end;     // 0: no limit
    uintptr_t next;    // 0 before the first allocation
    int32_t live;      // blocks handed out and not yet released
};
extern boot_heap_state boot_heap;
// The heap's memory, in the image's zero-initialised data.
extern uint8_t boot_heap_area[BOOT_HEAP_SIZE];

// A block of `size` bytes, or null (for a negative size, or when the block would reach the end).
// A refused request still advances the next pointer: later requests fail too until every live
// block is released.
void *heap_alloc(int32_t size);
// Releases one block; the address is not looked at.
void heap_release(void *block);
