// Randomness for the kernel proper: the RNG protocol, the merged seed table and the random
// placement of the kernel proper.
#include "randomness.h"

#include "boot-string.h"
#include "config-table.h"
#include "memory-map.h"
#include "platform-state.h"
#include "pool-ptr.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "stub-options.h"
#include "wipe.h"
#include "wiping-pool-ptr.h"

static constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = UINT64_C(0x100000);
static const CHAR16 random_seed_variable[] = u"RandomSeed";

// The RNG protocol, or null with the lookup's failure.
[[nodiscard]] static EFI_STATUS locate_rng(EFI_RNG_PROTOCOL **rng) {
    EFI_STATUS status = efi_locate_protocol(EFI_RNG_PROTOCOL_GUID, (void **)rng);
    if (status == EFI_SUCCESS && !*rng)
        status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS)
        *rng = nullptr;
    return status;
}

EFI_STATUS rng_get_bytes(uint64_t length, void *buffer) {
    EFI_RNG_PROTOCOL *rng;
    const EFI_STATUS status = locate_rng(&rng);
    return status != EFI_SUCCESS ? status : rng_get_rng(rng, nullptr, length, buffer);
}

static void seed_warning(bool previous_exists) {
    if (previous_exists)
        stub_log_print(STUB_LEVEL_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// Wipes and frees the new block (nothing was installed from it).
static void drop_new_table(wiping_pool_ptr<random_seed_table> &table, bool previous_exists) {
    table.reset();
    stub_log_print(STUB_LEVEL_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    seed_warning(previous_exists);
}

EFI_STATUS build_seed_table() {
    EFI_RNG_PROTOCOL *rng;
    (void)locate_rng(&rng);   // without one the table holds only the variable and the old seed

    uint64_t variable_size = 0;
    // Only the size reported counts (0 when there is no variable), not the status.
    (void)read_efi_variable(random_seed_variable, RANDOM_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
    if (variable_size > SEED_VARIABLE_MAX) {
        stub_log_print(STUB_LEVEL_WARNING "WARNING: RandomSeed variable of %lu bytes is above %u, ignoring it\n",
                       variable_size, SEED_VARIABLE_MAX);
        variable_size = 0;
    }
    if (!rng && !variable_size)
        return EFI_NOT_FOUND;

    random_seed_table *previous =
        (random_seed_table *)(uintptr_t)find_config_table(RANDOM_SEED_TABLE_GUID);
    const uint32_t previous_length = previous && previous->size <= SEED_TABLE_MERGE_MAX ? previous->size : 0;

    // Each part is bounded, so neither the sum nor the table's u32 size field can wrap.
    static_assert(uint64_t{SEED_FRESH_BYTES} + SEED_VARIABLE_MAX + SEED_TABLE_MERGE_MAX <= UINT32_MAX);
    const uint64_t capacity = (rng ? SEED_FRESH_BYTES : 0) + variable_size + previous_length;
    const uint64_t bytes = sizeof(random_seed_table) + capacity;
    random_seed_table *block = nullptr;
    EFI_STATUS status = efi_allocate_pool(EfiACPIReclaimMemory, bytes, (void **)&block);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        seed_warning(previous != nullptr);
        return status;
    }
    wiping_pool_ptr<random_seed_table> table(block, bytes);

    uint64_t filled = 0;
    if (rng) {
        status = rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW_GUID, SEED_FRESH_BYTES, table->bits);
        if (status == EFI_UNSUPPORTED)
            status = rng_get_rng(rng, nullptr, SEED_FRESH_BYTES, table->bits);
        if (status == EFI_SUCCESS)
            filled = SEED_FRESH_BYTES;
    }
    if (variable_size) {
        uint64_t read_size = variable_size;
        status = read_efi_variable(random_seed_variable, RANDOM_SEED_TABLE_GUID, nullptr, &read_size,
                                   table->bits + filled);
        // More than the room given cannot have been written there: an answer to distrust.
        if (status == EFI_SUCCESS && read_size > variable_size)
            status = EFI_BAD_BUFFER_SIZE;
        if (status == EFI_SUCCESS)
            status = write_efi_variable(random_seed_variable, RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
        if (status == EFI_SUCCESS)
            filled += read_size;
        else
            wipe_bytes(table->bits + filled, variable_size);
    }
    if (!filled) {
        drop_new_table(table, previous != nullptr);
        return EFI_NOT_FOUND;
    }

    if (previous_length)
        mem_copy(table->bits + filled, previous->bits, previous_length);
    filled += previous_length;
    table->size = (uint32_t)filled;
    status = efi_install_configuration_table(RANDOM_SEED_TABLE_GUID, table.get());
    if (status != EFI_SUCCESS) {
        drop_new_table(table, previous != nullptr);
        return status;
    }
    // The firmware holds the table now; the kernel proper receives it.
    (void)table.release();
    if (previous_length) {
        wipe_bytes(previous->bits, previous_length);
        (void)efi_free_pool(previous);   // wiped already; a refused free only keeps zeros
    }
    return EFI_SUCCESS;
}

// Slots of one descriptor: the alignment-aligned starts of `rounded` bytes inside it and within
// [minimum, maximum]; *first gets the lowest. 0 for memory that may not hold the kernel proper.
static uint64_t descriptor_slots(const EFI_MEMORY_DESCRIPTOR *d, uint64_t rounded, uint64_t alignment,
                                 uint64_t minimum, uint64_t maximum, uint64_t *first) {
    if (d->Type != EfiConventionalMemory || (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) ||
        (soft_reserve_wanted() && (d->Attribute & EFI_MEMORY_SP)) || d->NumberOfPages == 0 ||
        !memory_descriptor_fits(d))
        return 0;
    uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1;
    if (end > maximum)
        end = maximum;
    if (end < rounded)
        return 0;
    const uint64_t start = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
    // No aligned start within reach: rounding up would wrap to 0.
    if (start > end || start > UINT64_MAX - (alignment - 1))
        return 0;
    *first = (start + alignment - 1) & ~(alignment - 1);
    const uint64_t last = (end + 1 - rounded) & ~(alignment - 1);
    return last >= *first ? (last - *first) / alignment + 1 : 0;
}

EFI_STATUS random_placement_alloc(uint64_t size, uint64_t alignment, uint64_t *out, uint32_t seed32,
                                  EFI_MEMORY_TYPE memory_type, uint64_t minimum, uint64_t maximum) {
    pool_ptr<boot_memory_map> map;
    EFI_STATUS status = read_memory_map(map.out(), false);
    if (status != EFI_SUCCESS)
        return status;
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    if (!minimum)
        minimum = alignment;
    const uint64_t rounded = pages_for(size) * EFI_PAGE_SIZE;
    const uint64_t count = map->map_size / map->descriptor_size;
    auto descriptor = [&](uint64_t i) { return (EFI_MEMORY_DESCRIPTOR *)(map->descriptors + i * map->descriptor_size); };

    // First pass: each descriptor's slot count, kept in its virtual-start field.
    uint64_t total = 0, reliable = 0, first = 0;
    for (uint64_t i = 0; i < count; i++) {
        EFI_MEMORY_DESCRIPTOR *d = descriptor(i);
        const uint64_t slots = descriptor_slots(d, rounded, alignment, minimum, maximum, &first);
        d->VirtualStart = slots;
        total += slots;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE)
            reliable += slots;
    }
    if (reliable)
        total = reliable;

    status = EFI_OUT_OF_RESOURCES;
    if (total) {
        // Taken in 128 bits: with 2^32 slots or more the 64-bit product would wrap.
        uint64_t target = (uint64_t)(((unsigned __int128)total * seed32) >> 32);
        for (uint64_t i = 0; i < count; i++) {
            const EFI_MEMORY_DESCRIPTOR *d = descriptor(i);
            if (reliable && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE))
                continue;
            if (target >= d->VirtualStart) {
                target -= d->VirtualStart;
                continue;
            }
            const uint64_t start = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
            EFI_PHYSICAL_ADDRESS address = ((start + alignment - 1) & ~(alignment - 1)) + target * alignment;
            status = efi_allocate_pages(AllocateAddress, memory_type, rounded / EFI_PAGE_SIZE, &address);
            if (status == EFI_SUCCESS)
                *out = address;
            break;
        }
    }
    return status;
}
