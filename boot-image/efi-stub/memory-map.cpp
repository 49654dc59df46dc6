// Memory map, page allocation below a limit, and leaving boot services with the e820 conversion.
#include "memory-map.h"

#include "acpi.h"
#include "boot-string.h"
#include "paging-mode.h"
#include "pci.h"
#include "pool-ptr.h"
#include "scope-guard.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "stub-options.h"
#include "unaccepted-efi.h"

// A descriptor size smaller than the descriptor itself would make every walk of the map read the
// wrong fields (or divide by zero).
static bool descriptor_size_valid(uint64_t descriptor_size) {
    return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && descriptor_size <= 0x10000;
}

EFI_STATUS read_memory_map(boot_memory_map **out, bool install) {
    const EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

    UINTN size = 0, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    EFI_STATUS status = efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL || !descriptor_size_valid(descriptor_size))
        return EFI_LOAD_ERROR;

    // Room for 32 more descriptors: the allocations still to come, and the exit's retry, may
    // split free ranges.
    const uint64_t buffer_size = size + 32 * descriptor_size;
    pool_ptr<boot_memory_map> map;
    status = efi_allocate_pool(pool_type, sizeof(boot_memory_map) + buffer_size, map.out_void());
    if (status != EFI_SUCCESS)
        return status;

    // Withdrawn again (before the record is freed) should the map not be read.
    bool installed = false;
    scope_guard withdraw{[&] {
        if (installed)
            (void)efi_install_configuration_table(boot_memmap_table_guid, nullptr);
    }};
    if (install) {
        status = efi_install_configuration_table(boot_memmap_table_guid, map.get());
        if (status != EFI_SUCCESS)
            return status;
        installed = true;
    }

    map->map_size = buffer_size;
    map->buffer_size = buffer_size;
    status = efi_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->descriptor_size,
                                &map->descriptor_version);
    if (status != EFI_SUCCESS)
        return status;
    withdraw.dismiss();
    *out = map.release();
    return EFI_SUCCESS;
}

// The end of a descriptor's range; false for an empty range or one that runs past 2^64.
static bool descriptor_end(const EFI_MEMORY_DESCRIPTOR *d, uint64_t *end) {
    if (!d->NumberOfPages || !memory_descriptor_fits(d))
        return false;
    *end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    return true;
}

uint64_t memory_region_extent(const boot_memory_map *map, uint64_t address) {
    const uint64_t count = map->map_size / map->descriptor_size;
    uint32_t type = 0;
    uint64_t end = 0;
    bool found = false;
    for (uint64_t i = 0; i < count && !found; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(map, i);
        uint64_t e;
        if (descriptor_end(d, &e) && address >= d->PhysicalStart && address < e) {
            type = d->Type;
            end = e;
            found = true;
        }
    }
    if (!found)
        return 0;
    // Each round moves the end on to a descriptor that starts there (so past it), or stops: no more
    // rounds than the map has descriptors.
    for (uint64_t round = 0; round < count; round++) {
        bool moved = false;
        for (uint64_t j = 0; j < count && !moved; j++) {
            const EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(map, j);
            uint64_t e;
            if (d->Type == type && d->PhysicalStart == end && descriptor_end(d, &e)) {
                end = e;
                moved = true;
            }
        }
        if (!moved)
            break;
    }
    return end - address;
}

EFI_STATUS alloc_pages_below(uint64_t size, uint64_t *out, uint64_t limit) {
    uint64_t ceiling = limit;
    const uint64_t reach = firmware_is_64bit ? UINT64_MAX : UINT64_C(0xffffffff);
    if (ceiling > reach)
        ceiling = reach;
    if (ceiling != UINT64_MAX) {
        // End the range with a whole page; a limit inside the first page leaves no page at all.
        if (ceiling < EFI_PAGE_SIZE - 1)
            return EFI_OUT_OF_RESOURCES;
        ceiling = ((ceiling + 1) & ~(uint64_t)(EFI_PAGE_SIZE - 1)) - 1;
    }
    // A size that cannot lie below the ceiling (also one whose page count would overflow).
    if (size == 0 || size > ceiling)
        return EFI_OUT_OF_RESOURCES;

    EFI_PHYSICAL_ADDRESS address = ceiling;
    EFI_STATUS status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &address);
    if (status == EFI_SUCCESS)
        *out = address;
    return status;
}

