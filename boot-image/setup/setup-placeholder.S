/* Stand-in for the 16-bit setup program until it is built: halts. Carries the version banner and
 * the setup end marker that the file format expects in the setup sectors. */
	.code16
	.section .setup.entry,"ax",@progbits
	.globl setup_start
setup_start:
	cli
1:	hlt
	jmp	1b

	.section .rodata,"a",@progbits
	.globl setup_version_banner
setup_version_banner:
	.asciz	"tovan test build (setup program not built yet)"
	.balign	4
	.globl setup_end_marker
setup_end_marker:
	.long	0x5a5aaa55

	.section .note.GNU-stack,"",@progbits
