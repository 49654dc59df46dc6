/* Stand-ins for the handover and IA-32 firmware entries until the 32-bit EFI path is built: the
 * 32-bit handover entry halts, the IA-32 firmware entry returns EFI_LOAD_ERROR; the 64-bit
 * handover entry jumps to handover_entry_64 (efi-stub). */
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
