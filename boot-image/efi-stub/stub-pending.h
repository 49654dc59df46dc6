// Steps of the EFI path whose full behaviour comes later: the mixing of the placement seed,
// unaccepted memory, the paging-level switch and the confidential-guest checks. They have their
// final signatures; until then they do nothing.
#pragma once

#include <stdint.h>

#include "boot-params.h"
#include "efi.h"

struct boot_memory_map;

// Randomness.
uint64_t random_long_mix(const char *purpose);

// Unaccepted memory.
EFI_STATUS prepare_unaccepted_table(uint32_t descriptor_count, boot_memory_map *map);
void record_unaccepted_range(uint64_t start, uint64_t end);

// Paging levels.
EFI_STATUS efi_setup_5level_paging();
void switch_paging_levels();

// Confidential guests.
uint64_t sev_status_read();
uint64_t snp_missing_features_mask(uint64_t status);
void sev_setup(boot_param_page *page);
