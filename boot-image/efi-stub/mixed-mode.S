/* 32-bit UEFI firmware on a 64-bit processor: the two IA-32 entries, the switch from the
 * firmware's 32-bit protected mode into long mode, and the thunk through which the 64-bit EFI
 * stub calls a firmware service in 32-bit mode.
 *
 * The image runs wherever it was placed without relocation, so the 32-bit code finds its own
 * data relative to a call/pop anchor. On this firmware the image, the stack and every firmware
 * table lie below 4 GiB, which the identity map built here covers. */

#include "descriptor-copy.h"

#define CR0_PG		0x80000000
#define CR0_MP		0x2
#define CR0_EM		0x4
#define CR0_TS		0x8
#define CR4_PAE		0x20
#define CR4_OSFXSR	0x200
#define CR4_OSXMMEXCPT	0x400
#define MSR_EFER	0xc0000080
#define EFER_LME	0x100
#define CPUID_LM	29
#define EFI_UNSUPPORTED_32	0x80000003

/* ------------------------------------------------------------------ the IA-32 PE entry */
	.text
	.code32
/* image_entry_32(image handle, system table), IA-32 UEFI convention: arguments on the stack,
 * result in EAX. Returns EFI_UNSUPPORTED without long mode (or with a descriptor table the entry
 * cannot extend), else does not return. */
	.globl image_entry_32
	.type image_entry_32, @function
image_entry_32:
	call	mixed_mode_refusal
	testl	%eax, %eax
	jnz	1f
	addl	$4, %esp		/* drop the return address: handle and system table on top */
	xorl	%edx, %edx		/* no boot-parameter page */
	jmp	enter_64bit_from_32
1:	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size image_entry_32, . - image_entry_32

/* mixed_mode_refusal: EAX = 0 when this processor and firmware can be taken into long mode;
 * REFUSED_NO_LONG_MODE without long mode (CPUID 0x80000001 EDX bit 29); REFUSED_DESCRIPTORS when
 * the firmware's descriptor table is too large to copy and extend (descriptor-copy.h). Writes
 * ECX and EDX; keeps EBX, which CPUID writes. */
#define REFUSED_NO_LONG_MODE	1
#define REFUSED_DESCRIPTORS	2
	.type mixed_mode_refusal, @function
mixed_mode_refusal:
	pushl	%ebx
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	1f
	movl	$0x80000001, %eax
	cpuid
	btl	$CPUID_LM, %edx
	jnc	1f
	subl	$8, %esp
	sgdtl	(%esp)
	movzwl	(%esp), %ecx
	addl	$8, %esp
	DESCRIPTOR_COPY_SIZE(%ecx)
	xorl	%eax, %eax
	DESCRIPTOR_COPY_CHECK(%ecx, 2f)
	popl	%ebx
	ret
1:	movl	$REFUSED_NO_LONG_MODE, %eax
	popl	%ebx
	ret
2:	movl	$REFUSED_DESCRIPTORS, %eax
	popl	%ebx
	ret
	.size mixed_mode_refusal, . - mixed_mode_refusal

/* ------------------------------------------------------------------ the handover entries */
/* handover_entry_32(image handle, system table, page), cdecl; does not return. Its 64-bit twin
 * lies 0x200 bytes further on, as the file format fixes. Where the PE entry returns
 * EFI_UNSUPPORTED, this one says why on the firmware's console and halts: its loader expects no
 * return. */
	.balign 16
	.globl handover_entry_32
	.type handover_entry_32, @function
handover_entry_32:
	call	mixed_mode_refusal
	testl	%eax, %eax
	jnz	handover_refused
	cli
	cld
	call	1f
1:	popl	%ebp
	/* The zero-initialised data, as handover_entry_64 clears it, in 4-byte stores. */
	leal	(_image_bss_start - 1b)(%ebp), %edi
	leal	(_pgtable - 1b)(%ebp), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	movl	12(%esp), %edx		/* the page */
	addl	$4, %esp		/* drop the return address */
	jmp	enter_64bit_from_32
	.size handover_entry_32, . - handover_entry_32

/* The refusal's message through the IA-32 system table's ConOut (at 0x2c), OutputString being
 * its second member; then a halt. */
	.type handover_refused, @function
handover_refused:
	call	1f
1:	popl	%ebp
	leal	(refused_no_long_mode_text - 1b)(%ebp), %ecx
	cmpl	$REFUSED_NO_LONG_MODE, %eax
	je	2f
	leal	(refused_descriptors_text - 1b)(%ebp), %ecx
