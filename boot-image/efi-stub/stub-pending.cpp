// The later steps of the EFI path, doing nothing yet (see stub-pending.h).
#include "stub-pending.h"

EFI_STATUS prepare_unaccepted_table(uint32_t, boot_memory_map *) { return EFI_SUCCESS; }
void record_unaccepted_range(uint64_t, uint64_t) {}

uint64_t sev_status_read() { return 0; }
uint64_t snp_missing_features_mask(uint64_t status) {
    return (status & 4) ? status & UINT64_C(0xFFFFFFFFFF7DB478) : 0;
}
