/* Stand-ins for the protected-mode boot-protocol entries until they are built: each halts, at
 * the places the file format fixes for them. The EFI entries (the IA-32 PE entry, the handover
 * entries and the mixed-mode thunk) live in efi-stub/. */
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

	.section .note.GNU-stack,"",@progbits
