// Devicetree selection and installation as a configuration table.
#pragma once

#include "efi.h"

// The copy the stub installed last and the table that installation replaced.
struct DtInstallRecord {
    EFI_PHYSICAL_ADDRESS address;
    uint64_t page_count;
    void *previous_table;
};

// Installs a copy of the blob as the devicetree configuration table, through state.
EFI_STATUS devicetree_install_from_memory(DtInstallRecord *state, const void *dtb_buffer, size_t dtb_length);
