// Control registers, the exception-table load and cache flushes of the identity-map code (image
// only).
#include "ident-map.h"

// Inline assembly beneath the mapping and fault code; host builds use the substitutes in
// ident-map.cpp.
uint64_t cr3_read() {
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

// Writing back the same value still flushes non-global TLB entries.
void cr3_write(uint64_t value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

uint64_t cr2_read() {
    uint64_t v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}

void idt_load(const idt_pointer *pointer) { asm volatile("lidt %0" : : "m"(*pointer)); }

void cache_flush_page(uint64_t address) {
    asm volatile("mfence" ::: "memory");
    // One flush per 64-byte line, so 64 for a page-aligned address.
    for (uint64_t a = address; a < address + 4096; a += 64)
        asm volatile("clflush %0" : "+m"(*(volatile uint8_t *)(uintptr_t)a));
}

// Volatile keeps the compiler from dropping the unused read.
void address_touch(uint64_t address) { (void)*(volatile uint64_t *)(uintptr_t)address; }
