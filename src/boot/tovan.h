// Starting the kernel boot image carried in the `.tovan` section through the firmware's loader.
#pragma once

#include "efi.h"
#include "util.h"

// A vendor media node carrying one GUID, then the end node: 24 bytes.
struct __attribute__((packed)) vendor_media_device_path {
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_GUID guid;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(vendor_media_device_path) == 24);

// The device path that the kernel boot image asks LoadFile2 for its initrd.
extern const vendor_media_device_path initrd_media_path;

// The device path under which the kernel image is loaded from memory.
inline constexpr EFI_GUID kernel_image_media_guid =
    EFI_GUID_INIT(0x55c5d1f8, 0x04cd, 0x46b5, 0x8a, 0x20, 0xe5, 0x6c, 0xbb, 0x30, 0x52, 0xd0);

// The LoadFile2 interface that serves the initrd; the installed interface pointer is the record.
struct InitrdProvider {
    EFI_LOAD_FILE2_PROTOCOL load_file;
    uint64_t address;
    uint64_t length;
};
static_assert(sizeof(InitrdProvider) == 24);

// What validate_payload accepts: exactly the kernel bytes under this call's device path.
struct ValidatorContext {
    const void *address;
    size_t size;
    const EFI_DEVICE_PATH_PROTOCOL *device_path;
};

// Starts the kernel image (kernel: required and set) with the command line (may be null; not
// copied) and the initrd (always given, empty for none). Returns only when the image failed to
// start or returned.
[[nodiscard]]
EFI_STATUS tovan_exec(EFI_HANDLE parent, const CHAR16 *cmdline, const struct iovec *kernel,
                      const struct iovec *initrd);

[[nodiscard]]
EFI_STATUS EFIAPI initrd_load_file2(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);

bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *buffer,
                      size_t size);
