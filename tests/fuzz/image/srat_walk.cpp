// The RSDP, root-table and SRAT walk, and the configuration-table lookup, over arbitrary bytes.
//
// Input: byte 0 picks the options (bit 0 acpi=rsdt, bit 1 an EFI page of 64- or 32-bit firmware,
// bit 2 which), bytes 1-2 the RSDP's offset; the rest is simulated physical memory at 1 MiB, where
// every address the tables name must lead (reads elsewhere fail).
// Properties: no read outside the simulated memory (AddressSanitizer and the map's bounds), at
// most 2047 immovable ranges, each of non-zero size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acpi.h"
#include "boot-params.h"
#include "boot-string.h"
#include "fuzz-support.h"

namespace {

constexpr uint64_t BASE = 0x100000;
const uint8_t *memory;
size_t memory_size;

const void *sim_map(uint64_t address, uint64_t size) {
    if (address < BASE || address - BASE > memory_size || size > memory_size - (address - BASE))
        return nullptr;
    return memory + (address - BASE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    const uint16_t rsdp_offset = (uint16_t)(data[1] | data[2] << 8);
    memory_size = size - 3;
    uint8_t *copy = (uint8_t *)malloc(memory_size ? memory_size : 1);
    memcpy(copy, data + 3, memory_size);
    memory = copy;
    phys_host_hooks.map = sim_map;

    static boot_param_page page;
    memset(&page, 0, sizeof page);
    static std::string cmdline;
    cmdline = (flags & 1) ? "acpi=rsdt" : "quiet";
    page.header.command_line_address = (uint32_t)(uintptr_t)cmdline.c_str();
    page.command_line_address_high = (uint32_t)((uint64_t)(uintptr_t)cmdline.c_str() >> 32);
    page.rsdp_address = BASE + rsdp_offset;
    recorded_boot_page = &page;

    const uint32_t count = srat_immovable_regions();
    CHECK(count <= IMMOVABLE_RANGES_MAX);
    CHECK(count == immovable_range_count);
    for (uint32_t i = 0; i < count; i++)
        CHECK(immovable_ranges[i].size != 0);

    if (flags & 2) {
        memcpy(page.firmware.signature, (flags & 4) ? "EL32" : "EL64", 4);
        page.firmware.system_table_low = (uint32_t)(BASE + rsdp_offset);
        page.header.extra_data = BASE + (flags >> 3) * 64;
        uint64_t tables = 0;
        uint32_t n = 0;
        if (firmware_info_config_tables(&page, &tables, &n) == 0) {
            if (n > 4096)
                n = 4096;
            const uint64_t found = firmware_table_lookup(&page, tables, n, ACPI_20_TABLE_GUID_BYTES);
            (void)found;
        }
    }

    recorded_boot_page = nullptr;
    phys_host_hooks.map = nullptr;
    free(copy);
    return 0;
}
