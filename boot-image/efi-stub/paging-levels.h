// The paging-depth switch of the EFI path: before the exit from boot services two pages below
// 4 GiB receive a copy of the paging-mode trampoline and room for a new top-level table; after
// it the depth is switched when the processor's current one is not the wanted one.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "page-block.h"

// Prepares the trampoline pages on 64-bit firmware when the processor has 5-level paging. `owner`
// receives them while they may still go back to the firmware: the caller frees them when the start
// fails before the exit from boot services. Once the code page's attributes may have been changed
// (the memory attribute protocol or the DXE services are there), it stays empty and the pages stay
// allocated whatever fails, like the kernel pages.
[[nodiscard]] EFI_STATUS efi_setup_5level_paging(PageBlock *owner);
// Switches to 5-level paging (or to 4-level with "no5lvl") when the depth differs and the pages
// are there; the last step before the jump to the kernel proper.
void switch_paging_levels();

// The pages prepared (0 when none; cleared at the start of the set-up).
extern uint64_t efi_trampoline_pages;

struct __attribute__((packed)) trampoline_gdt_pointer {
    uint16_t limit;
    uint64_t base;
};
// Null, 32-bit code (0x08), 64-bit code (0x10).
extern const uint64_t trampoline_gdt[3];

// Loads the descriptor table and calls the trampoline code with the new top-level table
// (paging-levels-hw.cpp; interrupts off).
void efi_trampoline_enter(uint64_t code, uint64_t top_table, const trampoline_gdt_pointer *gdt);
#if KELVARN_HOST
// Host builds: the last call's arguments.
struct efi_trampoline_host_call {
    uint64_t code, top_table;
    uint32_t calls;
};
extern efi_trampoline_host_call efi_trampoline_host;
#endif
