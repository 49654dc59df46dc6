/* The boot-protocol entries of tovan: entry32 (32-bit protected mode, paging off) and entry64
 * (64-bit mode on the loader's identity map), both with the boot-parameter page in ESI/RSI. They
 * copy the image to the top of its boot memory region and continue in the copy, which unpacks the
 * kernel proper at the bottom of that region and jumps to it.
 *
 * The layout numbers (image extent, copied extent, boot stack, page-table area) come from the
 * link (tovan.ld: boot_layout_*). Addresses here are relative to the protected-mode start. */

#define PAGE_SCRATCH_STACK	0x1e8
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8

#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA		0x18
#define SEL_TSS			0x20

/* Zeroes the running image's zero-initialised data up to the page-table area; uses no stack. */
.macro ZERO_BSS
	leaq	_image_bss_start(%rip), %rdi
	leaq	_pgtable(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
.endm

	.section .head.text,"ax",@progbits
	.code32
	.globl entry32
	.hidden entry32
entry32:
	cld
	cli
	/* The page's scratch bytes serve as the stack for the call that finds the run address. */
	leal	PAGE_SCRATCH_STACK(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - entry32), %ebp

	/* The descriptor table's null slot holds its own 32-bit table pointer. */
	leal	(boot_gdt - entry32)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	boot_layout_stack_top(%ebp), %esp
	pushl	$SEL_CODE32
	leal	(2f - entry32)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	idt_load_32

	call	long_mode_cpu_check
	testl	%eax, %eax
	jnz	.Lno_long_mode

	/* The 4 GiB map goes into the running image's own page-table area: where the copy goes is
	 * decided on the 64-bit side, which compares it with the loader's data and moves these
	 * tables into the copy's page-table area. */
	movl	%ebp, %ebx

	/* PAE on; LA57 off, whatever the loader left: the tables below have four levels. Paging is
	 * off here, so the level count may change. */
	movl	%cr4, %eax
	andl	$~0x1000, %eax
	orl	$0x20, %eax
	movl	%eax, %cr4

	/* The encryption bit, when the guest has one, goes into the high half of every entry. */
	xorl	%edx, %edx
	call	sev_cbit_position
	testl	%eax, %eax
	jz	4f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, (sev_status - entry32)(%ebp)
	movl	$0, (sev_status - entry32 + 4)(%ebp)
4:
	/* A 4 GiB identity map in the first six pages of the target's page-table area. */
	leal	boot_layout_pgtable(%ebx), %edi
	pushl	%edi
	pushl	%edx
	xorl	%eax, %eax
	movl	$(6 * 4096 / 4), %ecx
	rep stosl
	popl	%edx
	popl	%edi
	leal	0x1007(%edi), %eax		/* top level: entry 0 -> page 1 */
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)
	leal	0x2007(%edi), %eax		/* third level: entries 0-3 -> pages 2-5 */
	xorl	%ecx, %ecx
