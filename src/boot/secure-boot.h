// Security override: lets the firmware's image loader accept images the stub vouches for.
#pragma once

#include "efi.h"

// true: accept this image without the firmware's own check. buffer/size are null/0 when the
// firmware authenticates by device path alone.
typedef bool (*security_validator_t)(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                     const void *buffer, size_t size);

// Replaces the file-authentication entries of the firmware's Security and Security2 protocols.
void security_override_install(security_validator_t validator, const void *validator_ctx);
// Puts back the entries saved by the last installation.
void security_override_uninstall(void);
