// The confidential-guest hooks as they answer on a machine without those features: no encryption
// bit, no GHCB page, no TDX module, no unaccepted memory.
#include "cc-guest.h"

#include "early-console.h"


#if !KELVARN_HOST
// The 32-bit entry's routines and the #VC gate targets, in assembly: the first three run in 32-bit
// protected mode. No #VC can arrive outside an SEV-ES guest, so the gate targets only halt.
asm(R"(
	.text
	.code32
	.globl sev_cbit_position
	.hidden sev_cbit_position
sev_cbit_position:
	xorl	%eax, %eax
	ret
	.globl idt_load_32
	.hidden idt_load_32
idt_load_32:
	ret
	.globl sev_cbit_check_32
	.hidden sev_cbit_check_32
sev_cbit_check_32:
	ret
	.code64
	.globl vc_stage1_entry_stub
	.hidden vc_stage1_entry_stub
vc_stage1_entry_stub:
	.globl vc_stage2_entry_stub
	.hidden vc_stage2_entry_stub
vc_stage2_entry_stub:
	cli
1:	hlt
	jmp	1b
)");
#else
extern "C" {
uint32_t sev_cbit_position() { return 0; }
void idt_load_32() {}
void sev_cbit_check_32() {}
void vc_stage1_entry_stub() { cpu_halt_forever(); }
void vc_stage2_entry_stub() { cpu_halt_forever(); }
}
#endif

void tdx_guest_detect() {}
bool unaccepted_table_setup() { return false; }
void accept_bitmap_range(uint64_t, uint64_t) {}
