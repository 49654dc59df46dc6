// Reading and writing EFI variables.
#pragma once

#include "efi.h"
#include "wiping-pool-ptr.h"

// Attributes of every variable the stub writes: volatile, boot-service and runtime access.
#define EFI_VARIABLE_STUB_ATTRIBUTES (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// Reads a variable into a new pool block (ret_data, freed by the caller) of ret_size bytes.
// Both out-pointers are optional; a missing variable gives EFI_NOT_FOUND, a read that answers
// more bytes than the size query gave EFI_BAD_BUFFER_SIZE.
[[nodiscard]] EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data, size_t *ret_size);

// The same for a variable whose bytes are a secret (LoaderSystemToken): read into a wiping owner,
// which takes the block and its allocated size together (zeros follow the data when the read
// answers fewer bytes than the size query); every block on the way is wiped before it is freed,
// also when the read fails. A variable without data leaves *ret empty.
[[nodiscard]] EFI_STATUS efivar_get_secret(const EFI_GUID *vendor, const CHAR16 *name, wiping_pool_ptr<void> *ret);

// Writes UCS-2 text with its NUL; a null value deletes the variable.
[[nodiscard]] EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value);

// Writes the decimal text of value.
[[nodiscard]] EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value);

// The firmware's SecureBoot variable: on only when it exists and its first byte is non-zero.
bool secure_boot_is_enabled(void);
