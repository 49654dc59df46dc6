// The EFI stub's memory services: the firmware memory map in a record the kernel proper also
// receives, page allocation below an address limit, and the last step under the firmware:
// leaving boot services and turning the final memory map into the boot page's e820 table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot-params.h"
#include "efi.h"
#include "stub-firmware.h"

// The memory map record: a header, then the firmware's descriptors (descriptor_size apart).
struct boot_memory_map {
    uint64_t map_size;            // bytes of descriptors the firmware returned
    uint64_t descriptor_size;     // as returned (may exceed EFI_MEMORY_DESCRIPTOR)
    uint32_t descriptor_version;
    uint32_t padding;
    uint64_t map_key;
    uint64_t buffer_size;         // bytes available for descriptors
    uint8_t descriptors[];
};
static_assert(offsetof(boot_memory_map, descriptor_version) == 0x10);
static_assert(offsetof(boot_memory_map, map_key) == 0x18);
static_assert(offsetof(boot_memory_map, buffer_size) == 0x20);
static_assert(offsetof(boot_memory_map, descriptors) == 0x28);

// The configuration table under which the final memory map is handed to the kernel proper.
inline constexpr EFI_GUID boot_memmap_table_guid =
    EFI_GUID_INIT(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);

// Descriptors the e820 table of the page holds before an extension node is needed, less the 32
// the map may grow by between sizing and the exit.
inline constexpr uint32_t E820_SIZING_THRESHOLD = 96;

static inline const EFI_MEMORY_DESCRIPTOR *memory_map_descriptor(const boot_memory_map *map, uint64_t i) {
    return (const EFI_MEMORY_DESCRIPTOR *)(map->descriptors + i * map->descriptor_size);
}

// Whether a descriptor's range ends inside the 64-bit address space (NumberOfPages × 4096, and the
// end, do not wrap). One that does not is refused wherever the map is read: the e820 conversion
// gives it no entry, and it is neither accepted nor recorded as unaccepted memory.
static inline bool memory_descriptor_fits(const EFI_MEMORY_DESCRIPTOR *d) {
    return d->NumberOfPages <= (UINT64_MAX - d->PhysicalStart) / EFI_PAGE_SIZE;
}

// Bytes from `address` to the end of the memory region holding it: the descriptor that holds the
// address and every descriptor of the same type that continues it, wherever the map lists them
// (maps need not be sorted). 0 when no descriptor holds the address.
uint64_t memory_region_extent(const boot_memory_map *map, uint64_t address);

// Reads the memory map into a new pool record (reclaimable ACPI memory and installed as the
// boot_memmap_table_guid configuration table with `install`, else loader data owned by the caller).
[[nodiscard]] EFI_STATUS read_memory_map(boot_memory_map **out, bool install);
// Loader-data pages for `size` bytes lying entirely at or below `limit`.
[[nodiscard]] EFI_STATUS alloc_pages_below(uint64_t size, uint64_t *out, uint64_t limit);
// Frees an alloc_pages_below allocation (nothing for size 0).
void free_pages_range(uint64_t size, uint64_t address);
// Frees *(void **)pointer when it is not null; the pointer itself is left as it was.
void pool_free_cleanup(void *pointer);

struct exit_boot_context {
    boot_param_page *page;
    firmware_info_block *firmware;
};
typedef EFI_STATUS (*exit_boot_callback)(boot_memory_map *map, void *context);

// Reads and installs the final map, calls `callback` on it and leaves boot services, with the
// one retry the firmware interface allows when the map changed.
[[nodiscard]] EFI_STATUS leave_boot_services(EFI_HANDLE image, void *context, exit_boot_callback callback);
// The callback of exit_boot: the page's firmware_info_block from the map. Always succeeds.
[[nodiscard]] EFI_STATUS fill_firmware_info(boot_memory_map *map, void *context);

// What became of a node to be appended to the page's extra_data list.
enum class extra_data_link : uint32_t {
    LINKED,             // at the tail, its next 0
    LIST_TOO_LONG,      // the list holds EXTRA_DATA_NODES_MAX nodes (acpi.h: the bound the unpacking
                        // side reads it with) or does not end (a loader's list may loop)
    NODE_UNREACHABLE,   // the walk met a node this stub cannot read (on 32-bit firmware, one not
                        // wholly below 4 GiB): the list is cut there
};
// Appends a node at the tail of the page's extra_data list (its next becomes 0); anything but
// LINKED leaves the node unlinked and the list as it was.
[[nodiscard]] extra_data_link extra_data_append(boot_param_page *page, extra_data_node *node);
// Why a node was not linked, for the caller's message: "too long" or "cut at a node outside
// mapped memory".
const char *extra_data_refusal(extra_data_link result);

// exit_boot_services_called and boot_services_exited: stub-firmware.h.

// e820 type of a UEFI memory type (0: no entry, for types above 15).
uint32_t efi_to_e820_type(uint32_t efi_type, uint64_t attributes);

// Converts `count` descriptors of the map into the page's e820 table, continuing into `extension`
// (allocated with `extension_bytes`, may be null) beyond 128 entries, and links the extension
// node when it was used. EFI_BUFFER_TOO_SMALL when the entries do not fit.
[[nodiscard]] EFI_STATUS convert_memory_map(boot_param_page *page, const uint8_t *descriptors, uint64_t map_size,
                              uint64_t descriptor_size, extra_data_node *extension, uint64_t extension_bytes);

// Sizes the e820 extension, leaves boot services and fills the page's e820 table.
[[nodiscard]] EFI_STATUS exit_boot(EFI_HANDLE image, boot_param_page *page);
