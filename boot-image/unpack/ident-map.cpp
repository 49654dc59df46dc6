// The boot-protocol path's identity map and boot exception table.
#include "ident-map.h"

#include "acpi.h"
#include "boot-main.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cc-guest.h"
#include "early-console.h"
#include "paging-mode.h"
#include "precopy.h"

PRECOPY_STATE uint64_t paging_phys_mask = (UINT64_C(1) << 52) - 1;
PRECOPY_STATE uint32_t paging_5level = 0;
PRECOPY_STATE uint32_t paging_top_shift = 39;
PRECOPY_STATE uint32_t paging_p4d_entries = 1;
uint64_t boot_top_table;

ident_mapping_record boot_mapping;
pgtable_pool boot_pgtable_pool;
// NMIs may come before the copy too (the early table has a gate for them): counted where the copy
// keeps the count.
PRECOPY_STATE uint32_t boot_nmi_count = 0;
// The early form serves until the copy installs the full one into its own, zeroed, table.
alignas(16) PRECOPY_SCRATCH idt_gate boot_idt[BOOT_IDT_GATES];
PRECOPY_SCRATCH idt_pointer boot_idt_pointer;

// The table an entry (or CR3) points at: its address, and the same as a pointer.
static uint64_t table_address(uint64_t entry) { return entry & paging_phys_mask & ~UINT64_C(0xfff); }
static uint64_t *table_of(uint64_t entry) { return (uint64_t *)(uintptr_t)table_address(entry); }

// The end of the span of `size` bytes that holds addr, capped at end (also when it wraps).
static uint64_t span_end(uint64_t addr, uint64_t size, uint64_t end) {
    const uint64_t next = (addr & ~(size - 1)) + size;
    return (next == 0 || next > end) ? end : next;
}

static uint64_t *page_take(ident_mapping_record *r) { return (uint64_t *)r->alloc_page(r->context); }

static void fill_directory(ident_mapping_record *r, uint64_t *pmd, uint64_t addr, uint64_t end) {
    for (addr &= ~(PAGE_2M - 1); addr < end; addr += PAGE_2M) {
        uint64_t &e = pmd[(addr >> 21) & 511];
        if (e & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL))
            continue;
        e = (addr - r->offset) | r->leaf_flags;
        if (addr + PAGE_2M < addr)
            break;
    }
}

static int fill_third(ident_mapping_record *r, uint64_t *pud, uint64_t addr, uint64_t end) {
    while (addr < end) {
        const uint64_t next = span_end(addr, PAGE_1G, end);
        uint64_t &e = pud[(addr >> 30) & 511];
        if (!(e & PTE_LARGE)) {
            if (r->direct_gbpages && !(e & PTE_PRESENT) && !(addr & (PAGE_1G - 1)) && !(next & (PAGE_1G - 1))) {
                e = (addr - r->offset) | r->leaf_flags;
            } else if (e & PTE_PRESENT) {
                fill_directory(r, table_of(e), addr, next);
            } else {
                uint64_t *pmd = page_take(r);
                if (!pmd)
                    return IDENT_ENOMEM;
                fill_directory(r, pmd, addr, next);
                e = (uint64_t)(uintptr_t)pmd | r->table_flags;
            }
        }
        addr = next;
    }
    return 0;
}

// A level above the third: the top level with 5-level paging (spans of 2^48), the fourth level
// (spans of 2^39). Entries made here carry bit 58.
static int fill_upper(ident_mapping_record *r, uint64_t *table, uint64_t addr, uint64_t end, uint32_t shift) {
    while (addr < end) {
        const uint64_t next = span_end(addr, UINT64_C(1) << shift, end);
        uint64_t &e = table[(addr >> shift) & 511];
        uint64_t *lower = (e & PTE_PRESENT) ? table_of(e) : page_take(r);
        if (!lower)
            return IDENT_ENOMEM;
        const int rc = shift == 39 ? fill_third(r, lower, addr, next) : fill_upper(r, lower, addr, next, 39);
        if (!(e & PTE_PRESENT))
            e = (uint64_t)(uintptr_t)lower | r->table_flags | PTE_TOP_LEVEL_MARK;
        if (rc)
            return rc;
        addr = next;
    }
    return 0;
}

int kernel_ident_mapping_init(ident_mapping_record *r, uint64_t *top, uint64_t start, uint64_t end) {
    const uint64_t addr = start + r->offset;
    end += r->offset;
    if (!r->table_flags)
        r->table_flags = IDENT_TABLE_FLAGS | memory_encryption_mask;
    // With 4-level paging the fourth level is folded into the top-level table.
    return fill_upper(r, top, addr, end, paging_top_shift);
}

