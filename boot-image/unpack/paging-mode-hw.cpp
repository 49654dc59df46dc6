// CR4, the BIOS data area and the call into the copied trampoline (image only).
#include "paging-mode.h"

uint64_t cr4_read() {
    uint64_t v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

uint16_t bios_data_read16(uint32_t address) { return *(const volatile uint16_t *)(uintptr_t)address; }

void paging_trampoline_call(uint64_t code, uint64_t top_table) {
    ((void (*)(uint64_t))(uintptr_t)code)(top_table);
}
