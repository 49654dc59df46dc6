// Configuration-table lookup, shared by both deliverables: the first entry of the firmware's
// table list with the GUID wins, and a null table pointer in that entry counts as no table.
#pragma once

#include "efi.h"

static inline void *config_table_lookup(const EFI_CONFIGURATION_TABLE *entries, uint64_t n_entries,
                                        const EFI_GUID *guid) {
    for (uint64_t i = 0; i < n_entries; i++)
        if (efi_guid_equal(&entries[i].VendorGuid, guid))
            return entries[i].VendorTable;
    return nullptr;
}
