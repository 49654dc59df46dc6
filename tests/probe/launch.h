// Helpers of the test launchers (launcher.cpp, shim-launcher.cpp).
#pragma once

#include "efi.h"

// The device's path, a file-path node for path (ASCII, n bytes, '/' written as '\'), and the end
// node, in pool memory. Null with *ret_error "no-device-path" when the device has no path, or
// "no-memory".
EFI_DEVICE_PATH_PROTOCOL *file_device_path(EFI_BOOT_SERVICES *bs, EFI_HANDLE device, const char *path, size_t n,
                                           const char **ret_error);

// Powers the machine off.
[[noreturn]] void launch_power_off(EFI_RUNTIME_SERVICES *rt);
