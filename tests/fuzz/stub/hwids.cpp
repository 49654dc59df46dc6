// Fuzzer bytes as a `.hwids` section: matching against a fixed machine and the bounded compatible
// string of every counted record; and as an SMBIOS field to normalise.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "chid.h"
#include "efi-string.h"
#include "fuzz-firmware.h"
#include "smbios.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fake::Firmware &fw = fuzz_firmware();
    // No SMBIOS table: the IDs are those of a machine without one (a seed carries a match).
    smbios_chid_fields_loaded = 0;

    std::vector<uint8_t> table(data, data + size);
    table.reserve(1); // a valid address also for an empty section
    const hwids_entry *e = nullptr;
    EFI_STATUS err = chid_match(table.data(), table.size(), &e);
    if (err == EFI_SUCCESS) {
        const uint8_t *p = (const uint8_t *)e;
        if (p < table.data() || p + sizeof(hwids_entry) > table.data() + table.size())
            abort();
        const char *c = hwids_entry_compatible(table.data(), table.size(), e);
        if (c)
            (void)strlen(c);
    } else if (err != EFI_NOT_FOUND && err != EFI_UNSUPPORTED)
        abort();

    for (size_t k = 0; (k + 1) * sizeof(hwids_entry) <= size; k++) {
        const char *c = hwids_entry_compatible(table.data(), table.size(),
                                               (const hwids_entry *)(table.data() + k * sizeof(hwids_entry)));
        if (c)
            (void)strlen(c);
    }

    std::vector<char> text(data, data + size);
    text.push_back(0);
    pool_free(chid_field_normalize(text.data()));

    if (!fw.live_pool().empty())
        abort();
    return 0;
}
