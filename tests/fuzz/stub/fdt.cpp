// Fuzzer bytes as a devicetree blob: the root compatible, matching against the blob's own first
// string, and an installation as the devicetree table followed by the restore.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "devicetree.h"
#include "fuzz-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fake::Firmware &fw = fuzz_firmware();

    // An exact-size, 4-byte aligned copy, so that the sanitizer sees the blob's end.
    uint8_t *blob = (uint8_t *)malloc(size ? size : 1);
    memcpy(blob, data, size);

    EFI_STATUS err = devicetree_match_by_compatible(blob, size, "acme,board");
    // The match checked the header's size against ours; only then may the blob be walked alone.
    if (err != EFI_INVALID_PARAMETER || (size >= FDT_HEADER_SIZE && __builtin_bswap32(*(uint32_t *)(blob + 4)) <= size)) {
        const char *c = devicetree_get_compatible(blob);
        if (c) {
            (void)strlen(c);
            if (devicetree_match_by_compatible(blob, size, c) != EFI_SUCCESS)
                abort();
        }
    }
    if (size > 1)
        (void)devicetree_match_by_compatible(blob + 1, size - 1, "");

    if (size > 0) {
        DtInstallRecord r = {};
        if (devicetree_install_from_memory(&r, blob, size) == EFI_SUCCESS &&
            memcmp((void *)(uintptr_t)r.address, blob, size) != 0)
            abort();
        devicetree_cleanup(&r);
        if (!fw.live_pages().empty())
            abort();
    }

    free(blob);
    return 0;
}
