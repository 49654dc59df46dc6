// The confidential-guest instructions (see cc-seams.h).
#include "cc-seams.h"

// Wraps privileged and confidential-guest instructions in assembly, so that callers deal only in
// plain integers and flags. Values the processor splits over two registers are joined or split
// here. Apart from the plain register reads RDMSR and XGETBV, the inline statements carry a memory
// clobber, which keeps the compiler from moving stores to shared pages across the instruction. The
// SVSM and TDX calls move a whole set of registers between memory and the processor, the TDX one
// through a hand-written routine.
uint64_t msr_read(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t)hi << 32 | lo;
}

void msr_write(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"((uint32_t)value), "d"((uint32_t)(value >> 32)) : "memory");
}

// VMGEXIT is REP VMMCALL.
void vmgexit() { asm volatile("rep; vmmcall" : : : "memory"); }

uint32_t pvalidate(uint64_t virtual_address, uint32_t page_size, uint32_t validate, bool *unchanged) {
    uint32_t result;
    uint8_t carry;
    // SETC has to sit in the same statement: the carry flag is the only sign that the page was
    // already in the requested state, and code the compiler places in between could change it.
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff\n\tsetc %1"
                 : "=a"(result), "=qm"(carry)
                 : "a"(virtual_address), "c"(page_size), "d"(validate)
                 : "memory", "cc");
    *unchanged = carry != 0;
    return result;
}

uint32_t rmpadjust(uint64_t virtual_address, uint32_t page_size, uint64_t attributes) {
    // RAX carries the full address in and the status out, so the result is taken as 64 bits and
    // cut to EAX on return.
    uint64_t result;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(result)
                 : "a"(virtual_address), "c"((uint64_t)page_size), "d"(attributes)
                 : "memory", "cc");
    return (uint32_t)result;
}

uint8_t svsm_vmgexit(const uint64_t in[5], uint64_t out[5], uint8_t *pending) {
    // R8 and R9 have no constraint letter, so these variables are bound to them. Do not place a
    // function call between here and the VMGEXIT, as it may overwrite both.
    register uint64_t r8 asm("r8") = in[3];
    register uint64_t r9 asm("r9") = in[4];
    uint64_t rax = in[0], rcx = in[1], rdx = in[2];
    uint8_t flag = 0;
    *(volatile uint8_t *)pending = 1;
    asm volatile("rep; vmmcall" : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9) : : "memory");
    // XCHG with a memory operand locks by itself, so reading and clearing the flag is one step. A
    // 1 that comes back means the flag was not cleared during the call, which svsm_msr_call treats
    // as a failure.
    asm volatile("xchgb %0, %1" : "+q"(flag), "+m"(*pending) : : "memory");
    out[0] = rax;
    out[1] = rcx;
    out[2] = rdx;
    out[3] = r8;
    out[4] = r9;
    return flag;
}

