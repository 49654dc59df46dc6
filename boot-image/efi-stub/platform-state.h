// Platform state the EFI stub hands to the kernel proper: Secure Boot state, the memory-overwrite
// request, the firmware's variables and its SMBIOS records.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "platform-protocols.h"

// Runtime GetVariable / SetVariable.
[[nodiscard]] EFI_STATUS read_efi_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes, UINTN *size,
                             void *buffer);
[[nodiscard]] EFI_STATUS write_efi_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t attributes, UINTN size,
                              const void *data);

// 1 unknown, 2 disabled, 3 enabled (the page's secure_boot_byte values).
uint8_t secure_boot_state();
// Sets MemoryOverwriteRequestControl to 1 when the firmware has the variable.
void arm_memory_overwrite();

// The first SMBIOS record of that type, or null.
const SMBIOS_RECORD_HEADER *smbios_find_record(uint8_t type);
// The string a string-number byte of the record names (numbers 0 and 1 both give the first), or
// null when the record's string set ends first.
const char *smbios_record_string(const SMBIOS_RECORD_HEADER *record, const uint8_t *number);
