#include "launch.h"

// Bytes of a device path before its end node.
static size_t device_path_prefix(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    const uint8_t *p = (const uint8_t *)dp;
    size_t n = 0;
    for (;;) {
        size_t len = p[n + 2] | (size_t)p[n + 3] << 8;
        if (p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return n;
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

void launch_power_off(EFI_RUNTIME_SERVICES *rt) {
    rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    for (;;)
        asm volatile("hlt");
}
