/* The 64-bit handover entry and the jump into the kernel proper. */
	.text
	.code64

/* handover_entry_64(image handle, system table, page): System V arguments in RDI, RSI, RDX.
 * Clears the zero-initialised data (up to the page-table area) before anything runs in C++. */
	.globl handover_entry_64
	.hidden handover_entry_64
	.type handover_entry_64, @function
handover_entry_64:
	cld
	movq	%rdi, %r8
	movq	%rdx, %r9
	leaq	_image_bss_start(%rip), %rdi
	leaq	_pgtable(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	movq	%r8, %rdi
	movq	%r9, %rdx
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2
	.size handover_entry_64, . - handover_entry_64

/* efi_jump_to_kernel(entry, page): the kernel proper's 64-bit entry with the page in RSI. */
	.globl efi_jump_to_kernel
	.hidden efi_jump_to_kernel
	.type efi_jump_to_kernel, @function
efi_jump_to_kernel:
	cli
	jmp	*%rdi
	.size efi_jump_to_kernel, . - efi_jump_to_kernel

	.section .note.GNU-stack,"",@progbits
