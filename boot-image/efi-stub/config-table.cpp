// Configuration-table lookup through the firmware accessors (both table layouts).
#include "config-table.h"

#include "stub-firmware.h"

uint64_t find_config_table(const EFI_GUID &guid) {
    const uint64_t count = config_table_count();
    for (uint64_t i = 0; i < count; i++) {
        EFI_GUID vendor;
        void *table;
        config_table_entry(i, &vendor, &table);
        if (efi_guid_equal(&vendor, &guid))
            return (uint64_t)(uintptr_t)table;
    }
    return 0;
}
