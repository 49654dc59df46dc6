// The call into the EFI path's trampoline copy (image only).
#include "paging-levels.h"

void efi_trampoline_enter(uint64_t code, uint64_t top_table, const trampoline_gdt_pointer *gdt) {
    asm volatile("cli\n\tlgdt %0" : : "m"(*gdt) : "memory");
    ((void (*)(uint64_t))(uintptr_t)code)(top_table);
}
