// Lays tovan out into its file: MZ and PE headers, the section table, boot_header with its
// computed fields, the setup sectors, .compat and the protected-mode part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf64.h"

namespace tovan {

// Where the pieces of the protected-mode part lie (distances from the protected-mode start),
// read from the symbols of its link.
struct protected_mode_layout_info {
    uint64_t entry32 = 0, entry64 = 0;
    uint64_t image_entry_64 = 0, image_entry_32 = 0;
    uint64_t handover_entry_32 = 0, handover_entry_64_jump = 0;
    uint64_t image_info = 0;
    uint64_t payload = 0;
    uint64_t data_start = 0;   // start of .data (4 KiB-aligned)
    uint64_t data_end = 0;     // end of the initialised data
    uint64_t image_end = 0;    // everything the image occupies in memory
    uint32_t payload_input_length = 0, payload_output_length = 0;
    uint64_t kernel_memory_size = 0;
};

std::optional<protected_mode_layout_info> protected_mode_layout(const elf_file &pm, std::string *error);

// Memory the boot-protocol path needs from the load address while it unpacks in place: the
// decompressed data plus a margin must end below the end of the compressed input in the copy
// that the entry code moves to the top of the region.
uint32_t boot_memory_size_for(uint64_t output_length, uint64_t kernel_memory_size, uint64_t image_end,
                              uint64_t payload_end);

std::optional<std::vector<uint8_t>> build_image(const elf_file &pm, const elf_file &setup, std::string *error);

}  // namespace tovan