// TDCALL (66 0F 01 CC) with the record's registers: RCX RDX R8 R9 R10 R11 R12 R13 R14 R15 RBX RDI
// RSI. The record is reached through the stack across the call; RBX, RBP and R12-R15 are saved and
// restored, and every register the module wrote is cleared before returning.
extern "C" uint64_t tdcall_registers(uint64_t leaf, uint64_t *regs, uint64_t load, uint64_t write_back);
// After the pushes, 0(%rsp) holds the write-back count and 8(%rsp) the record address, so both
// survive whatever the call does to the registers. R11 serves as the load count until the branch
// is decided, which is why field 5 (0x28) is loaded last. With load 6, fields 6 to 12 are skipped
// and their registers stay 0. A write-back of 0 stores nothing, 6 stores fields 0 to 5, and 13
// stores them all.
asm(R"(
	.text
	.globl tdcall_registers
	.hidden tdcall_registers
tdcall_registers:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi		/* the record */
	pushq	%rcx		/* registers to store back */
	movq	%rdi, %rax
	movq	%rsi, %rbp
	/* Load the first `load` record fields, the others 0 (load is 6 or 13). */
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	xorl	%ebx, %ebx
	xorl	%edi, %edi
	xorl	%esi, %esi
	movq	%rdx, %r11	/* load count, kept in r11 until its own field is loaded */
	movq	0x08(%rbp), %rdx
	movq	0x10(%rbp), %r8
	movq	0x18(%rbp), %r9
	movq	0x20(%rbp), %r10
	cmpq	$6, %r11
	jbe	1f
	movq	0x30(%rbp), %r12
	movq	0x38(%rbp), %r13
	movq	0x40(%rbp), %r14
	movq	0x48(%rbp), %r15
	movq	0x50(%rbp), %rbx
	movq	0x58(%rbp), %rdi
	movq	0x60(%rbp), %rsi
1:	movq	0x00(%rbp), %rcx
	movq	0x28(%rbp), %r11
	.byte	0x66, 0x0f, 0x01, 0xcc
	movq	8(%rsp), %rbp	/* the record */
	cmpq	$0, (%rsp)
	je	3f
	movq	%rcx, 0x00(%rbp)
	movq	%rdx, 0x08(%rbp)
	movq	%r8, 0x10(%rbp)
	movq	%r9, 0x18(%rbp)
	movq	%r10, 0x20(%rbp)
	movq	%r11, 0x28(%rbp)
	cmpq	$6, (%rsp)
	jbe	3f
	movq	%r12, 0x30(%rbp)
	movq	%r13, 0x38(%rbp)
	movq	%r14, 0x40(%rbp)
	movq	%r15, 0x48(%rbp)
	movq	%rbx, 0x50(%rbp)
	movq	%rdi, 0x58(%rbp)
	movq	%rsi, 0x60(%rbp)
3:	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%edi, %edi
	xorl	%esi, %esi
	addq	$16, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
)");

uint64_t tdcall(uint64_t leaf, uint64_t regs[13], uint32_t load, uint32_t write_back) {
    // The routine compares both counts as 64-bit registers; its uint64_t parameters make the
    // compiler zero-extend these 32-bit values.
    return tdcall_registers(leaf, regs, load, write_back);
}

void cr4_write(uint64_t value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

// XGETBV faults unless CR4.OSXSAVE is set, so a caller must test that bit first, as xcr0_for_cpuid
// does.
uint64_t xgetbv(uint32_t index) {
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (uint64_t)hi << 32 | lo;
}

bool interrupts_save_disable() {
    uint64_t flags;
    asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
    // 0x200 is bit 9 of RFLAGS, the interrupt flag, captured before CLI cleared it.
    return (flags & 0x200) != 0;
}
// With false, interrupts stay off. Pairs can therefore nest: the inner one saved false, and only
// the outer one turns them on again.
void interrupts_restore(bool enabled) {
    if (enabled)
        asm volatile("sti" : : : "memory");
}

void memory_touch(const volatile uint8_t *address) { (void)*address; }

bool cbit_probe_through(uint64_t top_table, const volatile uint64_t *slot, uint64_t value) {
    // The old CR3 waits in R8, because a stack read through tables with a wrong encryption bit
    // would give garbage. The early clobber keeps the result out of the input registers, and XORL
    // clears it first since SETE writes one byte only. The running code and *slot must be mapped
    // at the same addresses in top_table.
    uint64_t equal;
    asm volatile("movq %%cr3, %%r8\n\t"
                 "movq %1, %%cr3\n\t"
                 "xorl %k0, %k0\n\t"
                 "cmpq %3, (%2)\n\t"
                 "sete %b0\n\t"
                 "movq %%r8, %%cr3"
                 : "=&q"(equal)
                 : "r"(top_table), "r"(slot), "r"(value)
                 : "r8", "memory", "cc");
    return equal != 0;
}

void halt_with_stack_moved() {
    // An interrupt can end HLT, so the jump leads back to it. Nothing on the old stack is
    // reachable from here on.
    asm volatile("movq $0xfffffffffffff000, %%rsp\n"
                 "1:\thlt\n\t"
                 "jmp 1b" : : : "memory");
    __builtin_unreachable();
}
