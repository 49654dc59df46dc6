/*
 * The confidential-guest code that runs before C++ can: the 32-bit entry's encryption-bit work and
 * its #VC handler (CPUID through the GHCB MSR protocol). The gate targets of the 64-bit #VC
 * handlers are with the other exception stubs in entry.S.
 * The 32-bit routines are position-independent: they run before the image is relocated.
 */
#define MSR_SEV_STATUS		0xc0010131
#define MSR_GHCB		0xc0010130
#define GHCB_CPUID_REQUEST	0x004
#define GHCB_CPUID_RESPONSE	0x005
#define GHCB_TERMINATE_GENERAL	0x100		/* reason set 0, code 0 */
#define EXIT_CPUID		0x72
#define VC_VECTOR		29
#define NMI_VECTOR		2
#define RDRAND_RETRIES		64

#define VMGEXIT			.byte 0xf3, 0x0f, 0x01, 0xd9

	/* Written before the image copies itself: initialised data (precopy.h). */
	.section .data.precopy,"aw",@progbits
	.balign	8
	.globl	idt32_table
	.hidden	idt32_table
idt32_table:
	.fill	32 * 8, 1, 0
	.globl	idt32_descriptor
	.hidden	idt32_descriptor
idt32_descriptor:
	.word	32 * 8 - 1
	.long	0

	.text
	.code32

/* uint32_t sev_cbit_position(): the encryption bit, or 0. Preserves every register but EAX. */
	.globl	sev_cbit_position
	.hidden	sev_cbit_position
sev_cbit_position:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	movl	$0x80000000, %eax
	xorl	%ecx, %ecx
	cpuid
	cmpl	$0x8000001f, %eax
	jb	.Lno_sev
	movl	$0x8000001f, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$1, %eax
	jnc	.Lno_sev
	andl	$0x3f, %ebx
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	btl	$0, %eax
	jnc	.Lno_sev
	movl	%ebx, %eax
	jmp	1f
.Lno_sev:
	xorl	%eax, %eax
1:	popl	%edx
	popl	%ecx
	popl	%ebx
	ret

/*
 * One 32-bit random value into EAX; carry clear when there is none (no RDRAND, or no answer
 * within the retry limit). Clobbers ECX.
 */
rdrand32_bounded:
	pushl	%ebx
	pushl	%edx
	movl	$1, %eax
	xorl	%ecx, %ecx
	cpuid
	popl	%edx
	popl	%ebx
	btl	$30, %ecx
	jnc	2f
	movl	$RDRAND_RETRIES, %ecx
1:	rdrand	%eax
	jc	3f
	loop	1b
2:	clc
	ret
3:	stc
	ret

/*
 * void sev_cbit_check_32(): with paging still off and the new tables in CR3, writes two random
 * values, switches paging on and reads them back through the new tables. A mismatch, or no random
 * value to test with, halts for good.
 */
	.globl	sev_cbit_check_32
	.hidden	sev_cbit_check_32
sev_cbit_check_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	call	1f
1:	popl	%esi
	cmpl	$0, (sev_status - 1b)(%esi)
	je	.Lcheck32_done
	call	rdrand32_bounded
	jnc	.Lcheck32_fail
	movl	%eax, %ebx
	call	rdrand32_bounded
	jnc	.Lcheck32_fail
	movl	%eax, %edx
	leal	(cbit_probe_slot - 1b)(%esi), %esi
	movl	%ebx, (%esi)
	movl	%edx, 4(%esi)
	movl	%cr0, %ecx
	movl	$0x80000001, %eax
	movl	%eax, %cr0
	cmpl	%ebx, (%esi)
	jne	.Lcheck32_fail
	cmpl	%edx, 4(%esi)
	jne	.Lcheck32_fail
	movl	%ecx, %cr0
.Lcheck32_done:
	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	ret
.Lcheck32_fail:
	cli
2:	hlt
	jmp	2b

/* void idt_gate_set_32(handler, vector, table): one 32-bit interrupt gate (cdecl). */
	.globl	idt_gate_set_32
	.hidden	idt_gate_set_32