void free_pages_range(uint64_t size, uint64_t address) {
    if (size == 0)
        return;
    // A release the firmware refuses leaves nothing to do.
    (void)efi_free_pages(address, pages_for(size));
}

void pool_free_cleanup(void *pointer) {
    void *block = *(void **)pointer;
    if (block)
        (void)efi_free_pool(block);   // a refused release leaves nothing to do
}

EFI_STATUS leave_boot_services(EFI_HANDLE image, void *context, exit_boot_callback callback) {
    if (stub_options.disable_early_pci_dma)
        quiesce_pci_dma();

    pool_ptr<boot_memory_map> owned_map;
    EFI_STATUS status = read_memory_map(owned_map.out(), true);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(owned_map.get(), context);
    if (status != EFI_SUCCESS) {
        // Still under boot services: the table must not keep pointing at the freed record.
        (void)efi_install_configuration_table(boot_memmap_table_guid, nullptr);
        return status;
    }

    // From the first ExitBootServices call on, only GetMemoryMap and ExitBootServices may be
    // used, and the record stays: it is the installed table the kernel proper receives.
    boot_memory_map *map = owned_map.release();
    status = efi_exit_boot_services(image, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed since it was read: read it again into the same record and try once more.
    map->map_size = map->buffer_size;
    status = efi_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->descriptor_size,
                                &map->descriptor_version);
    if (status != EFI_SUCCESS)
        return status;
    // Checked again: the callback and the conversion divide by it.
    if (!descriptor_size_valid(map->descriptor_size))
        return EFI_LOAD_ERROR;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    return efi_exit_boot_services(image, map->map_key);
}

EFI_STATUS fill_firmware_info(boot_memory_map *map, void *context) {
    firmware_info_block *f = ((exit_boot_context *)context)->firmware;
    mem_copy(f->signature, firmware_is_64bit ? FIRMWARE_SIGNATURE_64 : FIRMWARE_SIGNATURE_32, 4);
    const uint64_t st = (uint64_t)(uintptr_t)efi_system_table;
    const uint64_t descriptors = (uint64_t)(uintptr_t)map->descriptors;
    f->system_table_low = (uint32_t)st;
    f->system_table_high = (uint32_t)(st >> 32);
    f->memory_descriptor_size = (uint32_t)map->descriptor_size;
    f->memory_descriptor_version = map->descriptor_version;
    f->memory_map_low = (uint32_t)descriptors;
    f->memory_map_high = (uint32_t)(descriptors >> 32);
    f->memory_map_size = (uint32_t)map->map_size;
    return EFI_SUCCESS;
}

// The last node of the page's list (null for an empty list). The list is the loader's on the
// handover path: it may loop or run on (no tail after EXTRA_DATA_NODES_MAX nodes), and a node may
// lie where this stub cannot read it: on 32-bit firmware the mixed-mode map covers the first 4 GiB
// only, and a node beyond it would fault under the firmware's interrupt table. On 64-bit firmware
// an address past the lower canonical half (of 4- or 5-level paging) would raise #GP there.
static extra_data_link extra_data_tail(const boot_param_page *page, extra_data_node **tail) {
    *tail = nullptr;
    const uint64_t canonical_end = UINT64_C(1) << ((cr4_read() >> 12) & 1 ? 56 : 47);
    const uint64_t reach = firmware_is_64bit ? canonical_end : EXTRA_DATA_MAPPED_END;
    uint64_t at = page->header.extra_data;
    uint32_t walked = 0;
    for (; at; walked++) {
        if (walked == EXTRA_DATA_NODES_MAX)
            return extra_data_link::LIST_TOO_LONG;
        if (at >= reach || reach - at < sizeof(extra_data_node))
            return extra_data_link::NODE_UNREACHABLE;
        *tail = (extra_data_node *)(uintptr_t)at;
        at = extra_data_next(*tail);
    }
    // A full list has no room for one more node.
    return walked < EXTRA_DATA_NODES_MAX ? extra_data_link::LINKED : extra_data_link::LIST_TOO_LONG;
}

