// Walks fuzzer bytes as an SMBIOS structure table: lookups of every kind, every string of what is
// found, the OEM-string search and the field cache. Reads past the table are caught by ASan.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "smbios.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so that the sanitizer sees the table's end.
    std::vector<uint8_t> table(data, data + size);

    uint8_t ep[0x18] = {};
    memcpy(ep, "_SM3_", 5);
    ep[6] = 0x18;
    uint32_t size32 = (uint32_t)size;
    uint64_t addr = (uint64_t)(uintptr_t)table.data();
    memcpy(ep + 0x0c, &size32, 4);
    memcpy(ep + 0x10, &addr, 8);

    EFI_CONFIGURATION_TABLE entry = { EFI_SMBIOS3_TABLE_GUID, ep };
    EFI_SYSTEM_TABLE st = {};
    st.NumberOfTableEntries = 1;
    st.ConfigurationTable = &entry;
    ST = &st;

    for (unsigned type : { 0u, 1u, 2u, 3u, 11u, 17u, 127u, 255u }) {
        uint64_t left = 0;
        const smbios_header *h = smbios_find_structure((uint8_t)type, 0, &left);
        if (!h)
            continue;
        for (unsigned n = 0; n < 256; n++) {
            const char *s = smbios_get_string(h, (uint8_t)n, left);
            if (s)
                (void)strlen(s);
        }
    }

    const char *v = smbios_find_oem_string("io.kelvarn.stub.kernel-cmdline-extra");
    if (v)
        (void)strlen(v);

    smbios_chid_fields_loaded = 0;
    smbios_chid_fields_load();
    for (const char *f : { smbios_chid_fields.manufacturer, smbios_chid_fields.product_name,
                           smbios_chid_fields.sku, smbios_chid_fields.family,
                           smbios_chid_fields.baseboard_product, smbios_chid_fields.baseboard_manufacturer })
        if (f)
            (void)strlen(f);

    ST = nullptr;
    return 0;
}
