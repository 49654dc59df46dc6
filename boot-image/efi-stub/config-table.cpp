// Configuration-table lookup through the firmware accessors (both table layouts).
#include "config-table.h"

#include "config-table-lookup.h"

#include "stub-firmware.h"

uint64_t find_config_table(const EFI_GUID &guid) {
    return (uint64_t)(uintptr_t)config_table_lookup(config_table_count(), &guid, config_table_entry);
}
