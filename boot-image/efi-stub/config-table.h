// Configuration-table lookup of the EFI stub.
#pragma once

#include <stdint.h>

#include "efi.h"

// Address of the first configuration table with that vendor GUID, or 0 (also for a null entry).
uint64_t find_config_table(const EFI_GUID &guid);
