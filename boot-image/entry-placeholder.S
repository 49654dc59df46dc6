/* Stand-ins for the protected-mode entries until the boot-protocol and 32-bit EFI paths are
 * built: each halts (or, for the IA-32 firmware entry, returns EFI_LOAD_ERROR), at the places the
 * file format fixes for them. The 64-bit handover entry jumps to handover_entry_64 (efi-stub). */
	.section .head.text,"ax",@progbits
	.code32
	.globl entry32
entry32:
	cli
1:	hlt
	jmp	1b

	.org	0x200, 0xcc
	.code64
	.globl entry64
entry64:
	cli
2:	hlt
	jmp	2b

	.text
	.balign 16
	.code32
	.globl handover_entry_32
handover_entry_32:
	cli
3:	hlt
	jmp	3b
	.skip	0x200 - (. - handover_entry_32), 0xcc

	.code64
	/* The 64-bit handover entry: a five-byte relative jump to handover_entry_64. */
	.globl handover_entry_64_jump
handover_entry_64_jump:
	.byte	0xe9
	.long	handover_entry_64 - . - 4

	.code32
	.globl image_entry_32
image_entry_32:
	movl	$0x80000001, %eax	/* EFI_LOAD_ERROR on 32-bit firmware */
	ret

	.code64
	/* The mixed-mode service thunk, until the 32-bit firmware path is built: every 32-bit
	 * firmware call fails with EFI_UNSUPPORTED in its 32-bit form. */
	.weak call_32bit_service
	.hidden call_32bit_service
call_32bit_service:
	movl	$0x80000003, %eax
	ret

	.section .note.GNU-stack,"",@progbits
