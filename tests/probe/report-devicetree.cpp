// The devicetree configuration table as a kernel image finds it: its size (the blob's own
// totalsize) and SHA-256.
#include "probe.h"

#include "sha256-fundamental.h"

void report_devicetree(const ProbeContext *ctx) {
    const uint8_t *dtb = nullptr;
    for (UINTN i = 0; i < ctx->st->NumberOfTableEntries; i++)
        if (efi_guid_equal(&ctx->st->ConfigurationTable[i].VendorGuid, &EFI_DEVICE_TREE_TABLE_GUID)) {
            dtb = (const uint8_t *)ctx->st->ConfigurationTable[i].VendorTable;
            break;
        }

    report_kv_u64("devicetree.present", dtb != nullptr);
    if (!dtb)
        return;

    uint32_t size = (uint32_t)dtb[4] << 24 | (uint32_t)dtb[5] << 16 | (uint32_t)dtb[6] << 8 | dtb[7];
    report_kv_hex("devicetree.magic", dtb, 4);
    report_kv_u64("devicetree.size", size);
    // A damaged header could claim gigabytes; the tests' blobs are small.
    if (size > 16 * 1024 * 1024)
        return;

    Sha256State s;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init_state(&s);
    sha256_process_bytes(dtb, size, &s);
    sha256_finish_digest(&s, digest);
    report_kv_hex("devicetree.sha256", digest, sizeof(digest));
}
