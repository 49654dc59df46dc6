/*
 * Builds device paths, reads files and loads images through UEFI boot services for the launchers.
 * Loading an image first builds a full path from the device's own path plus a file node, hands it
 * to the firmware, then frees it. Failures in these steps come back as short static strings, so
 * the caller decides how to report them and whether to stop. Nothing is kept between calls; the
 * service tables are passed in each time.
 */
#include "launch.h"

#include "serial.h"

// Bytes of a device path before its end node.
static size_t device_path_prefix(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    const uint8_t *p = (const uint8_t *)dp;
    size_t n = 0;
    for (;;) {
        // The node length is little-endian in bytes 2 and 3, read bytewise because nodes need not
        // be aligned.
        size_t len = p[n + 2] | (size_t)p[n + 3] << 8;
        if (p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return n;
        // A length below the 4-byte node header is malformed, and zero would keep the loop on the
        // same node forever.
        if (len < 4)
            return n;
        n += len;
    }
}

EFI_DEVICE_PATH_PROTOCOL *file_device_path(EFI_BOOT_SERVICES *bs, EFI_HANDLE device, const char *path, size_t n,
                                           const char **ret_error) {
    EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    if (bs->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&dp) != EFI_SUCCESS) {
        *ret_error = "no-device-path";
        return nullptr;
    }
    size_t prefix = device_path_prefix(dp);
    // Header plus the UCS-2 name with its NUL: a 6-byte path gives 4 + 7 * 2 = 18.
    size_t node = 4 + (n + 1) * 2;
    uint8_t *out = nullptr;
    if (bs->AllocatePool(EfiLoaderData, prefix + node + 4, (void **)&out) != EFI_SUCCESS) {
        *ret_error = "no-memory";
        return nullptr;
    }
    for (size_t i = 0; i < prefix; i++)
        out[i] = ((const uint8_t *)dp)[i];
    uint8_t *f = out + prefix;
    f[0] = MEDIA_DEVICE_PATH;
    f[1] = MEDIA_FILEPATH_DP;
    f[2] = (uint8_t)node;
    f[3] = (uint8_t)(node >> 8);
    // Runs to n inclusive, so the last pass writes the NUL that path itself need not have.
    for (size_t i = 0; i <= n; i++) {
        CHAR16 c = i < n ? (CHAR16)(path[i] == '/' ? '\\' : path[i]) : 0;
        f[4 + 2 * i] = (uint8_t)c;
        f[5 + 2 * i] = (uint8_t)(c >> 8);
    }
    uint8_t *e = f + node;
    e[0] = END_DEVICE_PATH_TYPE;
    e[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    e[2] = 4;
    e[3] = 0;
    return (EFI_DEVICE_PATH_PROTOCOL *)out;
}

EFI_LOADED_IMAGE_PROTOCOL *launch_begin(EFI_BOOT_SERVICES *bs, EFI_HANDLE image) {
    serial_puts("\n");
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    if (bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li) != EFI_SUCCESS)
        return nullptr;
    return li;
}

const char *read_volume_file(EFI_BOOT_SERVICES *bs, EFI_HANDLE device, const CHAR16 *path, void *buf, UINTN *size) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    if (bs->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs) != EFI_SUCCESS)
        return "no-volume";
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (fs->OpenVolume(fs, &root) != EFI_SUCCESS)
        return "no-root";
    const char *error = nullptr;
    if (root->Open(root, &file, path, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
        error = "no-config";
    } else {
        if (file->Read(file, size, buf) != EFI_SUCCESS)
            error = "config-read";
        file->Close(file);
    }
    root->Close(root);
    return error;
}

const char *load_volume_image(EFI_BOOT_SERVICES *bs, EFI_HANDLE parent, EFI_HANDLE device, const char *path,
                              size_t n, EFI_HANDLE *child, EFI_STATUS *status) {
    const char *error = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *dp = file_device_path(bs, device, path, n, &error);
    if (!dp)
        return error;
    *status = bs->LoadImage(false, parent, dp, nullptr, 0, child);
    // Freed whether or not the load succeeded; null only means the path was built, so callers must
    // also check *status.
    bs->FreePool(dp);
    return nullptr;
}

void launch_power_off(EFI_RUNTIME_SERVICES *rt) {
    rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    for (;;)
        asm volatile("hlt");
}
