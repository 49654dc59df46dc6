// Firmware information, the ACPI root pointer and the SRAT's immovable memory.
#include "acpi.h"

#include "boot-params.h"
#include "boot-string.h"
#include "early-console.h"
#include "precopy.h"

// In-memory byte order: the first three fields little-endian.
const uint8_t ACPI_20_TABLE_GUID_BYTES[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                              0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
// Looked up after the ACPI 2.0 GUID, and only when that one yields no address.
const uint8_t ACPI_10_TABLE_GUID_BYTES[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                              0x9a, 0x16, 0x00, 0x90, 0x27, 0x3c, 0xc1, 0x4d};

memory_range immovable_ranges[IMMOVABLE_RANGES_MAX];
uint32_t immovable_range_count;
// Set before the copy too (the early exception table's set-up), and kept by it.
PRECOPY_STATE uint64_t phys_reach_end = 0;
bool extra_data_high_nodes;
PRECOPY_SCRATCH extra_data_map_test extra_data_loader_mapped;
PRECOPY_STATE uint32_t extra_data_walk_limit = EXTRA_DATA_NODES_MAX;

namespace {

// System table fields.
constexpr uint64_t SYSTAB64_TABLE_COUNT = 0x68;
constexpr uint64_t SYSTAB64_TABLES = 0x70;
constexpr uint64_t SYSTAB32_TABLE_COUNT = 0x40;
constexpr uint64_t SYSTAB32_TABLES = 0x44;
// An entry is a 16-byte GUID followed by the table's address: 16 + 8 bytes for 64-bit firmware, 16
// + 4 for 32-bit.
constexpr uint64_t CONFIG_ENTRY64_SIZE = 24;
constexpr uint64_t CONFIG_ENTRY32_SIZE = 20;

// ACPI layouts.
constexpr uint8_t RSDP_SIGNATURE[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
// The two lengths are also the spans of the two checksums: the first covers 20 bytes, the extended
// one all 36.
constexpr uint64_t RSDP_V1_LENGTH = 20;
constexpr uint64_t RSDP_V2_LENGTH = 36;
constexpr uint64_t RSDP_REVISION = 15;
constexpr uint64_t RSDP_RSDT = 0x10;
constexpr uint64_t RSDP_XSDT = 0x18;
// The root table's entries start directly behind this common header.
constexpr uint64_t TABLE_HEADER_LENGTH = 36;
constexpr uint64_t TABLE_LENGTH = 4;
constexpr uint64_t SRAT_FIRST_SUBTABLE = 48;
constexpr uint8_t SRAT_MEMORY_AFFINITY = 1;
constexpr uint64_t MEMORY_AFFINITY_BASE = 8;
constexpr uint64_t MEMORY_AFFINITY_LENGTH = 0x10;
constexpr uint64_t MEMORY_AFFINITY_FLAGS = 0x1c;
constexpr uint64_t MEMORY_AFFINITY_END = 0x20;
constexpr uint32_t MEMORY_AFFINITY_HOT_PLUGGABLE = 1u << 1;

// BIOS areas.
constexpr uint64_t EBDA_SEGMENT_POINTER = 0x40e;
// A segment word of 0x40 or less gives an address not above this bound and counts as no EBDA.
constexpr uint64_t EBDA_LOWEST = 0x400;
constexpr uint64_t EBDA_SCAN_LENGTH = 1024;
constexpr uint64_t BIOS_ROM_START = 0xe0000;
constexpr uint64_t BIOS_ROM_END = 0x100000;

// Copies a T out of physical memory; when the range cannot be mapped it returns false and leaves
// *out as it was.
template <typename T> bool phys_read(uint64_t address, T *out) {
    const void *p = phys_map(address, sizeof(T));
    if (!p)
        return false;
    __builtin_memcpy(out, p, sizeof(T));
    return true;
}

template <typename T> T load(const uint8_t *p) { return load_unaligned<T>(p); }

// The sum wraps modulo 256. An ACPI structure carries a checksum byte chosen so that the total
// over its length is 0.
uint8_t byte_sum(const uint8_t *p, uint64_t n) {
    uint8_t sum = 0;
    for (uint64_t i = 0; i < n; i++)
        sum = (uint8_t)(sum + p[i]);
    return sum;
}

bool rsdp_valid_at(uint64_t address) {
    const uint8_t *p = (const uint8_t *)phys_map(address, RSDP_V1_LENGTH);
    if (!p || mem_compare(p, RSDP_SIGNATURE, sizeof RSDP_SIGNATURE) != 0 || byte_sum(p, RSDP_V1_LENGTH) != 0)
        return false;
    // From revision 2 on the structure is longer, so it is mapped again at its full 36 bytes
    // before the second checksum reads past the first 20.
    if (p[RSDP_REVISION] > 1) {
        p = (const uint8_t *)phys_map(address, RSDP_V2_LENGTH);
        if (!p || byte_sum(p, RSDP_V2_LENGTH) != 0)
            return false;
    }
    return true;
}

// The RSDP lies on a 16-byte boundary, hence the step: 1024 bytes of EBDA give 64 candidates. The
// lowest valid address wins, and 0 means none was found.
uint64_t rsdp_scan(uint64_t start, uint64_t length) {
    for (uint64_t offset = 0; offset < length; offset += 16)
        if (rsdp_valid_at(start + offset))
            return start + offset;
    return 0;
}

uint64_t rsdp_from_bios() {
    uint16_t segment = 0;
    // The BIOS data area holds the EBDA's real-mode segment, so 0x9fc0 stands for address 0x9fc00.
    // If it can't be read or the scan finds nothing, the ROM area is searched instead.
    if (phys_read(EBDA_SEGMENT_POINTER, &segment) && (uint64_t)segment * 16 > EBDA_LOWEST) {
        const uint64_t found = rsdp_scan((uint64_t)segment * 16, EBDA_SCAN_LENGTH);
        if (found)
            return found;
    }
    return rsdp_scan(BIOS_ROM_START, BIOS_ROM_END - BIOS_ROM_START);
}

// The RSDP address for the SRAT walk: the acpi_rsdp option when it names a root pointer (its
// signature and checksums hold), else the page's. A mistyped value is never followed further.
uint64_t srat_rsdp_address() {
    char value[19];
    const int32_t length = cmdline_get_value("acpi_rsdp", value, sizeof value);
    if (length > 18) {
        boot_warn("acpi_rsdp= value too long; ignoring");
    } else if (length >= 0) {
        uint64_t address = 0;
        if (string_parse_u64_checked(value, 16, &address) == 0 && address && rsdp_valid_at(address))
            return address;
    }
    return recorded_boot_page ? recorded_boot_page->rsdp_address : 0;
}

// The first table with the SRAT signature among the root table's entries, or 0. The RSDP and
// the root table must hold their signatures and checksums; an XSDT address out of reach counts
// as none.
uint64_t srat_find(uint64_t rsdp, bool rsdt_forced) {
    if (!rsdp_valid_at(rsdp))
        return 0;
    const uint8_t *r = (const uint8_t *)phys_map(rsdp, RSDP_V1_LENGTH);
    uint64_t root = 0, entry_size = 4;
    if (r[RSDP_REVISION] > 1 && !rsdt_forced) {
        const uint64_t xsdt = load<uint64_t>((const uint8_t *)phys_map(rsdp, RSDP_V2_LENGTH) + RSDP_XSDT);
        if (xsdt && phys_range_reachable(xsdt, TABLE_HEADER_LENGTH)) {
            root = xsdt;
            entry_size = 8;
        }
    }
    if (!root)
        root = load<uint32_t>(r + RSDP_RSDT);
    if (!root)
        return 0;

    uint32_t length = 0;
    if (!phys_read(root + TABLE_LENGTH, &length) || length < TABLE_HEADER_LENGTH + entry_size ||
        length > ACPI_TABLE_LENGTH_MAX)
        return 0;
    const uint8_t *table = (const uint8_t *)phys_map(root, length);
    if (!table || mem_compare(table, entry_size == 8 ? "XSDT" : "RSDT", 4) != 0 || byte_sum(table, length) != 0)
        return 0;
    const uint64_t entries = (length - TABLE_HEADER_LENGTH) / entry_size;
    for (uint64_t i = 0; i < entries; i++) {
        const uint8_t *e = table + TABLE_HEADER_LENGTH + i * entry_size;
        const uint64_t address = entry_size == 8 ? load<uint64_t>(e) : load<uint32_t>(e);
        if (!address)
            continue;
        const uint8_t *header = (const uint8_t *)phys_map(address, TABLE_HEADER_LENGTH);
        if (header && mem_compare(header, "SRAT", 4) == 0)
            return address;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- physical memory
bool phys_range_reachable(uint64_t address, uint64_t size) {
    if (size && address + (size - 1) < address)
        return false;
    return !phys_reach_end || (address < phys_reach_end && size <= phys_reach_end - address);
}

#if KELVARN_HOST
phys_host_hook_table phys_host_hooks;

const void *phys_map(uint64_t address, uint64_t size) {
    if (!phys_range_reachable(address, size))
        return nullptr;
    if (phys_host_hooks.map)
        return phys_host_hooks.map(address, size);
    return (const void *)(uintptr_t)address;
}
#endif

// ---------------------------------------------------------------- the extra-data list
extra_data_cursor extra_data_begin(const boot_param_page *page) {
    return {page ? page->header.extra_data : 0, 0, false};
}

bool extra_data_list_cut(const boot_param_page *page) {
    extra_data_cursor cursor = extra_data_begin(page);
    while (extra_data_step(&cursor, nullptr)) {
    }
    return cursor.cut;
}

const extra_data_node *extra_data_step(extra_data_cursor *cursor, uint64_t *address) {
    const uint64_t at = cursor->next;
    if (!at)
        return nullptr;
    // Before the copy on the 64-bit entry, the loader's tables say what can be read.
    const extra_data_map_test loader_mapped = extra_data_high_nodes ? nullptr : extra_data_loader_mapped;
    const uint64_t end = extra_data_high_nodes || loader_mapped ? UINT64_MAX : EXTRA_DATA_MAPPED_END;
    const extra_data_node *node = nullptr;
    const uint32_t most = extra_data_walk_limit < EXTRA_DATA_NODES_MAX ? extra_data_walk_limit : EXTRA_DATA_NODES_MAX;
    if (cursor->walked < most && at < end && end - at >= sizeof(extra_data_node) &&
        (!loader_mapped || loader_mapped(at, sizeof(extra_data_node)))) {
        node = (const extra_data_node *)phys_map(at, sizeof(extra_data_node));
        if (node && (end - at - sizeof(extra_data_node) < extra_data_len(node) ||
                     (loader_mapped && !loader_mapped(at, sizeof(extra_data_node) + extra_data_len(node))) ||
                     !phys_map(at, sizeof(extra_data_node) + extra_data_len(node))))
            node = nullptr;
    }
    if (!node) {
        cursor->next = 0;
        cursor->cut = true;
        return nullptr;
    }
    cursor->walked++;
    cursor->next = extra_data_next(node);
    if (address)
        *address = at;
    return node;
}

// ---------------------------------------------------------------- firmware information
int32_t firmware_info_kind(const boot_param_page *page) {
    if (mem_compare(page->firmware.signature, FIRMWARE_SIGNATURE_64, 4) == 0)
        return FIRMWARE_INFO_64;
    if (mem_compare(page->firmware.signature, FIRMWARE_SIGNATURE_32, 4) == 0)
        return FIRMWARE_INFO_32;
    return FIRMWARE_INFO_NONE;
}

uint64_t firmware_info_systab(const boot_param_page *page) {
    if (firmware_info_kind(page) == FIRMWARE_INFO_NONE)
        return 0;
    return (uint64_t)page->firmware.system_table_high << 32 | page->firmware.system_table_low;
}

int32_t firmware_info_config_tables(const boot_param_page *page, uint64_t *address, uint32_t *count) {
    if (!address || !count)
        return BOOT_EINVAL;
    const uint64_t systab = firmware_info_systab(page);
    if (!systab)
        return BOOT_EINVAL;
    switch (firmware_info_kind(page)) {
    case FIRMWARE_INFO_64: {
        uint64_t tables = 0;
        uint32_t n = 0;
        if (!phys_read(systab + SYSTAB64_TABLE_COUNT, &n) || !phys_read(systab + SYSTAB64_TABLES, &tables))
            return BOOT_EINVAL;
        extra_data_cursor cursor = extra_data_begin(page);
        while (const extra_data_node *node = extra_data_step(&cursor, nullptr)) {
            if (extra_data_type(node) != EXTRA_DATA_EFI_TABLES)
                continue;
            if (extra_data_len(node) >= EXTRA_DATA_EFI_TABLES_ADDRESS_OFFSET + 8) {
                const uint64_t from_node = load<uint64_t>(extra_data_payload(node) + EXTRA_DATA_EFI_TABLES_ADDRESS_OFFSET);
                if (from_node)
                    tables = from_node;
            }
            break;
        }
        *address = tables;
        *count = n < FIRMWARE_CONFIG_TABLES_MAX ? n : FIRMWARE_CONFIG_TABLES_MAX;
        return 0;
    }
    case FIRMWARE_INFO_32: {
        uint32_t tables = 0, n = 0;
        if (!phys_read(systab + SYSTAB32_TABLE_COUNT, &n) || !phys_read(systab + SYSTAB32_TABLES, &tables))
            return BOOT_EINVAL;
        *address = tables;
        *count = n < FIRMWARE_CONFIG_TABLES_MAX ? n : FIRMWARE_CONFIG_TABLES_MAX;
        return 0;
    }
    default:
        return BOOT_EINVAL;
    }
}

uint64_t firmware_table_lookup(const boot_param_page *page, uint64_t tables, uint32_t count,
                               const uint8_t guid[16]) {
    const int32_t kind = firmware_info_kind(page);
    if (kind == FIRMWARE_INFO_NONE)
        return 0;
    const uint64_t entry_size = kind == FIRMWARE_INFO_64 ? CONFIG_ENTRY64_SIZE : CONFIG_ENTRY32_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        // An entry that can't be mapped ends the lookup with 0, the same result as no match.
        const uint8_t *e = (const uint8_t *)phys_map(tables + i * entry_size, entry_size);
        if (!e)
            return 0;
        if (mem_compare(e, guid, 16) == 0)
            return kind == FIRMWARE_INFO_64 ? load<uint64_t>(e + 16) : load<uint32_t>(e + 16);
    }
    return 0;
}

// ---------------------------------------------------------------- ACPI
uint64_t acpi_rsdp_find() {
    const boot_param_page *page = recorded_boot_page;
    // An address already in the page takes precedence over every search.
    if (page && page->rsdp_address)
        return page->rsdp_address;
    if (page && firmware_info_kind(page) != FIRMWARE_INFO_NONE) {
        if (!firmware_info_systab(page))
            boot_fatal("EFI support advertised, but unable to locate system table.");
        uint64_t tables = 0;
        uint32_t count = 0;
        if (firmware_info_config_tables(page, &tables, &count) != 0 || !tables)
            boot_fatal("EFI config table not found.");
        uint64_t rsdp = firmware_table_lookup(page, tables, count, ACPI_20_TABLE_GUID_BYTES);
        if (!rsdp)
            rsdp = firmware_table_lookup(page, tables, count, ACPI_10_TABLE_GUID_BYTES);
        if (rsdp)
            return rsdp;
    }
    // Also reached on EFI firmware whose configuration table lists neither GUID.
    return rsdp_from_bios();
}

uint32_t srat_immovable_regions() {
    immovable_range_count = 0;
    char acpi[10];
    const int32_t acpi_length = cmdline_get_value("acpi", acpi, sizeof acpi);
    if (acpi_length == 3 && mem_compare(acpi, "off", 3) == 0)
        return 0;
    const uint64_t rsdp = srat_rsdp_address();
    if (!rsdp)
        return 0;
    const uint64_t srat = srat_find(rsdp, acpi_length == 4 && mem_compare(acpi, "rsdt", 4) == 0);
    if (!srat)
        return 0;

    uint32_t length = 0;
    if (!phys_read(srat + TABLE_LENGTH, &length) || length > ACPI_TABLE_LENGTH_MAX)
        return 0;
    const uint8_t *table = (const uint8_t *)phys_map(srat, length);
    if (!table)
        return 0;
    uint32_t count = 0;
    for (uint64_t offset = SRAT_FIRST_SUBTABLE; offset + 2 < length;) {
        const uint8_t type = table[offset], sub_length = table[offset + 1];
        if (sub_length == 0)
            return 0;
        if (type == SRAT_MEMORY_AFFINITY) {
            // A memory-affinity entry running past the table's end is malformed.
            if (offset + MEMORY_AFFINITY_END > length)
                return 0;
            const uint64_t base = load<uint64_t>(table + offset + MEMORY_AFFINITY_BASE);
            const uint64_t size = load<uint64_t>(table + offset + MEMORY_AFFINITY_LENGTH);
            const uint32_t flags = load<uint32_t>(table + offset + MEMORY_AFFINITY_FLAGS);
            if (!(flags & MEMORY_AFFINITY_HOT_PLUGGABLE) && size) {
                if (count == IMMOVABLE_RANGES_MAX)
                    return 0;
                immovable_ranges[count++] = {base, size};
            }
        }
        offset += sub_length;
    }
    immovable_range_count = count;
    return count;
}
