// The platform's tables without firmware services: the firmware information the loader put in
// the boot-parameter page (system table, configuration tables), the ACPI root pointer and the
// memory ranges the ACPI SRAT does not mark hot-pluggable.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct boot_param_page;

// ---------------------------------------------------------------- physical memory
// Every read of physical memory by this code and by random placement goes through phys_map:
// the address as a pointer in the image (identity-mapped), a simulated memory in host tests.
// Null when [address, address + size) cannot be read (it wraps, reaches phys_reach_end, or lies
// outside the simulation).
const void *phys_map(uint64_t address, uint64_t size);

// The first address a physical read may not reach, 0 while no bound is known (then only a range
// that wraps is refused). Set on the boot-protocol path before the copy (under the loader's paging)
// and again once the boot map is live: the processor's physical-address width, and the canonical
// range of the paging in use (the maps are identity maps, so a non-canonical address would raise
// #GP). Loader, firmware and command-line addresses
// beyond it are never followed.
extern uint64_t phys_reach_end;
bool phys_range_reachable(uint64_t address, uint64_t size);

#if KELVARN_HOST
// Host builds: phys_map calls this (null: the address is taken as a host pointer).
struct phys_host_hook_table {
    const void *(*map)(uint64_t address, uint64_t size);
};
extern phys_host_hook_table phys_host_hooks;
#endif

// ---------------------------------------------------------------- the extra-data list
// The list comes from the loader, so its walk is bounded: at most EXTRA_DATA_NODES_MAX nodes, each
// lying wholly below EXTRA_DATA_MAPPED_END (the identity map every entry sets up) until the boot
// map of the 64-bit entry is live, and then anywhere it can reach (extra_data_high_nodes); while
// the 64-bit entry chooses its copy target, anywhere within reach that the loader maps. A list
// that breaks either rule is cut there; the driver warns about it once.
inline constexpr uint32_t EXTRA_DATA_NODES_MAX = 256;
inline constexpr uint64_t EXTRA_DATA_MAPPED_END = UINT64_C(0x100000000);
inline constexpr char EXTRA_DATA_CUT_WARNING[] =
    "Extra-data list too long or outside mapped memory: ignoring the rest, KASLR disabled.";

// Set by the identity-map set-up on the 64-bit entry once its tables are loaded: nodes above
// 4 GiB are legal there and read through them. A 32-bit loader has no such nodes.
extern bool extra_data_high_nodes;
// Set on the 64-bit entry while the copy target is chosen, before the copy and under the
// loader's map, which need hold only the image, the page and the boot memory region: the walk
// then follows a node anywhere within reach, but only where this says the loader's tables map
// the whole node. Null otherwise.
using extra_data_map_test = bool (*)(uint64_t address, uint64_t size);
extern extra_data_map_test extra_data_loader_mapped;
// The most nodes a walk gives (EXTRA_DATA_NODES_MAX at first). Lowered where the walk before the
// copy was cut (the copy target was chosen without the rest) and where the identity-map set-up's
// page pool cannot map the next node: a walk ends there, cut as a list that is too long is.
extern uint32_t extra_data_walk_limit;

struct extra_data_node;
struct extra_data_cursor {
    uint64_t next;   // the following node's address (0: end)
    uint32_t walked;
    bool cut;        // the walk stopped before the list's end
};
// Starts at the page's first node.
extra_data_cursor extra_data_begin(const boot_param_page *page);
// The next node with its physical address, or null at the end of the list (or where it is cut).
const extra_data_node *extra_data_step(extra_data_cursor *cursor, uint64_t *address);
// Whether the walk of the page's list is cut before its end (too many nodes, a loop, a node out
// of reach): what lies beyond is not seen, by random placement either.
bool extra_data_list_cut(const boot_param_page *page);

// ---------------------------------------------------------------- firmware information
enum : int32_t {
    FIRMWARE_INFO_64 = 0,    // "EL64"
    FIRMWARE_INFO_32 = 1,    // "EL32"
    FIRMWARE_INFO_NONE = 2,  // not started by UEFI firmware
};

// 16-byte GUIDs in their in-memory byte order.
extern const uint8_t ACPI_20_TABLE_GUID_BYTES[16];
extern const uint8_t ACPI_10_TABLE_GUID_BYTES[16];

inline constexpr uint32_t FIRMWARE_CONFIG_TABLES_MAX = 1024;

int32_t firmware_info_kind(const boot_param_page *page);
// The system table's physical address, 0 when none.
uint64_t firmware_info_systab(const boot_param_page *page);
// The configuration-table array's address and entry count (at most FIRMWARE_CONFIG_TABLES_MAX):
// 0, or BOOT_EINVAL (-22) when an out pointer is null, there is no system table or the page names
// no UEFI firmware.
[[nodiscard]] int32_t firmware_info_config_tables(const boot_param_page *page, uint64_t *address, uint32_t *count);
// The first configuration table with the GUID, or 0.
uint64_t firmware_table_lookup(const boot_param_page *page, uint64_t tables, uint32_t count,
                               const uint8_t guid[16]);

// ---------------------------------------------------------------- ACPI
// The RSDP of the recorded page: its rsdp_address, else the firmware's configuration tables,
// else the BIOS areas. 0 when none is found. Halts when the page names UEFI firmware but its
// system or configuration tables are missing.
uint64_t acpi_rsdp_find();

struct memory_range {
    uint64_t start;
    uint64_t size;
};

inline constexpr uint32_t IMMOVABLE_RANGES_MAX = 2047;
// The longest root table or SRAT followed; a longer length field is taken as malformed.
inline constexpr uint32_t ACPI_TABLE_LENGTH_MAX = 0x100000;
extern memory_range immovable_ranges[IMMOVABLE_RANGES_MAX];
extern uint32_t immovable_range_count;

// Fills immovable_ranges from the SRAT (honouring the acpi and acpi_rsdp options) and returns the
// number recorded: 0 when there is no SRAT, it marks nothing immovable or it is malformed.
uint32_t srat_immovable_regions();
