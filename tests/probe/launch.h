// Helpers of the test launchers.
#pragma once

#include "efi.h"

// The device's path, a file-path node for path (ASCII, n bytes, '/' written as '\'), and the end
// node, in pool memory. Null with *ret_error "no-device-path" when the device has no path, or
// "no-memory".
EFI_DEVICE_PATH_PROTOCOL *file_device_path(EFI_BOOT_SERVICES *bs, EFI_HANDLE device, const char *path, size_t n,
                                           const char **ret_error);

// The launcher's start: a fresh line on the serial port, then its own loaded image (null when the
// firmware gives none).
EFI_LOADED_IMAGE_PROTOCOL *launch_begin(EFI_BOOT_SERVICES *bs, EFI_HANDLE image);

// Reads at most *size bytes of the file `path` on the device's volume into buf; *size gets the
// count read. Null, or what failed: "no-volume", "no-root", "no-config" (no such file) or
// "config-read".
const char *read_volume_file(EFI_BOOT_SERVICES *bs, EFI_HANDLE device, const CHAR16 *path, void *buf, UINTN *size);

// Loads the file `path` (as for file_device_path) of the device's volume through the firmware, so
// that Secure Boot checks apply, as a child of parent: *status gets the firmware's answer, *child
// the image. Null, or file_device_path's error (nothing loaded then).
const char *load_volume_image(EFI_BOOT_SERVICES *bs, EFI_HANDLE parent, EFI_HANDLE device, const char *path,
                              size_t n, EFI_HANDLE *child, EFI_STATUS *status);

// Powers the machine off.
[[noreturn]] void launch_power_off(EFI_RUNTIME_SERVICES *rt);