extra_data_link extra_data_append(boot_param_page *page, extra_data_node *node) {
    extra_data_node *tail;
    const extra_data_link result = extra_data_tail(page, &tail);
    if (result != extra_data_link::LINKED)
        return result;
    node->next = 0;
    const uint64_t address = (uint64_t)(uintptr_t)node;
    if (tail)   // the loader's node, at whatever address it chose
        __builtin_memcpy((uint8_t *)tail + offsetof(extra_data_node, next), &address, sizeof address);
    else
        page->header.extra_data = address;
    return extra_data_link::LINKED;
}

const char *extra_data_refusal(extra_data_link result) {
    return result == extra_data_link::NODE_UNREACHABLE ? "cut at a node outside mapped memory" : "too long";
}

uint32_t efi_to_e820_type(uint32_t efi_type, uint64_t attributes) {
    switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        if (soft_reserve_wanted() && (attributes & EFI_MEMORY_SP))
            return E820_SOFT_RESERVED;
        return E820_USABLE;
    case EfiUnusableMemory:
        return E820_UNUSABLE;
    case EfiACPIReclaimMemory:
        return E820_ACPI_RECLAIMABLE;
    case EfiACPIMemoryNVS:
        return E820_ACPI_NVS;
    case EfiPersistentMemory:
        return E820_PERSISTENT;
    case EfiUnacceptedMemoryType:
        return E820_USABLE;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return E820_RESERVED;
    default:
        return 0;
    }
}

EFI_STATUS convert_memory_map(boot_param_page *page, const uint8_t *descriptors, uint64_t map_size,
                              uint64_t descriptor_size, extra_data_node *extension, uint64_t extension_bytes) {
    const uint64_t m = map_size / descriptor_size;
    e820_entry *out = page->e820_records;
    e820_entry *last = nullptr;
    uint64_t count = 0;

    for (uint64_t i = 0; i < m; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = (const EFI_MEMORY_DESCRIPTOR *)(descriptors + i * descriptor_size);
        // Types above 15, and ranges past the address space, leave no entry and break no merge.
        if (d->Type > EfiUnacceptedMemoryType || !memory_descriptor_fits(d))
            continue;
        const uint32_t type = efi_to_e820_type(d->Type, d->Attribute);
        const uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE;
        if (d->Type == EfiUnacceptedMemoryType)
            record_unaccepted_range(d->PhysicalStart, d->PhysicalStart + size);

        if (last && last->type == type && last->address + last->size == d->PhysicalStart) {
            last->size += size;
            continue;
        }
        if (count == E820_PAGE_RECORDS) {
            // Room for this and every later descriptor, checked once.
            if (!extension || extension_bytes < sizeof(extra_data_node) + sizeof(e820_entry) * (m - i))
                return EFI_BUFFER_TOO_SMALL;
            out = (e820_entry *)extension->data;
        }
        out->address = d->PhysicalStart;
        out->size = size;
        out->type = type;
        last = out++;
        count++;
    }

    if (count > E820_PAGE_RECORDS) {
        extension->next = 0;
        extension->type = EXTRA_DATA_E820_EXTENSION;
        extension->len = (uint32_t)(sizeof(e820_entry) * (count - E820_PAGE_RECORDS));
        if (extra_data_append(page, extension) != extra_data_link::LINKED)
            return EFI_BUFFER_TOO_SMALL;
        page->e820_count = E820_PAGE_RECORDS;
    } else {
        page->e820_count = (uint8_t)count;
    }
    return EFI_SUCCESS;
}

