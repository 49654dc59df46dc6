// From the kernel proper's ELF file to tovan's compressed payload: the relocation lists, the
// image constants taken from the ELF, and one zstd frame with its size trailer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf64.h"

namespace tovan {

enum : uint32_t {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_PLT32 = 4,
    R_X86_64_32 = 10,
    R_X86_64_32S = 11,
    R_X86_64_PC64 = 24,
};

struct relocation_list_set {
    std::vector<uint32_t> list64;  // low 32 bits of the link-time virtual address of each 64-bit field
    std::vector<uint32_t> list32;  // the same for 32-bit fields
};

struct kernel_constant_values {
    uint64_t memory_size = 0;       // _end - _text: in-memory size including zero-initialised data
    uint64_t text_size = 0;         // _etext - _text
    uint64_t init_text_offset = 0;  // _sinittext - _text
    uint64_t init_text_size = 0;    // _einittext - _sinittext
    uint64_t relocation_limit = 0;  // __bss_start - _text: no relocation site lies beyond it
};

// Checks that the ELF is a kernel proper this image can carry: an x86-64 executable linked with
// its first byte at virtual 0xffffffff81000000 / physical 16 MiB, 2 MiB-aligned loadable segments
// whose virtual and physical addresses differ by the same amount, and the layout symbols _text,
// _etext, _sinittext, _einittext, __bss_start and _end.
std::optional<kernel_constant_values> kernel_constants(const elf_file &elf, std::string *error);

// The places to patch when the kernel proper moves, from the relocations that the link kept
// (--emit-relocs). Absolute 64-bit references go into list64, absolute 32-bit ones into list32;
// PC-relative references between places of the kernel need nothing; every other kind, a
// PC-relative reference to an absolute symbol and a place outside the kernel's loaded bytes are
// refused with an error.
std::optional<relocation_list_set> relocation_lists(const elf_file &elf, const kernel_constant_values &k, std::string *error);

// The unpacking side lays the kernel proper out in place: in the buffer that holds the decompressed
// data (the ELF file `elf`, then `tail_size` bytes of relocation lists) it moves each loadable
// segment from its file bytes to p_paddr - 16 MiB, in program-header order, and reads the lists
// afterwards where they were written. False, with the reason in *error, when a segment would be
// moved over the lists, or over the file bytes of a later segment not yet moved.
bool check_in_place_layout(const elf_file &elf, uint64_t tail_size, std::string *error);

// u32 0, the 64-bit entries, u32 0, the 32-bit entries (read by the unpacking side from the end).
std::vector<uint8_t> relocation_tail(const relocation_list_set &lists);

// Compresses the decompressed data (ELF file + relocation tail) into one zstd frame with a content
// checksum, no content-size field and a 128 MiB window, and appends the u32 size trailer. The frame
// is checked: header bytes, frame size and a round trip.
std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t> &data, int level, std::string *error);

// Checks a payload (frame + trailer): the frame header the image needs, the frame size (= length
// - 4) and that the frame decompresses to exactly `trailer` bytes. The decompressed bytes are
// returned in *out when it is not null.
bool verify_payload(const std::vector<uint8_t> &payload, std::vector<uint8_t> *out, std::string *error);

// The assembly source that carries the payload and the image constants into the link.
std::string payload_assembly(const std::string &payload_path, uint32_t input_length, uint32_t output_length,
                             const kernel_constant_values &k);

}  // namespace tovan
