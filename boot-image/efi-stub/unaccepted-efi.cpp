// The EFI stub's part of unaccepted memory (see unaccepted-efi.h and unpack/unaccepted.h).
#include "unaccepted-efi.h"

#include "config-table.h"
#include "memory-map.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "unaccepted.h"

namespace {

// d5d1de3c-105c-44f9-9ea9-bcef98120031
constexpr EFI_GUID unaccepted_table_guid =
    EFI_GUID_INIT(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);
constexpr uint64_t UNIT = UNACCEPTED_UNIT_CREATED;
constexpr uint64_t BYTE_SPAN = UNIT * 8; // memory one bitmap byte covers

uint64_t round_down(uint64_t v, uint64_t unit) { return v & ~(unit - 1); }
uint64_t round_up(uint64_t v, uint64_t unit) { return round_down(v + unit - 1, unit); }

} // namespace

EFI_STATUS prepare_unaccepted_table(uint32_t descriptor_count, const boot_memory_map *map) {
    const uint64_t existing = find_config_table(unaccepted_table_guid);
    if (existing) {
        unaccepted_memory_table *t = (unaccepted_memory_table *)(uintptr_t)existing;
        if (t->version != UNACCEPTED_TABLE_VERSION) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Unknown version of unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        // A unit or coverage the bitmap cannot be worked with would send ranges past its end, and
        // a bitmap longer than the memory holding the table would have bits set beyond it after the
        // exit.
        if (!unaccepted_table_valid(t) ||
            memory_region_extent(map, existing) < sizeof(unaccepted_memory_table) + t->bitmap_size) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Invalid unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        unaccepted_table = t;
        return EFI_SUCCESS;
    }

    uint64_t low = UINT64_MAX, high = 0;
    for (uint32_t i = 0; i < descriptor_count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(map, i);
        // A range past the address space is refused here as in the conversion (memory-map.h).
        if (d->Type != EfiUnacceptedMemoryType || !memory_descriptor_fits(d))
            continue;
        const uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
        if (d->PhysicalStart < low)
            low = d->PhysicalStart;
        if (end > high)
            high = end;
    }
    if (high == 0)
        return EFI_SUCCESS;

    const uint64_t base = round_down(low, UNIT);
    const uint64_t span = round_up(high, UNIT) - base;
    const uint64_t bitmap_size = span / BYTE_SPAN + (span % BYTE_SPAN ? 1 : 0);
    // Bit indices and counts are 32-bit: a bitmap of 2^32 bits or more is not made.
    void *block = nullptr;
    EFI_STATUS status = bitmap_size >= UNACCEPTED_BITMAP_BYTES_LIMIT
                            ? EFI_OUT_OF_RESOURCES
                            : efi_allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_size, &block);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    unaccepted_memory_table *t = (unaccepted_memory_table *)block;
    t->version = UNACCEPTED_TABLE_VERSION;
    t->unit_size = (uint32_t)UNIT;
    t->base = base;
    t->bitmap_size = bitmap_size;
    for (uint64_t i = 0; i < bitmap_size; i++)
        t->bitmap[i] = 0;
    status = efi_install_configuration_table(unaccepted_table_guid, t);
    if (status != EFI_SUCCESS) {
        (void)efi_free_pool(t); // the install failure is the error reported
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    unaccepted_table = t; // the firmware holds it now, for the kernel proper
    return EFI_SUCCESS;
}

void record_unaccepted_range(uint64_t start, uint64_t end) {
    unaccepted_memory_table *t = unaccepted_table;
    // Without a table nothing can be left for the kernel proper: accept it now.
    if (!t) {
        memory_accept_dispatch(start, end);
        return;
    }
    const uint64_t unit = t->unit_size, base = t->base;
    if (end - start < 2 * unit) {
        memory_accept_dispatch(start, end);
        return;
    }
    if (start & (unit - 1)) {
        memory_accept_dispatch(start, round_up(start, unit));
        start = round_up(start, unit);
    }
    if (end & (unit - 1)) {
        memory_accept_dispatch(round_down(end, unit), end);
        end = round_down(end, unit);
    }
    if (start < base) {
        memory_accept_dispatch(start, end < base ? end : base);
        start = base;
    }
    if (end <= base || start >= end)
        return;
    // Beyond the bitmap: accepted now, and only what the range holds.
    const uint64_t limit = base + unaccepted_table_coverage(t);
    if (end > limit) {
        memory_accept_dispatch(start > limit ? start : limit, end);
        end = limit;
    }
    if (start >= end)
        return;
    bitmap_set_range(t->bitmap, (uint32_t)((start - base) / unit), (uint32_t)((end - start) / unit));
}
