// The random-seed table as the kernel image finds it: present or not, its size and its seed.
#include "probe.h"

// Seeds longer than this are reported by size only.
#define SEED_REPORT_MAX 256u

void report_seed(const ProbeContext *ctx) {
    const uint8_t *table = (const uint8_t *)probe_find_table(ctx, &RANDOM_SEED_TABLE_GUID);

    report_kv("seed.table.present", table ? "1" : "0");
    if (!table)
        return;

    uint32_t size = (uint32_t)table[0] | (uint32_t)table[1] << 8 | (uint32_t)table[2] << 16 | (uint32_t)table[3] << 24;
    report_kv_u64("seed.table.size", size);
    if (size <= SEED_REPORT_MAX)
        report_kv_hex("seed.table.seed", table + 4, size);
}