idt_gate_set_32:
	movl	4(%esp), %eax
	movl	8(%esp), %ecx
	movl	12(%esp), %edx
	leal	(%edx, %ecx, 8), %edx
	movw	%ax, (%edx)
	movw	$0x08, 2(%edx)
	movb	$0, 4(%edx)
	movb	$0x8e, 5(%edx)
	shrl	$16, %eax
	movw	%ax, 6(%edx)
	ret

/* void idt_load_32(): the #VC and NMI gates into idt32_table, the table's address into its
 * descriptor, LIDT. */
	.globl	idt_load_32
	.hidden	idt_load_32
idt_load_32:
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	call	1f
1:	popl	%esi
	leal	(idt32_table - 1b)(%esi), %eax
	pushl	%eax
	pushl	$VC_VECTOR
	leal	(vc_handler_32 - 1b)(%esi), %eax
	pushl	%eax
	call	idt_gate_set_32
	addl	$12, %esp
	leal	(idt32_table - 1b)(%esi), %eax
	pushl	%eax
	pushl	$NMI_VECTOR
	leal	(nmi_handler_32 - 1b)(%esi), %eax
	pushl	%eax
	call	idt_gate_set_32
	addl	$12, %esp
	leal	(idt32_table - 1b)(%esi), %eax
	movl	%eax, (idt32_descriptor + 2 - 1b)(%esi)
	lidt	(idt32_descriptor - 1b)(%esi)
	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%eax
	ret

/* The 32-bit NMI handler: counted, as the 64-bit one counts them (the copy keeps the count). */
nmi_handler_32:
	pushl	%eax
	call	1f
1:	popl	%eax
	incl	(boot_nmi_count - 1b)(%eax)
	popl	%eax
	iret

/*
 * ghcb_msr_cpuid_32: register index in EAX, leaf in EDX. Returns EAX = 0 and the value in EDX, or
 * EAX = 0xffffffff when the response code is not 0x005 or its bits 29:12 are not 0.
 */
	.globl	ghcb_msr_cpuid_32
	.hidden	ghcb_msr_cpuid_32
ghcb_msr_cpuid_32:
	pushl	%ecx
	shll	$30, %eax
	orl	$GHCB_CPUID_REQUEST, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	VMGEXIT
	rdmsr
	andl	$0x3fffffff, %eax
	cmpl	$GHCB_CPUID_RESPONSE, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$0xffffffff, %eax
	popl	%ecx
	ret

/*
 * The 32-bit #VC handler: CPUID only, answered register by register through the MSR protocol
 * (the subleaf cannot be passed). Anything else terminates the guest (reason set 0, code 0).
 * Frame after the four pushes: EDX 0, ECX 4, EBX 8, EAX 12, error code 16, EIP 20.
 */
vc_handler_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	cmpl	$EXIT_CPUID, 16(%esp)
	jne	.Lvc32_terminate
	movl	12(%esp), %ebx			/* the leaf */
	xorl	%eax, %eax
	movl	%ebx, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 12(%esp)
	movl	$1, %eax
	movl	%ebx, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 8(%esp)
	movl	$2, %eax
	movl	%ebx, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 4(%esp)
	movl	$3, %eax
	movl	%ebx, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 0(%esp)
	/* The hypervisor may not hide SEV from the guest. */
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001f, 12(%esp)
	jb	.Lvc32_terminate
1:	cmpl	$0x8000001f, %ebx
	jne	2f
	testl	$2, 12(%esp)
	jz	.Lvc32_terminate
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the error code */
	addl	$2, (%esp)			/* past CPUID */
	iret
.Lvc32_terminate:
	movl	$GHCB_TERMINATE_GENERAL, %eax
	xorl	%edx, %edx
	movl	$MSR_GHCB, %ecx
	wrmsr
	VMGEXIT
	hlt
	jmp	.Lvc32_terminate

	.code64
	.section .note.GNU-stack,"",@progbits