void *pgtable_page_take(void *context) {
    pgtable_pool *pool = (pgtable_pool *)context;
    if (pool->used >= pool->size)
        return nullptr;
    void *page = (void *)(uintptr_t)(pool->buffer + pool->used);
    pool->used += 4096;
    return page;
}

static const char ident_map_failed[] = "Error: kernel_ident_mapping_init() failed\n";

void ident_map_add(uint64_t start, uint64_t end) {
    start &= ~(PAGE_2M - 1);
    const uint64_t rounded = (end + PAGE_2M - 1) & ~(PAGE_2M - 1);
    end = rounded < end ? ~(PAGE_2M - 1) : rounded;  // a range reaching the top stops below it
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(&boot_mapping, (uint64_t *)(uintptr_t)boot_top_table, start, end))
        boot_fatal(ident_map_failed);
}

static void map_range(uint64_t start, uint64_t bytes) { ident_map_add(start, start + bytes); }

// ident_map_add without the halt: false when the pool cannot take the range.
static bool map_range_try(uint64_t start, uint64_t bytes) {
    const uint64_t end = start + bytes;
    const uint64_t rounded = (end + PAGE_2M - 1) & ~(PAGE_2M - 1);
    return kernel_ident_mapping_init(&boot_mapping, (uint64_t *)(uintptr_t)boot_top_table, start & ~(PAGE_2M - 1),
                                     rounded < end ? ~(PAGE_2M - 1) : rounded) == 0;
}

// Pages the extra-data list may not take: the faults of the unpacking (the kernel's buffer, the
// firmware's tables) map on demand from the same pool.
static constexpr uint64_t POOL_DEMAND_RESERVE = 4 * 4096;

// Maps the loader's list node by node, each header before it is read. A legal list can name more
// gigabytes than the pool has tables for: where a node does not fit, the list counts as cut
// there (random placement is then off, and the driver warns), instead of halting.
static void extra_data_map(const boot_param_page *page) {
    boot_pgtable_pool.size -= POOL_DEMAND_RESERVE;
    extra_data_cursor cursor = extra_data_begin(page);
    uint32_t mapped = 0;
    for (;;) {
        // Below 4 GiB the entry's own map serves; a header the walk refuses (out of reach) is
        // not mapped: the walk cuts there itself.
        const uint64_t next = cursor.next;
        bool fits = !next || !extra_data_high_nodes || !phys_range_reachable(next, sizeof(extra_data_node)) ||
                    map_range_try(next, sizeof(extra_data_node));
        uint64_t node_address = 0;
        const extra_data_node *node = fits ? extra_data_step(&cursor, &node_address) : nullptr;
        if (node)
            fits = map_range_try(node_address, sizeof *node + (uint64_t)extra_data_len(node));
        if (!fits) {
            extra_data_walk_limit = mapped;
            break;
        }
        if (!node)
            break;
        mapped++;
    }
    boot_pgtable_pool.size += POOL_DEMAND_RESERVE;
}

// Whether CR3 holds the boot map: until it does, a fault cannot be mended by mapping.
static bool boot_map_live() { return boot_top_table && table_address(cr3_read()) == boot_top_table; }

// What physical reads may reach from now on: below 2^(physical-address width), as the paging-mode
// code read it before the copy (52 bits when it did not), and inside the canonical half of the
// paging in use.
static void phys_reach_setup(uint32_t width, bool five_level) {
    const uint64_t canonical_end = UINT64_C(1) << (five_level ? 56 : 47);
    const uint64_t width_end = UINT64_C(1) << (width ? width : 52);
    phys_reach_end = width_end < canonical_end ? width_end : canonical_end;
}

