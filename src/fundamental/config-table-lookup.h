// Configuration-table lookup, shared by both deliverables: the first entry of the firmware's
// table list with the GUID wins, and a null table pointer in that entry counts as no table.
// read_entry(i, &guid, &table) reads entry i, so that each deliverable reads the list in its
// firmware's layout.
#pragma once

#include "efi.h"

template <typename EntryReader>
void *config_table_lookup(uint64_t n_entries, const EFI_GUID *guid, EntryReader read_entry) {
    for (uint64_t i = 0; i < n_entries; i++) {
        EFI_GUID vendor;
        void *table = nullptr;
        read_entry(i, &vendor, &table);
        if (efi_guid_equal(&vendor, guid))
            return table;
    }
    return nullptr;
}
