// Physical memory in the image: identity-mapped.
#include "acpi.h"

const void *phys_map(uint64_t address, uint64_t size) {
    if (size && address + (size - 1) < address)
        return nullptr;
    return (const void *)(uintptr_t)address;
}
