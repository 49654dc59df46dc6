/* Entry of the test kernel proper: 64-bit mode, identity-mapped, the boot-parameter page in %rsi.
 * Sets up its own stack, clears its zero-initialised data and calls kernel_main(page). */
	.section .init.text,"ax",@progbits
	.globl kernel_entry
kernel_entry:
	cli
	cld
	leaq	kernel_stack_top(%rip), %rsp
	movq	%rsi, %r12
	leaq	__bss_start(%rip), %rdi
	leaq	_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	movq	%r12, %rdi
	call	kernel_main
1:	hlt
	jmp	1b

/* The relocation check. reloc_table64 and reloc_field32 hold absolute references that the image
 * patches for the kernel's virtual base; kernel_reloc_values32 holds more in its instructions
 * (sign-extended 32-bit immediates); kernel_reloc_addresses gives the same symbols' run addresses
 * through RIP-relative addressing. All three list the symbols in the same order. */
	.text
	.globl kernel_reloc_values32
kernel_reloc_values32:
	movq	$_text, %rax
	movl	%eax, 0(%rdi)
	movq	$kernel_main, %rax
	movl	%eax, 4(%rdi)
	movq	$reloc_table64, %rax
	movl	%eax, 8(%rdi)
	movq	$kernel_stack_top, %rax
	movl	%eax, 12(%rdi)
	movq	$kernel_entry, %rax
	movl	%eax, 16(%rdi)
	ret

	.globl kernel_reloc_addresses
kernel_reloc_addresses:
	leaq	_text(%rip), %rax
	movq	%rax, 0(%rdi)
	leaq	kernel_main(%rip), %rax
	movq	%rax, 8(%rdi)
	leaq	reloc_table64(%rip), %rax
	movq	%rax, 16(%rdi)
	leaq	kernel_stack_top(%rip), %rax
	movq	%rax, 24(%rdi)
	leaq	kernel_entry(%rip), %rax
	movq	%rax, 32(%rdi)
	ret

	.data
	.balign 8
	.globl reloc_table64
reloc_table64:
	.quad	_text
	.quad	kernel_main
	.quad	reloc_table64
	.quad	kernel_stack_top
	.quad	kernel_entry
	/* A 32-bit data field: the low half of the reference, sign-extended at link time. */
	.globl reloc_field32
reloc_field32:
	.reloc	., R_X86_64_32S, kernel_main
	.long	0

	.bss
	.balign 16
	.skip	16384
	.globl kernel_stack_top
kernel_stack_top:

	.section .note.GNU-stack,"",@progbits
