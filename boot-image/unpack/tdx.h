// Intel TDX guest support of the unpacking side: detection, port I/O through TDVMCALL (the early
// console's port table), acceptance of private memory with TDG.MEM.PAGE.ACCEPT, the TDCALL
// primitives and the formatted fatal-error routine.
#pragma once

#include <stdint.h>

#include "cc-guest.h"

// The TDCALL argument record: RCX, RDX, R8 ... R15, RBX, RDI, RSI.
struct tdcall_record {
    uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdcall_record) == 13 * 8);

inline constexpr uint64_t TDG_VP_VMCALL = 0;
inline constexpr uint64_t TDG_MEM_PAGE_ACCEPT = 6;
inline constexpr uint64_t TDVMCALL_EXPOSE_REGS = 0xffcc;
inline constexpr uint64_t TDVMCALL_EXIT_IO = 30;
enum : uint64_t { TDX_PAGE_4K = 0, TDX_PAGE_2M = 1, TDX_PAGE_1G = 2 };
inline constexpr uint64_t PAGE_2M_SIZE = UINT64_C(0x200000), PAGE_1G_SIZE = UINT64_C(0x40000000);

uint64_t tdcall_plain(uint64_t leaf, tdcall_record *record);
uint64_t tdcall_with_output(uint64_t leaf, tdcall_record *record);
uint64_t tdcall_full_regs(uint64_t leaf, tdcall_record *record);
uint64_t tdvmcall_issue(tdcall_record *record);
[[noreturn]] void tdvmcall_fault_halt();

uint8_t tdx_port_read8(uint16_t port);
void tdx_port_write8(uint8_t value, uint16_t port);
void tdx_port_write16(uint16_t value, uint16_t port);
// True when CPUID leaf 0x21 carries the TD guest signature.
bool tdx_signature_present();
bool tdx_accept_range(uint64_t start, uint64_t end);

extern char fatal_buffer[1024];
[[noreturn]] void fatal_printf(const char *format, ...);
// Set once a TDCALL under TDG.VP.VMCALL failed: the port accessors no longer call the module.
extern bool tdvmcall_broken;
