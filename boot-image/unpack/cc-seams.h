// The processor instructions the confidential-guest code uses, one function per instruction, so
// that host tests drive the same code against a simulated processor and hypervisor. CPUID,
// RDRAND, CR3 and reading CR4 have their seams in cpu-features.h, random.h, ident-map.h and
// paging-mode.h (on the host cr4_read answers paging_host_cr4, which cr4_write sets).
#pragma once

#include <stdint.h>

uint64_t msr_read(uint32_t msr);
void msr_write(uint32_t msr, uint64_t value);
// VMGEXIT: hands control to the hypervisor, which reads the GHCB MSR (and the GHCB page).
void vmgexit();
// PVALIDATE: returns EAX; *unchanged receives the carry flag (the page's state did not change).
uint32_t pvalidate(uint64_t virtual_address, uint32_t page_size, uint32_t validate, bool *unchanged);
// RMPADJUST: returns EAX.
uint32_t rmpadjust(uint64_t virtual_address, uint32_t page_size, uint64_t attributes);
// An SVSM call through VMGEXIT: loads RAX, RCX, RDX, R8 and R9 from `in`, sets *pending to 1,
// VMGEXIT, exchanges *pending with 0 atomically (returning the old value) and stores the five
// registers into `out`.
uint8_t svsm_vmgexit(const uint64_t in[5], uint64_t out[5], uint8_t *pending);
// TDCALL with the thirteen registers of a TDCALL argument record (RCX ... RSI); `write_back`
// stores the first `write_back` registers back into the record after the call; returns RAX.
uint64_t tdcall(uint64_t leaf, uint64_t regs[13], uint32_t load, uint32_t write_back);
void cr4_write(uint64_t value);
uint64_t xgetbv(uint32_t index);
// Disables interrupts; returns whether they were enabled.
bool interrupts_save_disable();
void interrupts_restore(bool enabled);
// A memory read the compiler keeps (touching a validated page).
void memory_touch(const volatile uint8_t *address);

// Loads CR3 = top_table, compares *slot with value through the new tables, and loads the old CR3
// back, all without touching the stack in between.
bool cbit_probe_through(uint64_t top_table, const volatile uint64_t *slot, uint64_t value);
// The failed encryption-bit check: stack pointer to 2^64 - 4096, then halt for good.
[[noreturn]] void halt_with_stack_moved();

#if KELVARN_HOST
// Host builds: the seams call these. A null entry reads 0 / does nothing.
struct cc_host_hook_table {
    uint64_t (*msr_read)(uint32_t msr);
    void (*msr_write)(uint32_t msr, uint64_t value);
    void (*vmgexit)();
    uint32_t (*pvalidate)(uint64_t address, uint32_t size, uint32_t validate, bool *unchanged);
    uint32_t (*rmpadjust)(uint64_t address, uint32_t size, uint64_t attributes);
    void (*svsm_call)(const uint64_t in[5], uint64_t out[5], uint8_t *pending);
    uint64_t (*tdcall)(uint64_t leaf, uint64_t regs[13]);
    uint64_t xcr0;
    uint32_t cr4_writes;
    // cbit_probe_through: the value read through the new tables (null: the value written).
    uint64_t (*probe_read)(uint64_t top_table, uint64_t written);
    bool interrupts;
};
extern cc_host_hook_table cc_host_hooks;
#endif
