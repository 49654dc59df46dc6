// The paging-mode switch of the boot-protocol path and the trampoline template it shares with the
// EFI path.
#include "paging-mode.h"

#include "boot-main.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cc-guest.h"
#include "cpu-features.h"
#include "ident-map.h"
#include "precopy.h"

// The template. Entered by a call in 64-bit mode with the new top-level table (below 4 GiB) in
// RDI: it saves the callee-saved registers and the stack pointer's upper half, drops to 32-bit
// compatibility mode (selector 0x08), turns paging off, loads CR3, makes sure long mode is
// enabled, toggles LA57, turns paging on and far-jumps back to 64-bit code (selector 0x10) at the
// epilogue, whose address is made absolute when the template is copied. The 32-bit part uses no
// stack: the stack may lie above 4 GiB.
asm(R"(
	.section .rodata,"a",@progbits
	.balign 16
	.globl paging_switch_trampoline
	.hidden paging_switch_trampoline
paging_switch_trampoline:
	.code64
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rbx
	shrq	$32, %rbx
	leaq	(paging_switch_trampoline + 0x2f)(%rip), %rax
	pushq	$0x08
	pushq	%rax
	lretq
	.org	paging_switch_trampoline + 0x1d
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	retq
	.org	paging_switch_trampoline + 0x2f
	.code32
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$12, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0
	.byte	0xea
	.org	paging_switch_trampoline + 0x60
	.long	0x1d
	.word	0x10
	.word	0x60
	.org	paging_switch_trampoline + 0xa0
	.code64
	.text
)");

static const boot_param_range paging_preserve_table[BOOT_PARAM_PRESERVE_COUNT] = {
    { 0x000, 0x40 }, { 0x040, 0x14 }, { 0x058, 8 },     { 0x060, 0x10 }, { 0x080, 0x10 },
    { 0x090, 0x10 }, { 0x0a0, 0x10 }, { 0x0b0, 0x10 },  { 0x1c0, 0x20 }, { 0x1e0, 4 },
    { 0x1e4, 4 },    { 0x1e8, 1 },    { 0x1e9, 1 },     { 0x1ea, 1 },    { 0x290, 0x40 },
    { 0x1ec, 1 },    { 0x1f1, 0x7b }, { 0x2d0, 0xa00 }, { 0xd00, 0x1ec }, { 0x13c, 4 },
};

// Used before the image copies itself only.
PRECOPY_SCRATCH static uint8_t paging_sanitise_scratch[4096];
PRECOPY_SCRATCH static uint8_t trampoline_save_area[0x2000];
PRECOPY_SCRATCH uint64_t paging_trampoline_address;

static constexpr uint64_t LOW_MEMORY_LIMIT = 0x9f000;
static constexpr uint64_t LOW_MEMORY_MINIMUM = 0x20000;
static constexpr uint64_t TRAMPOLINE_BYTES = 0x2000;
static constexpr uint32_t BDA_LOW_MEMORY_KIB = 0x413;
static constexpr uint32_t BDA_EBDA_SEGMENT = 0x40e;

uint64_t paging_trampoline_place(const boot_param_page *page) {
    uint64_t limit = LOW_MEMORY_LIMIT;
    const uint8_t *sig = page->firmware.signature;
    const bool efi = mem_compare(sig, FIRMWARE_SIGNATURE_32, 4) == 0 || mem_compare(sig, FIRMWARE_SIGNATURE_64, 4) == 0;
    // The BIOS data area exists only without UEFI firmware, which need not map page 0 at all.
    if (!efi) {
        uint64_t low = (uint64_t)bios_data_read16(BDA_LOW_MEMORY_KIB) * 1024;
        const uint64_t ebda = (uint64_t)bios_data_read16(BDA_EBDA_SEGMENT) * 16;
        if (low < LOW_MEMORY_MINIMUM || low > LOW_MEMORY_LIMIT)
            low = LOW_MEMORY_LIMIT;
        limit = (ebda > LOW_MEMORY_MINIMUM && ebda < low) ? ebda & ~UINT64_C(0xfff) : low & ~UINT64_C(0xfff);
    }
    uint32_t count = page->e820_count;
    if (count > E820_PAGE_RECORDS)
        count = E820_PAGE_RECORDS;
    for (uint32_t i = count; i-- > 0;) {
        const e820_entry &e = page->e820_records[i];
        if (e.address >= limit || e.type != E820_USABLE)
            continue;
        uint64_t end = e.address + e.size;
        if (end < e.address || end > limit)
            end = limit;
        const uint64_t place = (end & ~UINT64_C(0xfff)) - TRAMPOLINE_BYTES;
        if (place > limit)
            break;  // wrapped below 0
        if (place < e.address)
            continue;
        return place;
    }
    return limit - TRAMPOLINE_BYTES;
}

