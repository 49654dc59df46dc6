// What only the image has: where the running image lies (from the link's symbols), and reads of the
// loader's page tables that survive a fault.
#include "boot-main.h"

#include "acpi.h"
#include "boot-header.h"

// Symbols of this link: reached PC-relative, never through a GOT entry.
#pragma GCC visibility push(hidden)
#include "image-constants.h"
extern "C" {
extern uint8_t _head[];
extern uint8_t _image_end[];
extern uint8_t _pgtable[];
uint32_t early_fault_read64(uint64_t address, uint64_t *value);
}
#pragma GCC visibility pop

bool loader_table_read(uint64_t address, uint64_t *value) {
    return phys_range_reachable(address, 8) && early_fault_read64(address, value);
}

boot_image_bounds boot_image_bounds_get() {
    const uint64_t head = (uint64_t)(uintptr_t)_head;
    const uint64_t end = (uint64_t)(uintptr_t)_image_end;
    const uint64_t payload_end = (uint64_t)(uintptr_t)compressed_kernel_payload + payload_input_length - head;
    return { head, end, (uint64_t)(uintptr_t)_pgtable,
             boot_memory_size_from(payload_output_length, kernel_memory_size, end - head, payload_end) };
}