void ident_maps_setup(boot_param_page *page) {
    boot_mapping.alloc_page = pgtable_page_take;
    boot_mapping.free_page = nullptr;
    boot_mapping.context = &boot_pgtable_pool;
    boot_mapping.offset = 0;
    boot_mapping.direct_gbpages = false;
    boot_mapping.table_flags = IDENT_TABLE_FLAGS | memory_encryption_mask;
    boot_mapping.leaf_flags = IDENT_LEAF_FLAGS | memory_encryption_mask;
    paging_phys_mask &= ~memory_encryption_mask;
    boot_pgtable_pool.used = 0;

    const boot_image_bounds image = boot_image_bounds_get();
    uint64_t top = table_address(cr3_read());
    const uint64_t fourth = paging_5level ? table_address(*(uint64_t *)(uintptr_t)top) : top;
    // The 32-bit entry's six tables in use (possibly under a fifth level added since): keep them.
    const bool reuse = fourth == image.pgtable;
    boot_pgtable_pool.buffer = image.pgtable + (reuse ? 6 * 4096 : 0);
    boot_pgtable_pool.size = reuse ? 26 * 4096 : 32 * 4096;
    mem_fill((void *)(uintptr_t)boot_pgtable_pool.buffer, 0, boot_pgtable_pool.size);
    if (!reuse)
        top = (uint64_t)(uintptr_t)pgtable_page_take(&boot_pgtable_pool);
    boot_top_table = top;

    // The reach first: the command line's address is followed only within it (one beyond it
    // counts as none, so that no leaf is written for an address the processor cannot use).
    phys_reach_setup(phys_address_bits, paging_5level);
    map_range(image.head, image.end - image.head);
    recorded_boot_page = page;
    map_range((uint64_t)(uintptr_t)page, 4096);
    const uint64_t cmdline = cmdline_address();
    map_range(cmdline, phys_range_reachable(cmdline, 2048) ? 2048 : phys_reach_end - cmdline);

    boot_top_table = sev_prepare_ident_maps(boot_top_table);
    cr3_write(boot_top_table);
    snp_features_enforce();
    // On the 64-bit entry the loader may put nodes anywhere: they are read through the new tables,
    // which map what the walk touches. The 32-bit entry's loader has nothing above 4 GiB.
    extra_data_high_nodes = !reuse;
    // The list is the loader's: the shared walk stops at a loop or a node out of reach.
    extra_data_map(page);
}

// ---------------------------------------------------------------- page attributes
int page_attr_set_clear(uint64_t address, uint64_t set, uint64_t clear) {
    address_touch(address);
    uint64_t *table = (uint64_t *)(uintptr_t)boot_top_table;
    if (paging_5level)
        table = table_of(table[(address >> 48) & 511]);
    table = table_of(table[(address >> 39) & 511]);
    table = table_of(table[(address >> 30) & 511]);
    uint64_t &pmd_entry = table[(address >> 21) & 511];
    if (pmd_entry & PTE_LARGE) {
        uint64_t *pte_table = (uint64_t *)pgtable_page_take(&boot_pgtable_pool);
        if (!pte_table)
            return IDENT_ENOMEM;
        const uint64_t base = address & ~(PAGE_2M - 1);
        for (uint32_t i = 0; i < 512; i++)
            pte_table[i] = (base + i * UINT64_C(4096)) | (boot_mapping.leaf_flags & ~PTE_LARGE);
        pmd_entry = (uint64_t)(uintptr_t)pte_table | boot_mapping.table_flags;
        cr3_write(cr3_read());
    }
    uint64_t &pte = table_of(pmd_entry)[(address >> 12) & 511];
    const uint64_t page = address & ~UINT64_C(0xfff);
    if (memory_encryption_mask && ((set | clear) & memory_encryption_mask)) {
        cache_flush_page(page);
        if (clear)
            snp_page_to_shared(page);
    }
    pte = (pte | set) & ~clear;
    if (memory_encryption_mask && (set & memory_encryption_mask))
        snp_page_to_private(page);
    cr3_write(cr3_read());
    return 0;
}

int mapping_clear_cbit(uint64_t address) { return page_attr_set_clear(address, 0, memory_encryption_mask); }
int mapping_set_cbit(uint64_t address) { return page_attr_set_clear(address, memory_encryption_mask, 0); }
int mapping_clear_present(uint64_t address) { return page_attr_set_clear(address, 0, PTE_PRESENT); }

// ---------------------------------------------------------------- exceptions
// Set while a report is printed: a fault inside it (the console's own reads) halts at once.
PRECOPY_SCRATCH static bool fault_reporting;

void page_fault_report(const char *message, uint64_t error_code, uint64_t address, uint64_t rip) {
    if (fault_reporting)
        cpu_halt_forever();
    fault_reporting = true;
    boot_report_console(address);
    console_put_string(message);
    console_put_string("\nError Code: ");
    console_put_hex(error_code);
    console_put_string("\nCR2: 0x");
    console_put_hex(address);
    console_put_string("\nRIP relative to _head: 0x");
    console_put_hex(rip - boot_image_bounds_get().head);
    console_put_string("\n");
    boot_fatal("Stopping.\n");
}