5:	movl	%eax, 0x1000(%edi, %ecx, 8)
	movl	%edx, 0x1004(%edi, %ecx, 8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	5b
	movl	$0x183, %eax			/* directories: 2048 entries of 2 MiB */
	xorl	%ecx, %ecx
6:	movl	%eax, 0x2000(%edi, %ecx, 8)
	movl	%edx, 0x2004(%edi, %ecx, 8)
	addl	$0x200000, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	6b

	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	call	sev_cbit_check_32

	pushl	$SEL_CODE64
	leal	(entry64 - entry32)(%ebp), %eax
	pushl	%eax
	movl	$0x80050033, %eax		/* PE MP ET NE WP AM PG */
	movl	%eax, %cr0
	lret

.Lno_long_mode:
	cli
7:	hlt
	jmp	7b

/* long_mode_cpu_check() -> EAX 0 when the processor can run the 64-bit path, else 1. Preserves
 * the flags and every register but EAX. */
	.globl long_mode_cpu_check
	.hidden long_mode_cpu_check
long_mode_cpu_check:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	$0
	popfl
	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_fail
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	1f
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	1f
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	1f
	/* Intel family 6 model 0xd and later: the MSR that can hide CPUID leaves (bit 34) is cleared. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %ebx
	shrl	$8, %ebx			/* family */
	andl	$0x000f00f0, %eax
	shrl	$4, %eax			/* model */
	cmpl	$6, %ebx
	ja	2f
	jb	1f
	cmpl	$0xd, %eax
	jb	1f
2:	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx
	jnc	1f
	wrmsr
1:	movl	$1, %eax
	cpuid
	andl	$0x0700a169, %edx
	cmpl	$0x0700a169, %edx
	jne	.Lcpu_fail
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lcpu_fail
	xorl	%eax, %eax
	jmp	3f
.Lcpu_fail:
	movl	$1, %eax
3:	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret

	.org	0x200, 0xcc
	.code64
	.globl entry64
	.hidden entry64
entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* Registers kept to the end: RBP run address, R12 aligned load address, R13 target (both
	 * from the check of the copy target below), R14 the page. */
	leaq	entry32(%rip), %rbp
	movq	%rsi, %r14

	/* The running image's zero-initialised data, before any C++ code reads it: a loader need
	 * not clear it, and the code run before the copy keeps state there. No stack is in use. */
	ZERO_BSS

	/* Until the target is known to be usable, the running image's own boot stack. */
	leaq	boot_layout_stack_top(%rbp), %rsp

	leaq	boot_gdt64_pointer(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SEL_CODE64
	leaq	2f(%rip), %rax
	pushq	%rax
	lretq
2:
	/* CR4: keep PAE, MCE and LA57; SSE state on (OSFXSR, OSXMMEXCPT). CR0: no emulation, no
	 * task switch pending (a loader may leave TS set: SSE would then raise #NM), monitor the
	 * coprocessor. Compiled code may use SSE from here on. */
	movq	%cr4, %rax
	andl	$0x1060, %eax
	orl	$0x600, %eax
	movq	%rax, %cr4
	movq	%cr0, %rax
	andq	$~0xc, %rax
	orq	$0x2, %rax
	movq	%rax, %cr0

	movq	%r14, %rdi
	call	boot_idt_early_install
	/* Where the copy goes, clear of the loader's data; stops with a message where no place
	 * fits, before anything is copied. */
	movq	%r14, %rdi
	call	boot_copy_target_check
	movq	%rax, %r12
	movq	%rdx, %r13

	/* The copy's boot stack lies above the copied extent and survives the copy. */
	leaq	boot_layout_stack_top(%r13), %rsp

	movq	%r14, %rdi
	call	sev_setup

	movq	%r14, %rdi
	leaq	(boot_layout_image_extent - 0x1000)(%r13), %rsi
	call	paging_mode_configure

	/* Copy the copied extent to the target, highest word first (the target lies above). */
	pushq	$0
	popfq
	movq	$boot_layout_copied_extent, %rcx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r13, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	/* The copy's table pointer names the copy's table. */
	leaq	boot_gdt64_pointer(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	leaq	(boot_gdt - boot_gdt64_pointer)(%rax), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)
	leaq	relocated_continue(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	jmp	*%rax

	.text
	.code64
/* Runs in the copy, with the registers entry64 set. */
	.globl relocated_continue
	.hidden relocated_continue
relocated_continue:
	ZERO_BSS
	leaq	boot_stack_top(%rip), %rsp

	call	boot_idt_full_install
	movq	%r14, %rdi
	call	ident_maps_setup
	movq	%r14, %rdi
	movq	%r12, %rsi
	call	boot_unpack_main
	movq	%r14, %rsi
	jmp	*%rax

/* Gate targets of the boot exception table. The record handed to the handler holds r15 first
 * (lowest address) through rdi, then the error code and the processor's frame. */
.macro SAVE_AND_CALL handler
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi
	movq	%rsp, %rbx
	andq	$-16, %rsp
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
.endm

	.globl pf_entry_stub
	.hidden pf_entry_stub
pf_entry_stub:
	SAVE_AND_CALL boot_page_fault_handler

	.globl nmi_entry_stub
	.hidden nmi_entry_stub
nmi_entry_stub:
	pushq	$0
	SAVE_AND_CALL boot_nmi_counter

	/* Reads the eight bytes at RDI into (RSI) under whatever map is loaded; EAX 1, or 0 where
	 * the read faults: the early #PF handler then resumes at the fix-up below. */
	.globl early_fault_read64
	.hidden early_fault_read64
early_fault_read64:
	leaq	1f(%rip), %rax
	movq	%rax, early_fault_resume(%rip)
	movq	(%rdi), %rax
	movq	$0, early_fault_resume(%rip)
	movq	%rax, (%rsi)
	movl	$1, %eax
	ret
1:	xorl	%eax, %eax
	ret

	/* #PF before the copy: reported, never mapped (but for a read of early_fault_read64). */
	.globl early_pf_entry_stub
	.hidden early_pf_entry_stub
early_pf_entry_stub:
	SAVE_AND_CALL boot_early_page_fault_handler

	/* #GP: the processor pushes an error code. */
	.globl gp_entry_stub
	.hidden gp_entry_stub
gp_entry_stub:
	SAVE_AND_CALL boot_general_protection_handler

	/* #VC: the processor pushes the exit code as the error code. */
	.globl vc_stage1_entry_stub
	.hidden vc_stage1_entry_stub
vc_stage1_entry_stub:
	SAVE_AND_CALL vc_stage1_handler

	.globl vc_stage2_entry_stub
	.hidden vc_stage2_entry_stub
vc_stage2_entry_stub:
	SAVE_AND_CALL vc_stage2_handler

/* The image's descriptor table, preceded by its 64-bit table pointer, which holds the distance
 * to the table until entry64 makes it absolute. */
	.data
	.balign 16
	.globl boot_gdt64_pointer
	.hidden boot_gdt64_pointer
boot_gdt64_pointer:
	.word	0x2f
	.quad	boot_gdt - boot_gdt64_pointer
	.balign 16
	.globl boot_gdt
	.hidden boot_gdt
boot_gdt:
	.word	0x2f				/* null slot: the 32-bit table pointer */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08 32-bit flat code */
	.quad	0x00af9a000000ffff		/* 0x10 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18 flat data */
	.quad	0x0080890000000000		/* 0x20 task state segment */
	.quad	0
boot_gdt_end:

	.section .bss.boot_stack,"aw",@nobits
	.balign 16
	.skip	0x4000
	.globl boot_stack_top
	.hidden boot_stack_top
boot_stack_top:

	.section .pgtable,"aw",@nobits
	.balign 4096
	.skip	33 * 4096

	.section .note.GNU-stack,"",@progbits