2:	movl	8(%esp), %eax		/* the system table */
	movl	0x2c(%eax), %eax	/* ConOut */
	pushl	%ecx
	pushl	%eax
	call	*4(%eax)
	addl	$8, %esp
3:	cli
	hlt
	jmp	3b
	.size handover_refused, . - handover_refused
	.skip	0x200 - (. - handover_entry_32), 0xcc

	.code64
	/* The 64-bit handover entry: a five-byte relative jump to handover_entry_64. */
	.globl handover_entry_64_jump
handover_entry_64_jump:
	.byte	0xe9
	.long	handover_entry_64 - . - 4

/* ------------------------------------------------------------------ into long mode */
	.code32
/* enter_64bit_from_32: handle and system table at the top of the stack, the page (or 0) in EDX.
 * The firmware's flat segments are loaded. Does not return. */
	.globl enter_64bit_from_32
	.hidden enter_64bit_from_32
	.type enter_64bit_from_32, @function
enter_64bit_from_32:
	cli
	cld
	movl	%esp, %esi		/* the frame: handle, system table */
	call	1f
1:	popl	%ebp

	/* 1. The firmware's descriptor table: size = (limit + 1) rounded down to whole descriptors. */
	subl	$8, %esp
	sgdtl	(%esp)
	movzwl	(%esp), %ecx
	DESCRIPTOR_COPY_SIZE(%ecx)
	movl	2(%esp), %ebx		/* its base */

	/* 2. The copy, size + 8 bytes below the stack, 16-byte aligned; the stack pointer moves
	 * below it before anything else is pushed, so no later push or firmware call reaches it. */
	movl	%esi, %edi
	DESCRIPTOR_COPY_BASE(%edi, %ecx)
	movl	%edi, %esp
	pushl	%esi			/* the frame */
	pushl	%edx			/* the page */
	pushl	%ecx			/* the size: the new descriptor's selector */
	movl	%ebx, %esi
	shrl	$2, %ecx
	rep movsl
	movl	$DESCRIPTOR_COPY_CODE64_LOW, (%edi)	/* 64-bit code, ring 0 */
	movl	$DESCRIPTOR_COPY_CODE64_HIGH, 4(%edi)
	movl	(%esp), %ecx
	subl	%ecx, %edi		/* the copy's base */
	subl	$8, %esp
	movl	%edi, 2(%esp)
	DESCRIPTOR_COPY_LIMIT(%eax, %ecx)
	movw	%ax, (%esp)
	lgdtl	(%esp)
	addl	$8, %esp

	/* 3. From now on every firmware call goes through the thunk. */
	movb	$0, (firmware_is_64bit - 1b)(%ebp)
	leal	(service_32_pointer - 1b)(%ebp), %eax
	addl	%eax, (%eax)
	movw	%cs, %bx
	movw	%bx, 4(%eax)

	/* 4. Paging off, in case the firmware had it on. */
	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0

	/* 5. The identity map of the first 4 GiB in 2 MiB pages: four page directories, the
	 * pointer table, the top-level table. */
	leal	(mixed_mode_page_tables - 1b)(%ebp), %edi
	movl	$0x83, %eax
	movl	$2048, %edx