void paging_trampoline_copy(uint8_t *code, uint32_t bytes) {
    mem_move(code, paging_switch_trampoline, bytes);
    uint16_t field;
    mem_move(&field, paging_switch_trampoline + PAGING_TRAMPOLINE_RELOC_FIELD, 2);
    uint32_t target;
    mem_move(&target, code + field, 4);
    target += (uint32_t)(uintptr_t)code;
    mem_move(code + field, &target, 4);
}

PRECOPY_STATE uint32_t phys_address_bits = 0;

uint32_t cpu_physical_address_bits() {
    uint32_t a, b, c, d;
    cpuid_query(0x80000000, 0, &a, &b, &c, &d);
    if (a < 0x80000008 || a > 0x8000ffff)
        return 36;
    cpuid_query(0x80000008, 0, &a, &b, &c, &d);
    const uint32_t bits = a & 0xff;
    return bits >= 32 && bits <= 52 ? bits : 52;
}

bool paging_5level_wanted() {
    uint32_t a, b, c, d;
    cpuid_query(0, 0, &a, &b, &c, &d);
    if (a <= 6)
        return false;
    cpuid_query(7, 0, &a, &b, &c, &d);
    // "no5lvl" absent gives 0; no command line at all (-1) also means 4-level paging.
    return ((c >> 16) & 1) && cmdline_has_flag("no5lvl") == 0;
}

void paging_mode_configure(boot_param_page *page, uint64_t top_table_page) {
    boot_param_sanitise(page, paging_preserve_table, paging_sanitise_scratch);
    recorded_boot_page = page;
    // Read here, where a CPUID is answered without a GHCB page in an SEV-ES guest, for the bound
    // that physical reads after the copy keep to.
    phys_address_bits = cpu_physical_address_bits();

    const bool wanted = paging_5level_wanted();
    if (wanted) {
        paging_5level = 1;
        paging_top_shift = 48;
        paging_p4d_entries = 512;
    }
    const bool current = (cr4_read() >> 12) & 1;
    if (current == wanted)
        return;

    const uint64_t place = paging_trampoline_place(page);
    paging_trampoline_address = place;
    uint8_t *low = (uint8_t *)(uintptr_t)place;
    mem_move(trampoline_save_area, low, TRAMPOLINE_BYTES);
    mem_fill(low, 0, TRAMPOLINE_BYTES);

    paging_trampoline_copy(low + 4096, PAGING_TRAMPOLINE_SIZE);

    uint64_t *table = (uint64_t *)low;
    const uint64_t root = cr3_read() & paging_phys_mask & ~memory_encryption_mask & ~UINT64_C(0xfff);
    if (wanted)
        table[0] = root | 0x67;
    else
        mem_move(table, (const void *)(uintptr_t)(*(const uint64_t *)(uintptr_t)root & paging_phys_mask &
                                                  ~memory_encryption_mask & ~UINT64_C(0xfff)),
                 4096);

    paging_trampoline_call(place + 4096, place);

    mem_move((void *)(uintptr_t)top_table_page, low, 4096);
    cr3_write(top_table_page);
    mem_move(low, trampoline_save_area, TRAMPOLINE_BYTES);
}

#if KELVARN_HOST
uint64_t paging_host_cr4;
uint64_t cr4_read() { return paging_host_cr4; }
paging_host_bda_table paging_host_bda;
uint16_t bios_data_read16(uint32_t address) {
    paging_host_bda.reads++;
    return address == BDA_LOW_MEMORY_KIB ? paging_host_bda.low_memory_kib
           : address == BDA_EBDA_SEGMENT ? paging_host_bda.ebda_segment
                                         : 0;
}
void paging_trampoline_call(uint64_t, uint64_t) {}
#endif
