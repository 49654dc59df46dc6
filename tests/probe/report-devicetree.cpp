// The devicetree configuration table as a kernel image finds it: its size (the blob's own
// totalsize) and SHA-256.
#include "probe.h"

void report_devicetree(const ProbeContext *ctx) {
    const uint8_t *dtb = (const uint8_t *)probe_find_table(ctx, &EFI_DEVICE_TREE_TABLE_GUID);

    report_kv_u64("devicetree.present", dtb != nullptr);
    if (!dtb)
        return;

    uint32_t size = (uint32_t)dtb[4] << 24 | (uint32_t)dtb[5] << 16 | (uint32_t)dtb[6] << 8 | dtb[7];
    report_kv_hex("devicetree.magic", dtb, 4);
    report_kv_u64("devicetree.size", size);
    // A damaged header could claim gigabytes; the tests' blobs are small.
    if (size > 16 * 1024 * 1024)
        return;

    report_kv_sha256("devicetree.sha256", dtb, size);
}
