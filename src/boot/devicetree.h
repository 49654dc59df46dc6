// Devicetree selection and installation as a configuration table.
#pragma once

#include "efi.h"

// The pages of one devicetree copy the stub allocated.
struct dt_page_range {
    EFI_PHYSICAL_ADDRESS address;
    uint64_t page_count;
};

// What the stub's devicetree installations through one record hold: the copy of the last one, the
// copies of the earlier ones (replaced since, or never installed) and the table the firmware had
// before the first. Zero-initialised by its owner; devicetree_cleanup ends it.
struct DtInstallRecord {
    EFI_PHYSICAL_ADDRESS address; // pages of the last installation's copy; 0 when nothing was allocated
    uint64_t page_count;
    void *previous_table;         // the devicetree table in place before the first installation, or null
    dt_page_range *earlier;       // pool array of the earlier installations' copies, or null
    size_t n_earlier;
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
// configuration table, through state. A failure after the copy was allocated leaves it recorded
// (the restore frees it); the table in place stays as it was.
[[nodiscard]]
EFI_STATUS devicetree_install_from_memory(DtInstallRecord *state, const void *dtb_buffer, size_t dtb_length);

// Puts back the table the firmware had before the record's first installation (a null one removes
// the entry), while the table in place is one of the record's copies, and frees every copy. When
// putting it back fails, the copy that is still the table stays allocated (and recorded). Nothing
// when nothing was allocated.
void devicetree_cleanup(DtInstallRecord *state);
