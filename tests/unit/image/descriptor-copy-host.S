/* The descriptor-copy arithmetic of the 32-bit entry, assembled for the host from the same text
 * the entry uses (descriptor-copy.h), as System V functions:
 *   uint32_t descriptor_copy_size(uint32_t limit)
 *   uint32_t descriptor_copy_base(uint32_t frame, uint32_t size)
 *   uint32_t descriptor_copy_limit(uint32_t size)
 *   uint32_t descriptor_copy_fits(uint32_t size)       1, or 0 where the entries refuse the table */
#include "descriptor-copy.h"

	.text
	.code64
	.globl descriptor_copy_size
	.type descriptor_copy_size, @function
descriptor_copy_size:
	movl	%edi, %eax
	DESCRIPTOR_COPY_SIZE(%eax)
	ret
	.size descriptor_copy_size, . - descriptor_copy_size

	.globl descriptor_copy_base
	.type descriptor_copy_base, @function
descriptor_copy_base:
	movl	%edi, %eax
	DESCRIPTOR_COPY_BASE(%eax, %esi)
	ret
	.size descriptor_copy_base, . - descriptor_copy_base

	.globl descriptor_copy_limit
	.type descriptor_copy_limit, @function
descriptor_copy_limit:
	movl	$0xdeadbeef, %eax	/* the sequence must write the whole result */
	DESCRIPTOR_COPY_LIMIT(%eax, %edi)
	ret
	.size descriptor_copy_limit, . - descriptor_copy_limit

	.globl descriptor_copy_fits
	.type descriptor_copy_fits, @function
descriptor_copy_fits:
	movl	$1, %eax
	DESCRIPTOR_COPY_CHECK(%edi, 1f)
	ret
1:	xorl	%eax, %eax
	ret
	.size descriptor_copy_fits, . - descriptor_copy_fits

	.section .note.GNU-stack,"",@progbits