2:	movl	%eax, (%edi)
	movl	$0, 4(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%edx
	jnz	2b
	leal	(mixed_mode_page_tables - 1b + 3)(%ebp), %eax	/* page directory 0 | present, writable */
	xorl	%edx, %edx
3:	movl	%eax, (%edi,%edx,8)
	movl	$0, 4(%edi,%edx,8)
	addl	$0x1000, %eax
	incl	%edx
	cmpl	$4, %edx
	jb	3b
	leal	3(%edi), %eax		/* the pointer table | present, writable */
	movl	%eax, 0x1000(%edi)
	movl	$0, 0x1004(%edi)
	leal	0x1000(%edi), %eax
	movl	%eax, %cr3

	/* 6. Long mode, still in the firmware's 32-bit code segment (compatibility mode). */
	call	enable_long_mode_paging

	/* 7. Into 64-bit code through the new descriptor. */
	popl	%ecx
	pushl	%ecx
	leal	(4f - 1b)(%ebp), %eax
	pushl	%eax
	lretl

	.code64
4:	movl	%esp, %esp		/* the stack lies below 4 GiB: zero the upper half */
	/* The unpacking core's decoder uses SSE2, which every 64-bit processor has; 32-bit firmware
	 * need not have switched it on, and may have left a task switch pending (TS: #NM). */
	movq	%cr0, %rax
	andl	$~(CR0_EM | CR0_TS), %eax
	orl	$CR0_MP, %eax
	movq	%rax, %cr0
	movq	%cr4, %rax
	orl	$(CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
	movq	%rax, %cr4
	movl	(%rsp), %edx		/* the page */
	movl	4(%rsp), %eax		/* the frame */
	movl	(%rax), %edi		/* the image handle */
	movl	4(%rax), %esi		/* the system table */
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2
	.size enter_64bit_from_32, . - enter_64bit_from_32

	.code32
/* enable_long_mode_paging: PAE, EFER.LME, interrupts off, paging on (CR3 is already loaded).
 * Writes EAX, ECX and EDX. */
	.globl enable_long_mode_paging
	.hidden enable_long_mode_paging
	.type enable_long_mode_paging, @function
enable_long_mode_paging:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$EFER_LME, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	orl	$CR0_PG, %eax
	movl	%eax, %cr0
	ret
	.size enable_long_mode_paging, . - enable_long_mode_paging

/* ------------------------------------------------------------------ the service thunk */
	.code64
/* call_32bit_service(function, a1, ..., a8) -> the firmware's 32-bit result (System V). The
 * slots and the function's address go on the stack, which the 32-bit side reaches through the
 * low half of RSP. */
	.globl call_32bit_service
	.hidden call_32bit_service
	.type call_32bit_service, @function
call_32bit_service:
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$40, %rsp
	movl	%esi, 0(%rsp)
	movl	%edx, 4(%rsp)
	movl	%ecx, 8(%rsp)
	movl	%r8d, 12(%rsp)
	movl	%r9d, 16(%rsp)
	movl	16(%rbp), %eax
	movl	%eax, 20(%rsp)
	movl	24(%rbp), %eax
	movl	%eax, 24(%rsp)
	movl	32(%rbp), %eax
	movl	%eax, 28(%rsp)
	movl	%edi, 32(%rsp)
	lcall	*service_32_pointer(%rip)
	/* Back in 64-bit mode: the upper halves written in 32-bit mode are undefined. */
	movl	%esp, %esp
	movl	%eax, %eax
	addq	$40, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size call_32bit_service, . - call_32bit_service

	.code32
/* service_32_body: reached through service_32_pointer from call_32bit_service. On the stack:
 * the far return (EIP, CS), the eight slots, the function's address. */
	.type service_32_body, @function
service_32_body:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	40(%ebp)		/* a8 first, so that the function sees a1 first */
	pushl	36(%ebp)
	pushl	32(%ebp)
	pushl	28(%ebp)
	pushl	24(%ebp)
	pushl	20(%ebp)
	pushl	16(%ebp)
	pushl	12(%ebp)
	/* Leave long mode: paging off, then EFER.LME off. */
	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	andl	$~EFER_LME, %eax
	wrmsr
	call	*44(%ebp)
	movl	%eax, %esi		/* the firmware keeps ESI */
	call	enable_long_mode_paging
	movl	%esi, %eax
	addl	$32, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	lretl
	.size service_32_body, . - service_32_body

/* ------------------------------------------------------------------ data */
/* UCS-2 text with CR LF and a NUL (no double quote or apostrophe in `text`). */
	.macro UCS2_LINE text
	.irpc c, "\text"
	.if '\c' - 0x22
	.short '\c'
	.endif
	.endr
	.short 13, 10, 0
	.endm

	.section .rodata.mixed_mode,"a",@progbits
	.balign 2
refused_no_long_mode_text:
	UCS2_LINE "EFI stub: ERROR: This processor has no long mode (64-bit mode)"
refused_descriptors_text:
	UCS2_LINE "EFI stub: ERROR: Firmware descriptor table too large to extend"

	.data
	.balign 8
/* A far pointer to service_32_body: in the file its distance from here (and selector 0);
 * enter_64bit_from_32 makes the offset absolute and stores the firmware's code selector. */
	.globl service_32_pointer
	.hidden service_32_pointer
service_32_pointer:
	.long	service_32_body - .
	.word	0

	.section .bss.mixed_mode_page_tables,"aw",@nobits
	.balign 4096
mixed_mode_page_tables:
	.skip	6 * 4096

	.section .note.GNU-stack,"",@progbits
