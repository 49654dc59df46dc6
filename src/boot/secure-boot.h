// Security override: lets the firmware's image loader accept images the stub vouches for, and the
// validator that asks a first-stage loader's shim lock protocol.
#pragma once

#include "efi.h"

// true: accept this image without the firmware's own check. buffer/size are null/0 when the
// firmware authenticates by device path alone.
typedef bool (*security_validator_t)(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                     const void *buffer, size_t size);

// What one installation replaced, and whom the hooks ask first.
struct security_override_record {
    EFI_SECURITY_ARCH_PROTOCOL *security;
    EFI_SECURITY2_ARCH_PROTOCOL *security2;
    EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
    EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
    security_validator_t validator;
    const void *validator_ctx;
};

extern security_override_record security_override;

// Replaces the file-authentication entries of the firmware's Security and Security2 protocols
// with hooks that ask validator first and fall back to the firmware's own entries. Brackets one
// LoadImage call; an installation still in force is removed first, so the firmware's entries
// are never lost behind our own hooks.
void security_override_install(security_validator_t validator, const void *validator_ctx);
// Puts back the entries saved by the installation in force; does nothing when none is.
void security_override_uninstall(void);

// The replacements, called by the firmware inside LoadImage.
[[nodiscard]]
EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t AuthenticationStatus,
                                const EFI_DEVICE_PATH_PROTOCOL *File);
[[nodiscard]]
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Asks the shim lock protocol to verify the image (read from device_path when buffer is null).
// Every failure, and an image too large for the protocol's 32-bit size, gives false.
bool shim_lock_validate(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *buffer,
                        size_t size);
