// Build-time constants of the image, in its read-only data. The build writes them from the same
// numbers as the compressed payload and the boot header (they describe the kernel proper carried).
#pragma once

#include <stdint.h>

extern "C" {
// The compressed payload: one zstd frame, then the u32 size trailer.
extern const uint8_t compressed_kernel_payload[];
// Bytes of the payload including its trailer (= compressed_payload_length in the boot header).
extern const uint32_t payload_input_length;
// Bytes of the decompressed data: the kernel proper's ELF file and its relocation lists.
extern const uint32_t payload_output_length;
// The kernel proper's in-memory size from its first byte, zero-initialised data included.
extern const uint64_t kernel_memory_size;
// Length of its code from its first byte.
extern const uint64_t kernel_text_size;
// Offset and length of its initialisation code.
extern const uint64_t kernel_init_text_offset;
extern const uint64_t kernel_init_text_size;
// Offset of its zero-initialised data: no relocation site may lie beyond it.
extern const uint64_t kernel_relocation_limit;
}
