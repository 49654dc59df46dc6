// Physical memory in the image: identity-mapped.
#include "acpi.h"

const void *phys_map(uint64_t address, uint64_t size) {
    return phys_range_reachable(address, size) ? (const void *)(uintptr_t)address : nullptr;
}
