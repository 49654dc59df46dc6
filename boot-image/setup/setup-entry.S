/* The setup program's entry, its BIOS call mechanism and the switch to protected mode.
 * Real mode, CS = DS = ES = SS = the image's segment once the entry has run; the C++ code calls
 * these with 32-bit calls (calll/retl) and cdecl arguments on the stack. */
	.code16

	.set	BOOT_FLAGS_BYTE, 0x211
	.set	SETUP_HEAP_END, 0x224
	.set	HEAP_ALLOWED, 0x80
	.set	PROGRAM_END, 0x5a00
	.set	END_MARKER, 0x5a5aaa55

	.section .setup.entry,"ax",@progbits
	.globl	setup_entry
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* The stack: kept when SS = DS, else placed above the heap of the loaded segment. */
	movl	$0xffffffff, %eax
	movw	%ss, %dx
	movw	%ds, %cx
	cmpw	%cx, %dx
	jne	1f
	movzwl	%sp, %eax
1:	movzbl	BOOT_FLAGS_BYTE, %edx
	movzwl	SETUP_HEAP_END, %ecx
	calll	setup_initial_stack		/* regparm(3): no stack beyond the return address */
	movw	%ds, %cx
	movw	%cx, %ss
	movzwl	%ax, %esp
	sti

	/* CS = DS. */
	pushw	%ds
	pushw	$2f
	lretw
2:
	cmpl	$END_MARKER, setup_end_marker
	jne	setup_incomplete

	/* Zero the zero-initialised data, up to the program's end. */
	movw	$setup_end_marker + 4, %di
	movw	$PROGRAM_END, %cx
	subw	%di, %cx
	xorb	%al, %al
	rep	stosb
	calll	setup_main
3:	hlt
	jmp	3b

	/* The loader did not load the whole program: nothing past the first sectors can be trusted
	 * (nor is the data zeroed yet), so print with the BIOS teletype service alone. */
setup_incomplete:
	movw	$setup_incomplete_message, %si
4:	lodsb
	testb	%al, %al
	jz	3b
	movb	$0x0e, %ah
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	jmp	4b
setup_incomplete_message:
	.asciz	"\007No setup signature found...\r\n"

	.text
/* void bios_call(uint8_t number, const bios_register_block *in, bios_register_block *out) */
	.globl	bios_call
	.type	bios_call, @function
bios_call:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal				/* 40 bytes saved; the arguments start at 44(%esp) */
	movb	44(%esp), %al
	movb	%al, 6f + 1		/* the interrupt number goes into the instruction */
	jmp	5f
5:	movl	48(%esp), %esi
	subw	$44, %sp
	movzwl	%sp, %edi
	movl	$11, %ecx
	cld
	rep	movsl (%si), %es:(%di)
	popal				/* EDI, ESI, EBP, (ESP), EBX, EDX, ECX, EAX */
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
6:	int	$0
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	cld
	movl	96(%esp), %edi		/* out block: 44 + 40 + 12 */
	testl	%edi, %edi
	jz	7f
	movzwl	%sp, %esi
	movl	$11, %ecx
	rep	movsl (%si), %es:(%di)
7:	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	bios_call, . - bios_call

/* void setup_call_hook(uint32_t far_address): the loader's real-mode hook. */
	.globl	setup_call_hook
	.type	setup_call_hook, @function
setup_call_hook:
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	lcallw	*44(%esp)
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	retl
	.size	setup_call_hook, . - setup_call_hook

/* void protected_mode_jump(uint32_t entry, uint32_t page_linear): never returns. */
	.globl	protected_mode_jump
	.type	protected_mode_jump, @function
protected_mode_jump:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx			/* the segment's linear base */
	addl	%ebx, 8f			/* the far jump names the landing code's linear address */
	lidtl	setup_null_idt
	leal	setup_gdt(%ebx), %ecx
	movl	%ecx, setup_gdt_pointer + 2
	movw	$0x27, setup_gdt_pointer
	lgdtl	setup_gdt_pointer
	movzwl	%sp, %esp
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea			/* ljmpl $0x10, $pm32_landing */
8:	.long	pm32_landing
	.word	0x10

	.code32
	.globl	pm32_landing
pm32_landing:
	movl	$0x18, %ecx
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp			/* the stack stays where it was */
	movl	$0x20, %ecx
	ltr	%cx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.code16
	.size	protected_mode_jump, . - protected_mode_jump

	.section .rodata,"a",@progbits
	.balign	8
	.globl	setup_gdt
setup_gdt:
	.quad	0
	.quad	0
	.quad	0x00cf9b000000ffff		/* 0x10: 32-bit code, base 0, 4 GiB */
	.quad	0x00cf93000000ffff		/* 0x18: 32-bit data, base 0, 4 GiB */
	.quad	0x0000890010000067		/* 0x20: 32-bit TSS at 0x1000 */
setup_null_idt:
	.word	0
	.long	0

	.globl	setup_version_banner
setup_version_banner:
	.asciz	"tovan test build"

	/* Last four bytes of the read-only data (the linker script keeps this section last). */
	.section .setup.end_marker,"a",@progbits
	.balign	4
	.globl	setup_end_marker
setup_end_marker:
	.long	END_MARKER

	.bss
	.balign	4
setup_gdt_pointer:
	.word	0
	.long	0

	.section .note.GNU-stack,"",@progbits