// What the exit's callback needs besides the page: the extension node sized before the exit.
struct exit_boot_state {
    exit_boot_context context;   // first: fill_firmware_info reads it through the same pointer
    extra_data_node *extension;
    uint64_t extension_bytes;
};

// The check that every entry of this map fits the page and the extension, then fill_firmware_info:
// made while boot services still exist, so that the conversion after the exit cannot run out of
// room (a map never converts to more entries than it has descriptors), and a refusal leaves the
// page as it was (on the handover path, as the loader passed it).
[[nodiscard]] static EFI_STATUS exit_boot_fill(boot_memory_map *map, void *context) {
    exit_boot_state *state = (exit_boot_state *)context;
    const uint64_t m = map->map_size / map->descriptor_size;
    if (m > E820_PAGE_RECORDS) {
        const uint64_t room = state->extension
                                  ? (state->extension_bytes - sizeof(extra_data_node)) / sizeof(e820_entry)
                                  : 0;
        if (m - E820_PAGE_RECORDS > room)
            return EFI_BUFFER_TOO_SMALL;
        // The extension is appended after the exit: the list must end where it can be.
        extra_data_node *tail;
        const extra_data_link link = extra_data_tail(state->context.page, &tail);
        if (link != extra_data_link::LINKED) {
            if (!exit_boot_services_called)
                stub_log_print(STUB_LEVEL_ERROR "ERROR: Extra-data list %s: no place for the e820 extension\n",
                               extra_data_refusal(link));
            return EFI_BUFFER_TOO_SMALL;
        }
    }
    (void)fill_firmware_info(map, &state->context);   // always succeeds
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot(EFI_HANDLE image, boot_param_page *page) {
    pool_ptr<boot_memory_map> sizing;
    EFI_STATUS status = read_memory_map(sizing.out(), false);
    if (status != EFI_SUCCESS)
        return status;

    const uint32_t n = (uint32_t)(sizing->map_size / sizing->descriptor_size);
    // The block lies at 0x1c0 of the page: aligned, although the page's layout is packed.
    firmware_info_block *firmware = (firmware_info_block *)((uint8_t *)page + offsetof(boot_param_page, firmware));
    pool_ptr<extra_data_node> extension;
    exit_boot_state state = {{page, firmware}, nullptr, 0};
    if (n > E820_SIZING_THRESHOLD) {
        state.extension_bytes = sizeof(extra_data_node) + sizeof(e820_entry) * (uint64_t)(n - E820_SIZING_THRESHOLD);
        status = efi_allocate_pool(EfiLoaderData, state.extension_bytes, extension.out_void());
        if (status != EFI_SUCCESS)
            return status;
        state.extension = extension.get();
    }

    status = prepare_unaccepted_table(n, sizing.get());
    sizing.reset();
    if (status == EFI_SUCCESS)
        status = leave_boot_services(image, &state, exit_boot_fill);
    // Once the exit has begun no memory goes back; after a successful one the node is the
    // kernel proper's (linked or not).
    if (exit_boot_services_called)
        (void)extension.release();
    if (status != EFI_SUCCESS)
        return status;

    // Boot services are gone from here on.
    page->extended_memory_kib = BOOT_EFI_EXTENDED_MEMORY_KIB;
    const firmware_info_block &f = page->firmware;
    const uint8_t *descriptors = (const uint8_t *)(uintptr_t)((uint64_t)f.memory_map_low | (uint64_t)f.memory_map_high << 32);
    return convert_memory_map(page, descriptors, f.memory_map_size, f.memory_descriptor_size, state.extension,
                              state.extension_bytes);
}
