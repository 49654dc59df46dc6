// Who loaded the probe: its parent, the device path it was loaded from, its own size.
#include "probe.h"

// Bytes of a device path up to and including its end node (at most limit).
static size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t limit) {
    const uint8_t *p = (const uint8_t *)dp;
    size_t n = 0;
    while (n + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= limit) {
        size_t len = p[n + 2] | (size_t)p[n + 3] << 8;
        if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || n + len > limit)
            break;
        bool end = p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
        n += len;
        if (end)
            break;
    }
    return n;
}

void report_image(const ProbeContext *ctx) {
    const EFI_LOADED_IMAGE_PROTOCOL *li = ctx->loaded_image;
    if (!li)
        return;

    report_kv_u64("image.has_parent", li->ParentHandle != nullptr);
    report_kv_u64("image.size", li->ImageSize);
    if (li->FilePath)
        report_kv_hex("image.file_path", li->FilePath, device_path_size(li->FilePath, 512));
    else
        report_kv("image.file_path", "none");
}
