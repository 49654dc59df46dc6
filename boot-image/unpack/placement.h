// Random placement of the kernel proper on the boot-protocol path: a random 2 MiB-aligned physical
// address for the unpacking buffer among usable memory that avoids everything still needed, and a
// random virtual base in the kernel mapping area.
#pragma once

#include <stdint.h>

#include "acpi.h"

// On entry *output holds the aligned load address and *virt 16 MiB; both stay unchanged when
// random placement is off ("nokaslr", no command line, or an extra-data list cut short). *output
// also stays when no physical place is found. Sets bit 1 of the recorded page's boot_flags_byte when placement is on.
// `input` is the payload's start; `input_size` is not used; `needed` is the buffer size.
void choose_load_addresses(uint64_t input, uint64_t input_size, uint64_t *output, uint64_t needed,
                           uint64_t *virt);

// Set by the paging-mode code: 1 when the kernel proper runs with 5-level paging (the memory limit
// is then 2^52 instead of 2^46).
extern uint32_t placement_5level_paging;

// ---------------------------------------------------------------- the candidate tables
inline constexpr uint32_t AVOID_SLOTS = 8;
inline constexpr uint32_t AVOID_MEMMAP_FIRST = 4;
inline constexpr uint32_t MEMMAP_RESERVATIONS_MAX = 4;
inline constexpr uint32_t PLACEMENT_RUNS_MAX = 100;
inline constexpr uint64_t PLACEMENT_ALIGN = 0x200000;

struct placement_run {
    uint64_t start;
    uint64_t count;  // candidates start, start + 2 MiB, ...
};

struct placement_state {
    memory_range avoid[AVOID_SLOTS];
    placement_run runs[PLACEMENT_RUNS_MAX];
    uint32_t run_count;
    uint64_t total_count;
    uint64_t memory_limit;
    uint32_t memmap_count;
    bool memmap_too_many;
    bool gigantic_pages;           // hugepagesz=1G seen
    uint64_t gigantic_pages_free;  // 1 GiB pages to keep out of the candidates
};
extern placement_state placement;

void placement_run_add(memory_range region, uint64_t image_size);
void region_collect_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
// True once the run table is full.
bool region_split_immovable(memory_range region, uint64_t minimum, uint64_t image_size);

// The option scan of choose_load_addresses over a NUL-terminated copy of the command line
// (split in place): memmap, mem, hugepagesz and hugepages.
void placement_options_parse(char *text);
