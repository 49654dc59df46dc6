// The EFI stub's part of unaccepted memory (the table and its bitmap: unpack/unaccepted.h): the
// table created or taken from the firmware before the exit, and filled from the final memory map
// after it.
#pragma once

#include <stdint.h>

#include "efi.h"

struct boot_memory_map;

// Takes the firmware's unaccepted-memory table (version 1 only) or, when the map has unaccepted
// memory, creates one covering it; prints its own error.
[[nodiscard]] EFI_STATUS prepare_unaccepted_table(uint32_t descriptor_count, const boot_memory_map *map);
// One unaccepted range of the final map: whole units inside the table's bitmap are marked for the
// kernel proper, everything else is accepted now.
void record_unaccepted_range(uint64_t start, uint64_t end);
