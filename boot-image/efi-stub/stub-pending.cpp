// The later steps of the EFI path, doing nothing yet (see stub-pending.h).
#include "stub-pending.h"

#include "memory-map.h"
#include "stub-firmware.h"
#include "stub-options.h"

// Places a block of pages at a seed-chosen address by walking one memory map snapshot twice: the
// first pass counts the aligned slots of each descriptor, the second steps to the chosen slot and
// allocates there. Both passes share one slot calculation, so their counts agree. The other
// functions are placeholders with fixed results or empty bodies.
EFI_STATUS rng_get_bytes(uint64_t, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS build_seed_table() { return EFI_SUCCESS; }

EFI_STATUS random_placement_alloc(uint64_t size, uint64_t alignment, uint64_t *out, uint32_t seed32,
                                  EFI_MEMORY_TYPE memory_type, uint64_t minimum, uint64_t maximum) {
    boot_memory_map *map = nullptr;
    EFI_STATUS status = read_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    // Keeps address 0 from being a candidate.
    if (!minimum)
        minimum = alignment;
    const uint64_t rounded = (size + EFI_PAGE_SIZE - 1) & ~(uint64_t)(EFI_PAGE_SIZE - 1);
    const uint64_t count = map->map_size / map->descriptor_size;

    // Slots of one descriptor (0 for memory that may not hold the kernel proper).
    auto slots_of = [&](const EFI_MEMORY_DESCRIPTOR *d, uint64_t *first) -> uint64_t {
        if (d->Type != EfiConventionalMemory || (d->Attribute & UINT64_C(0x100000)) ||
            (soft_reserve_wanted() && (d->Attribute & EFI_MEMORY_SP)) || d->NumberOfPages == 0)
            return 0;
        // Inclusive end; empty descriptors were rejected above, so the subtraction cannot drop
        // below the start.
        uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1;
        if (end > maximum)
            end = maximum;
        // Keeps the subtraction for the last slot from wrapping below zero.
        if (end < rounded)
            return 0;
        uint64_t start = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
        *first = (start + alignment - 1) & ~(alignment - 1);
        // Highest aligned start that still fits the block. Memory 0x1000000-0x1ffffff with size
        // 0x600000 and alignment 0x200000 gives last 0x1a00000, so 6 slots. The masks need a
        // power-of-two alignment.
        const uint64_t last = (end + 1 - rounded) & ~(alignment - 1);
        return last >= *first ? (last - *first) / alignment + 1 : 0;
    };

    uint64_t total = 0, reliable = 0, first = 0;
    for (uint64_t i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(map, i);
        const uint64_t s = slots_of(d, &first);
        total += s;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE)
            reliable += s;
    }
    // If more-reliable memory has any slot, only such slots count, and the second pass must skip
    // the rest likewise.
    if (reliable)
        total = reliable;
    status = EFI_OUT_OF_RESOURCES;
    if (total) {
        // Scales the seed to 0..total-1: 6 slots and seed 0x80000000 give 3.
        uint64_t target = (total * seed32) >> 32;
        for (uint64_t i = 0; i < count; i++) {
            const EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(map, i);
            if (reliable && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE))
                continue;
            const uint64_t s = slots_of(d, &first);
            // Descriptors without slots always pass here, so a stale first is not used.
            if (target >= s) {
                target -= s;
                continue;
            }
            EFI_PHYSICAL_ADDRESS address = first + target * alignment;
            // One attempt only: a failure is returned and *out stays unwritten.
            status = efi_allocate_pages(AllocateAddress, memory_type, rounded / EFI_PAGE_SIZE, &address);
            if (status == EFI_SUCCESS)
                *out = address;
            break;
        }
    }
    (void)efi_free_pool(map);   // a refused release leaves nothing to do
    return status;
}

uint8_t secure_boot_state() { return SECURE_BOOT_UNKNOWN; }
void arm_memory_overwrite() {}
void copy_tpm_event_log() {}
void quiesce_pci_dma() {}
void setup_pci_option_roms(boot_param_page *) {}
void setup_apple_properties(boot_param_page *) {}
void apple_set_os() {}


// Reports failure and leaves the page untouched.
EFI_STATUS setup_graphics_output(boot_param_page *) { return EFI_NOT_FOUND; }
void parse_efifb_options(const char *) {}

