// Secure Boot state, the memory-overwrite request and SMBIOS records.
#include "platform-state.h"

#include "boot-params.h"
#include "stub-console.h"
#include "stub-firmware.h"

// Reads platform facts from firmware variables and the SMBIOS protocol. Secure Boot detection and
// the memory-overwrite request both go through the two thin variable wrappers, while the record
// lookup asks the protocol directly. Results are not cached, so a repeated call queries the
// firmware again. A record from smbios_find_record can go straight to smbios_record_string, which
// accepts its null result.
EFI_STATUS read_efi_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes, UINTN *size,
                             void *buffer) {
    return efi_get_variable(name, vendor, attributes, size, buffer);
}

EFI_STATUS write_efi_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t attributes, UINTN size,
                              const void *data) {
    return efi_set_variable(name, vendor, attributes, size, data);
}

uint8_t secure_boot_state() {
    uint8_t secure_boot = 0, value = 0;
    UINTN size = 1;
    EFI_STATUS status = read_efi_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }
    // GetVariable uses the size for both input and output, so it is set back to the one-byte
    // capacity before another read.
    size = 1;
    // Without SetupMode the byte stays 0: user mode.
    (void)read_efi_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &value);
    if (secure_boot == 0 || value == 1)
        return SECURE_BOOT_DISABLED;

    // A first-stage loader's volatile MokSBStateRT = 1: its user switched verification off.
    uint32_t attributes = 0;
    size = 1;
    if (read_efi_variable(u"MokSBStateRT", SHIM_LOCK_PROTOCOL_GUID, &attributes, &size, &value) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && value == 1)
        return SECURE_BOOT_DISABLED;

    stub_log_print(STUB_LEVEL_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

void arm_memory_overwrite() {
    static const CHAR16 name[] = u"MemoryOverwriteRequestControl";
    UINTN size = 0;
    // A zero size and null buffer only probe for existence: a variable that is present answers
    // EFI_BUFFER_TOO_SMALL, and any status except EFI_NOT_FOUND leads to the write.
    if (read_efi_variable(name, memory_overwrite_request_guid, nullptr, &size, nullptr) == EFI_NOT_FOUND)
        return;
    const uint8_t value = 1;
    // Best effort: a firmware that refuses leaves nothing to fall back on.
    (void)write_efi_variable(name, memory_overwrite_request_guid,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1,
                       &value);
}

const SMBIOS_RECORD_HEADER *smbios_find_record(uint8_t type) {
    SMBIOS_PROTOCOL *smbios = nullptr;
    if (efi_locate_protocol(EFI_SMBIOS_PROTOCOL_GUID, (void **)&smbios) != EFI_SUCCESS || !smbios)
        return nullptr;
    // This reserved handle makes the protocol start its search at the first record.
    uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
    SMBIOS_RECORD_HEADER *record = nullptr;
    if (smbios_get_next(smbios, &handle, &type, &record) != EFI_SUCCESS)
        return nullptr;
    return record;
}

const char *smbios_record_string(const SMBIOS_RECORD_HEADER *record, const uint8_t *number) {
    if (!record)
        return nullptr;
    const char *s = (const char *)record + record->Length;
    // Strings are NUL-terminated, and an empty one ends the set. With "A" and "B" stored, number 2
    // skips "A" and returns "B", while number 4 meets the empty string and returns null.
    for (uint32_t i = 1; *number > i; i++) {
        if (!*s)
            return nullptr;
        while (*s)
            s++;
        s++;
    }
    return s;
}
