/* The descriptor-table copy that enter_64bit_from_32 (mixed-mode.S) makes on 32-bit firmware: the
 * firmware's whole descriptors with one 64-bit code descriptor appended, in the stack area below
 * the entry frame. The arithmetic is written once, here, as instruction sequences: the entry
 * assembles them in 32-bit mode, and the host test assembles the same text into small 64-bit
 * functions and runs them (the 32-bit increments, masks, subtractions and address sums used give
 * the same results in either mode). */
#ifndef DESCRIPTOR_COPY_H
#define DESCRIPTOR_COPY_H

/* The appended descriptor, 0x00af9b000000ffff: base 0, limit 0xfffff in 4 KiB units, present,
 * ring 0, execute/read, accessed, 64-bit. */
#define DESCRIPTOR_COPY_CODE64_LOW 0x0000ffff
#define DESCRIPTOR_COPY_CODE64_HIGH 0x00af9b00

/* The most bytes the copy (the firmware's descriptors and the appended one) may take below the
 * entry frame, on the firmware's stack: 32 KiB, room for 4095 firmware descriptors (32-bit firmware
 * sets up about ten). Both entries refuse a larger table as they refuse a processor without long
 * mode; at 64 KiB the appended descriptor's selector and the new limit would not fit 16 bits
 * either (a far return through the truncated selector faults). */
#define DESCRIPTOR_COPY_ROOM 0x8000

#ifdef __ASSEMBLER__
/* size: the firmware's table limit in, the bytes of its whole descriptors out: (limit + 1)
 * rounded down to a multiple of 8. That is also the selector of the appended descriptor. */
#define DESCRIPTOR_COPY_SIZE(size) \
	incl	size; \
	andl	$~7, size

/* base: the frame's address in, the copy's base out: size + 8 bytes below the frame, rounded
 * down to 16 bytes. */
#define DESCRIPTOR_COPY_BASE(base, size) \
	subl	size, base; \
	subl	$8, base; \
	andl	$~15, base

/* Jumps to `refuse` when a copy of `size` bytes of descriptors and the appended one would not fit
 * DESCRIPTOR_COPY_ROOM. */
#define DESCRIPTOR_COPY_CHECK(size, refuse) \
	cmpl	$(DESCRIPTOR_COPY_ROOM - 8), size; \
	ja	refuse

/* limit: the copy's limit, size + 7 (the appended descriptor's last byte). */
#define DESCRIPTOR_COPY_LIMIT(limit, size) \
	leal	7(size), limit
#endif

#endif
