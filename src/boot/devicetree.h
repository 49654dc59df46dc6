// Devicetree selection and installation as a configuration table.
#pragma once

#include "efi.h"

// The copy the stub installed last and the table that installation replaced.
struct DtInstallRecord {
    EFI_PHYSICAL_ADDRESS address; // pages of the installed copy; 0 when nothing was allocated
    uint64_t page_count;
    void *previous_table;         // the devicetree table in place before the last installation, or null
};

#define FDT_MAGIC UINT32_C(0xd00dfeed)
#define FDT_HEADER_SIZE 40
#define FDT_BEGIN_NODE UINT32_C(1)
#define FDT_PROP UINT32_C(3)
#define FDT_NOP UINT32_C(4)

// The flags handed to the firmware's devicetree fixup protocol.
#define DEVICETREE_FIXUP_FLAGS (EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY)

// The first devicetree configuration table's pointer, or null.
void *devicetree_firmware_table(void);

// ceil(size / 4096) pages of EfiACPIReclaimMemory into state; on failure state is unchanged.
[[nodiscard]] EFI_STATUS devicetree_allocate(DtInstallRecord *state, size_t size);

// The root node's "compatible" value (its first string is what callers compare), pointing into
// the blob, or null when the blob is misaligned or malformed. The blob's own totalsize bounds
// every read; callers that hold outside bytes check it against their size first.
const char *devicetree_get_compatible(const void *dtb);

// EFI_SUCCESS when the blob's root compatible equals compat, EFI_NOT_FOUND when it differs,
// EFI_INVALID_PARAMETER when the blob (dtb_size bytes) is malformed.
[[nodiscard]] EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat);

// Installs a copy of the blob (after the firmware's fixups, if it offers them) as the devicetree
// configuration table, through state.
[[nodiscard]]
EFI_STATUS devicetree_install_from_memory(DtInstallRecord *state, const void *dtb_buffer, size_t dtb_length);

// Puts back the table that the record's last installation replaced (a null one removes the entry)
// and frees that installation's pages only when this worked. Nothing when nothing was allocated.
void devicetree_cleanup(DtInstallRecord *state);
