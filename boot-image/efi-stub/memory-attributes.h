// Making memory executable under the firmware: the memory attribute protocol, else the DXE
// services' memory-space attributes. The main flow looks both up; the kernel proper's code and the
// paging switch's trampoline page are made executable through unprotect_range.
#pragma once

#include <stdint.h>

#include "efi.h"

extern EFI_DXE_SERVICES *efi_dxe_services;                // null without a valid DXE services table
extern EFI_MEMORY_ATTRIBUTE_PROTOCOL *efi_memory_attribute;

// Makes [start, start + size) executable (and read-only where the memory attribute protocol exists).
[[nodiscard]] EFI_STATUS unprotect_range(uint64_t start, uint64_t size);
