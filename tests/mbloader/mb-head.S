/* Multiboot header and entry of the test loader, and the two ways into tovan. */
#define MB_MAGIC	0x1badb002
#define MB_FLAGS	0x00000003	/* modules page-aligned, memory information */

	.section .multiboot,"a",@progbits
	.balign 4
	.long	MB_MAGIC
	.long	MB_FLAGS
	.long	-(MB_MAGIC + MB_FLAGS)

	.text
	.code32
	.globl mb_start
mb_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx
	pushl	%eax
	call	loader_main
1:	hlt
	jmp	1b

/* enter_entry32(entry, page, cr0 set, cr4 set): ESI = page, flat segments as multiboot left them,
 * paging off, the given bits ORed into CR0 and CR4. */
	.globl enter_entry32
enter_entry32:
	movl	%cr4, %eax
	orl	16(%esp), %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	orl	12(%esp), %eax
	movl	%eax, %cr0
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	xorl	%ebp, %ebp
	jmp	*%eax

/* enter_entry64(entry, page, top table, la57, cr0 set): long mode on the given identity map, then
 * the 64-bit entry with RSI = page and the given bits ORed into CR0. */
	.globl enter_entry64
enter_entry64:
	movl	4(%esp), %ebx
	movl	8(%esp), %esi
	movl	12(%esp), %edi
	movl	16(%esp), %edx
	movl	20(%esp), %ebp
	lgdt	loader_gdt_pointer
	movl	%cr4, %eax
	orl	$0x20, %eax			/* PAE */
	testl	%edx, %edx
	jz	2f
	orl	$0x1000, %eax			/* LA57 */
2:	movl	%eax, %cr4
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax			/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x08, $3f
	.code64
3:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movq	%cr0, %rax
	orl	%ebp, %eax
	movq	%rax, %cr0
	movl	%ebx, %eax
	jmp	*%rax

	.data
	.balign 8
loader_gdt:
	.quad	0
	.quad	0x00af9a000000ffff		/* 0x08 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x10 data */
loader_gdt_pointer:
	.word	loader_gdt_pointer - loader_gdt - 1
	.long	loader_gdt

	.bss
	.balign 16
	.skip	16384
loader_stack_top:

	.section .note.GNU-stack,"",@progbits
