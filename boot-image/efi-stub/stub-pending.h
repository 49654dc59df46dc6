// Steps of the EFI path whose full behaviour comes later: unaccepted memory and the
// confidential-guest checks. They have their final signatures; until then they do nothing.
#pragma once

#include <stdint.h>

#include "boot-params.h"
#include "cc-guest.h"
#include "efi.h"
#include "paging-levels.h"
#include "random.h"

struct boot_memory_map;

// Unaccepted memory.
EFI_STATUS prepare_unaccepted_table(uint32_t descriptor_count, boot_memory_map *map);
void record_unaccepted_range(uint64_t start, uint64_t end);

// Confidential guests.
uint64_t sev_status_read();
uint64_t snp_missing_features_mask(uint64_t status);