void boot_page_fault_handler(boot_exception_registers *registers, uint64_t error_code) {
    const uint64_t address = cr2_read();
    const bool ghcb = is_boot_ghcb_page(address & ~UINT64_C(0xfff));
    // Mapping mends a fault only with the boot map in CR3, and only for a block it can hold: the
    // top 2 MiB of the address space end where they wrap, and what lies beyond the physical
    // reach would map with reserved bits set. Anything else would fault again and again.
    const uint64_t start = address & ~(PAGE_2M - 1);
    if ((error_code & (1 | 4 | 8)) || !boot_map_live() || start + PAGE_2M == 0 ||
        !phys_range_reachable(start, PAGE_2M))
        page_fault_report("Unexpected page-fault:", error_code, address, registers->rip);
    if (ghcb)
        page_fault_report("Page-fault on GHCB page:", error_code, address, registers->rip);
    if (kernel_ident_mapping_init(&boot_mapping, (uint64_t *)(uintptr_t)boot_top_table, start, start + PAGE_2M))
        boot_fatal(ident_map_failed);
}

PRECOPY_SCRATCH uint64_t early_fault_resume;

void boot_early_page_fault_handler(boot_exception_registers *registers, uint64_t error_code) {
    if (const uint64_t resume = early_fault_resume) {
        early_fault_resume = 0;
        registers->rip = resume;
        return;
    }
    page_fault_report("Unexpected page-fault:", error_code, cr2_read(), registers->rip);
}

void boot_general_protection_handler(boot_exception_registers *registers, uint64_t error_code) {
    page_fault_report("Unexpected general-protection fault:", error_code, cr2_read(), registers->rip);
}

void boot_nmi_counter(boot_exception_registers *, uint64_t) { boot_nmi_count++; }

static void gate_set(uint32_t vector, void (*handler)()) {
    idt_gate &g = boot_idt[vector];
    if (!handler) {
        mem_fill(&g, 0, sizeof g);
        return;
    }
    const uint64_t a = (uint64_t)(uintptr_t)handler;
    g.offset_low = (uint16_t)a;
    g.selector = 0x10;
    g.ist = 0;
    g.type = 0x8f;
    g.offset_mid = (uint16_t)(a >> 16);
    g.offset_high = (uint32_t)(a >> 32);
    g.reserved = 0;
}

static void idt_install() {
    boot_idt_pointer.limit = sizeof boot_idt - 1;
    boot_idt_pointer.base = (uint64_t)(uintptr_t)boot_idt;
    idt_load(&boot_idt_pointer);
}

void boot_idt_early_install(boot_param_page *page) {
    // No fault before the copy can be mended (the loader's map is in use): #PF and #GP are
    // reported, not left to reset the machine.
    gate_set(29, vc_stage1_entry_stub);
    gate_set(2, nmi_entry_stub);
    gate_set(14, early_pf_entry_stub);
    gate_set(13, gp_entry_stub);
    idt_install();
    recorded_boot_page = page;
    // What the code before the copy may follow of the loader's addresses: within the processor's
    // width and canonical under the loader's paging (identity-mapped, as the entry requires). A
    // CPUID here is served by the #VC gate in an SEV-ES guest.
    phys_reach_setup(cpu_physical_address_bits(), (cr4_read() >> 12) & 1);
}

void boot_idt_full_install() {
    gate_set(14, pf_entry_stub);
    gate_set(2, nmi_entry_stub);
    gate_set(13, gp_entry_stub);
    gate_set(29, (sev_status & 2) ? vc_stage2_entry_stub : nullptr);
    idt_install();
}

void boot_idt_remove() {
    ghcb_boot_shutdown();
    static idt_pointer empty;
    empty.limit = 0;
    empty.base = 0;
    idt_load(&empty);
}

#if KELVARN_HOST
ident_host_hook_table ident_host;
uint64_t cr3_read() { return ident_host.cr3; }
void cr3_write(uint64_t value) {
    ident_host.cr3 = value;
    ident_host.cr3_writes++;
}
uint64_t cr2_read() { return ident_host.cr2; }
void idt_load(const idt_pointer *pointer) { ident_host.loaded_idt = pointer; }
void cache_flush_page(uint64_t) {}
void address_touch(uint64_t) {}
extern "C" void pf_entry_stub() {}
extern "C" void nmi_entry_stub() {}
extern "C" void gp_entry_stub() {}
extern "C" void early_pf_entry_stub() {}
#endif
