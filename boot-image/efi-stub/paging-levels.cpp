// The EFI path's paging-depth switch through the shared trampoline template.
#include "paging-levels.h"

#include "boot-string.h"
#include "cc-guest.h"
#include "cpu-features.h"
#include "ident-map.h"
#include "memory-attributes.h"
#include "memory-map.h"
#include "owned-move.h"
#include "paging-mode.h"
#include "stub-firmware.h"
#include "stub-options.h"

// Changes between 4-level and 5-level paging in two stages. The set-up runs while the firmware can
// still allocate, and records the address of a code page followed by a page for a table. The
// switch later reads that address, finds or builds a top-level table the trampoline can load, and
// enters the code page. A zero address makes the switch return at once, so the set-up has to come
// first.
uint64_t efi_trampoline_pages;

const uint64_t trampoline_gdt[3] = { 0, UINT64_C(0x00cf9b000000ffff), UINT64_C(0x00af9b000000ffff) };

EFI_STATUS efi_setup_5level_paging(PageBlock *owner) {
    efi_trampoline_pages = 0;
    if (!firmware_is_64bit)
        return EFI_SUCCESS;
    uint32_t a, b, c, d;
    cpuid_query(0, 0, &a, &b, &c, &d);
    // Leaf 7 may be queried only if leaf 0 reports a maximum of at least 7; its ECX bit 16 then
    // tells whether 5-level paging exists.
    if (a <= 6)
        return EFI_SUCCESS;
    cpuid_query(7, 0, &a, &b, &c, &d);
    if (!((c >> 16) & 1))
        return EFI_SUCCESS;

    uint64_t address = 0;
    // The depth bit in CR4 cannot change in long mode, so the switch passes through 32-bit code,
    // which reaches only addresses below 4 GiB.
    EFI_STATUS status = alloc_pages_below(0x2000, &address, UINT64_C(0xffffffff));
    if (status != EFI_SUCCESS)
        return status;
    PageBlock pages{address, 2};
    uint8_t *code = pages.bytes();
    paging_trampoline_copy(code, PAGING_TRAMPOLINE_CODE_SIZE);
    mem_fill(code + PAGING_TRAMPOLINE_CODE_SIZE, 0x90, 4096 - PAGING_TRAMPOLINE_CODE_SIZE);
    efi_trampoline_pages = address;
    // Pages whose attributes were changed (read-only, executable) must not go back to the firmware:
    // from the first attempt on, they stay allocated whatever fails.
    if (efi_memory_attribute || efi_dxe_services)
        (void)pages.release();
    else
        *owner = owned_move(pages);
    // Not looked at: a refusal leaves the page as the firmware mapped it.
    (void)unprotect_range(address, 4096);
    return EFI_SUCCESS;
}

void switch_paging_levels() {
    const bool current = (cr4_read() >> 12) & 1;
    const bool wanted = !stub_options.no5lvl;
    // Without 5-level support `wanted` may still be true while `current` is false; the zero
    // address stops the switch there.
    if (current == wanted || !efi_trampoline_pages)
        return;
    const uint64_t mask = paging_phys_mask & ~memory_encryption_mask & ~UINT64_C(0xfff);
    const uint64_t root = cr3_read() & mask;
    uint64_t *page1 = (uint64_t *)(uintptr_t)(efi_trampoline_pages + 4096);
    uint64_t table;
    if (wanted) {
        mem_fill(page1, 0, 4096);
        // 0x67 is present, writable, user, accessed and dirty. Entry 0 spans 2^48 bytes, so the
        // old 4-level tree keeps translating the same low addresses.
        page1[0] = root | 0x67;
        table = (uint64_t)(uintptr_t)page1;
    } else {
        // Entry 0 of a 5-level root already points at a 4-level root. Above 4 GiB it is copied
        // down; the copied entries still lead to the same lower tables.
        table = *(const uint64_t *)(uintptr_t)root & mask;
        if (table > UINT64_C(0xffffffff)) {
            mem_copy(page1, (const void *)(uintptr_t)table, 4096);
            table = (uint64_t)(uintptr_t)page1;
        }
    }
    static trampoline_gdt_pointer gdt;
    // A descriptor-table limit is the last valid byte offset: three 8-byte entries give 23.
    gdt.limit = sizeof trampoline_gdt - 1;
    gdt.base = (uint64_t)(uintptr_t)trampoline_gdt;
    efi_trampoline_enter(efi_trampoline_pages, table, &gdt);
}

#if KELVARN_HOST
efi_trampoline_host_call efi_trampoline_host;
void efi_trampoline_enter(uint64_t code, uint64_t top_table, const trampoline_gdt_pointer *) {
    efi_trampoline_host.code = code;
    efi_trampoline_host.top_table = top_table;
    efi_trampoline_host.calls++;
}
#endif
