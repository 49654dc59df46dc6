// Switching between 4- and 5-level paging on the boot-protocol path, through a small trampoline
// copied into low memory (the change needs paging off, which needs leaving 64-bit mode).
#pragma once

#include <stdint.h>

struct boot_param_page;

// The trampoline template (read-only data): 0x66 bytes of code, the u16 offset of the far jump's
// target field to relocate, zero fill.
constexpr uint32_t PAGING_TRAMPOLINE_SIZE = 160;
constexpr uint32_t PAGING_TRAMPOLINE_CODE_SIZE = 0x66;
constexpr uint32_t PAGING_TRAMPOLINE_RELOC_FIELD = 0x66;
extern "C" const uint8_t paging_switch_trampoline[PAGING_TRAMPOLINE_SIZE];

// Copies the first `bytes` of the template to `code` and makes its far-jump target absolute.
void paging_trampoline_copy(uint8_t *code, uint32_t bytes);

// Settles the paging mode of the boot: sanitises the page, sets the 5-level globals when 5-level
// paging is wanted and switches when the current mode differs; `top_table_page` receives the new
// top-level table after a switch.
extern "C" void paging_mode_configure(boot_param_page *page, uint64_t top_table_page);

// Where the trampoline's two pages go: below the low-memory limit (from the BIOS data area, read
// only when the page does not name UEFI firmware), inside the highest usable e820 entry below it.
uint64_t paging_trampoline_place(const boot_param_page *page);

// Whether 5-level paging is wanted: the processor has it and the command line lacks "no5lvl".
bool paging_5level_wanted();

// The processor's physical-address width (CPUID leaf 0x80000008; 36 without the leaf, 52 for a
// value that cannot be one). paging_mode_configure records it in phys_address_bits (0 until then)
// for the identity map's bound of physical reads.
uint32_t cpu_physical_address_bits();
extern uint32_t phys_address_bits;

// The processor side (paging-mode-hw.cpp).
uint64_t cr4_read();
uint16_t bios_data_read16(uint32_t address);
void paging_trampoline_call(uint64_t code, uint64_t top_table);
#if KELVARN_HOST
extern uint64_t paging_host_cr4;  // what cr4_read answers
// What bios_data_read16 answers at 0x413 and 0x40e, and how often it was called.
struct paging_host_bda_table {
    uint16_t low_memory_kib, ebda_segment;
    uint32_t reads;
};
extern paging_host_bda_table paging_host_bda;
#endif
