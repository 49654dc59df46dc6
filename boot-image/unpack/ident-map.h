// The identity map of the boot-protocol path: page tables built from a fixed pool inside the
// image in which every address maps to itself with 2 MiB pages, grown on demand by the page-fault
// handler; and the boot exception table (page faults, NMIs, #VC).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct boot_param_page;

// ---------------------------------------------------------------- paging globals
// Shared with the paging-mode switch and the guest code. Kept in initialised data: the paging
// mode is settled before the image copies itself, and the copy keeps what the original set.
extern uint64_t paging_phys_mask;      // the low 52 bits, without the encryption bit
extern uint32_t paging_5level;         // 1 with 5-level paging
extern uint32_t paging_top_shift;      // 39, or 48 with 5-level paging
extern uint32_t paging_p4d_entries;    // 1, or 512 with 5-level paging
extern uint64_t boot_top_table;        // top-level table of the boot map

constexpr uint64_t PTE_PRESENT = 0x1;
constexpr uint64_t PTE_LARGE = 0x80;
constexpr uint64_t PTE_GLOBAL = 0x100;
constexpr uint64_t PTE_TOP_LEVEL_MARK = UINT64_C(1) << 58;  // carried by top-level and fourth-level entries made here
constexpr uint64_t IDENT_LEAF_FLAGS = 0x1e3;
constexpr uint64_t IDENT_TABLE_FLAGS = 0x63;
constexpr uint64_t PAGE_2M = 0x200000;
constexpr uint64_t PAGE_1G = 0x40000000;

// ---------------------------------------------------------------- the mapping builder
struct ident_mapping_record {
    void *(*alloc_page)(void *context);   // a zeroed 4 KiB page, or null
    void (*free_page)(void *page, void *context);
    void *context;
    uint64_t leaf_flags;
    uint64_t offset;                       // added to the range, subtracted from leaf addresses
    bool direct_gbpages;                   // 1 GiB leaves allowed
    uint64_t table_flags;                  // 0: 0x63 | encryption mask
};

struct pgtable_pool {
    uint64_t buffer;
    uint64_t size;
    uint64_t used;
};

constexpr int IDENT_ENOMEM = -12;

// Maps [start, end) into the tables under `top`, keeping entries that exist. 0 or -12.
[[nodiscard]] int kernel_ident_mapping_init(ident_mapping_record *record, uint64_t *top, uint64_t start, uint64_t end);
void *pgtable_page_take(void *pool);

extern ident_mapping_record boot_mapping;
extern pgtable_pool boot_pgtable_pool;

// Rounds out to 2 MiB and maps into the boot map; a failure is fatal.
void ident_map_add(uint64_t start, uint64_t end);
// Builds the boot map (reusing the 32-bit entry's tables when they are the ones in use) with the
// image, the page, the command line and the extra-data list, and loads it.
extern "C" void ident_maps_setup(boot_param_page *page);
// Sets and clears bits of the 4 KiB entry that maps `address`, splitting its 2 MiB leaf once.
// 0, or -12 when no page is left for the split.
[[nodiscard]] int page_attr_set_clear(uint64_t address, uint64_t set, uint64_t clear);
[[nodiscard]] int mapping_clear_cbit(uint64_t address);
[[nodiscard]] int mapping_set_cbit(uint64_t address);
[[nodiscard]] int mapping_clear_present(uint64_t address);

// ---------------------------------------------------------------- exceptions
struct boot_exception_registers {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};

// A fault it cannot mend by mapping (present page, user or reserved-bit fault, no boot map in CR3
// yet, an address the map cannot hold) is reported and halts, as a fault on the GHCB page does.
extern "C" void boot_page_fault_handler(boot_exception_registers *registers, uint64_t error_code);
// The early table's #PF handler (before the copy, under the loader's map): reported; halts. A
// fault of the read in early_fault_read64 (early_fault_resume set) instead resumes at its fix-up.
extern "C" void boot_early_page_fault_handler(boot_exception_registers *registers, uint64_t error_code);
extern "C" uint64_t early_fault_resume;
// #GP (a non-canonical address, for one): reported like an unexpected page fault; halts.
extern "C" void boot_general_protection_handler(boot_exception_registers *registers, uint64_t error_code);
[[noreturn]] void page_fault_report(const char *message, uint64_t error_code, uint64_t address, uint64_t rip);
extern "C" void boot_nmi_counter(boot_exception_registers *registers, uint64_t error_code);
extern uint32_t boot_nmi_count;

struct __attribute__((packed)) idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type;
    uint16_t offset_mid;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);
struct __attribute__((packed)) idt_pointer {
    uint16_t limit;
    uint64_t base;
};
constexpr uint32_t BOOT_IDT_GATES = 32;
extern idt_gate boot_idt[BOOT_IDT_GATES];
extern idt_pointer boot_idt_pointer;

// The early form (64-bit entry, before the copy): #VC, NMI, #PF and #GP gates. Also records the
// page and bounds the physical reads of the code before the copy (phys_reach_end).
extern "C" void boot_idt_early_install(boot_param_page *page);
extern "C" void boot_idt_full_install();
void boot_idt_remove();

// ---------------------------------------------------------------- the processor (ident-map-hw.cpp)
uint64_t cr3_read();
void cr3_write(uint64_t value);
uint64_t cr2_read();
void idt_load(const idt_pointer *pointer);
void cache_flush_page(uint64_t address);
// Reads one word at the address, so a missing mapping is faulted in first.
void address_touch(uint64_t address);
extern "C" void pf_entry_stub();
extern "C" void nmi_entry_stub();
extern "C" void gp_entry_stub();
extern "C" void early_pf_entry_stub();

#if KELVARN_HOST
struct ident_host_hook_table {
    uint64_t cr3, cr2;
    uint32_t cr3_writes;
    const idt_pointer *loaded_idt;
};
extern ident_host_hook_table ident_host;
#endif
