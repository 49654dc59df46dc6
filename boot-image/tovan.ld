/* The protected-mode part of tovan, linked position-independent at 0 = the protected-mode start
 * (file offset 0x5000). The entry code comes first, then the compressed payload, then the code of
 * the unpacking side and the EFI stub, read-only data, and from a 4 KiB boundary .data, the
 * zero-initialised data and the page-table area. The image runs wherever it is placed without any
 * run-time relocation: the link fails if one would be needed. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry32)

SECTIONS {
  . = 0;
  .head.text : {
    _head = .;
    KEEP(*(.head.text))
  }
  .rodata.compressed : {
    KEEP(*(.rodata.compressed))
  }
  .text : {
    _text = .;
    *(.text .text.*)
    _etext = .;
  }
  .rodata : {
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
  }
  .got : { *(.got) *(.got.plt) *(.igot .igot.*) }
  .rela.dyn : { *(.rela.*) *(.rela_*) }

  . = ALIGN(4096);
  _image_data_start = .;
  .data : {
    /* The state the code before the self-copy writes and the copy reads on (precopy.h). */
    _precopy_data_start = .;
    *(.data.precopy)
    _precopy_data_end = .;
    *(.data .data.*)
  }
  _image_data_end = .;
  .bss : ALIGN(64) {
    _image_bss_start = .;
    KEEP(*(.bss.boot_stack))
    /* Scratch of the code before the self-copy, which the copy need not keep (precopy.h). */
    _precopy_scratch_start = .;
    *(.bss.precopy_scratch)
    _precopy_scratch_end = .;
    *(.bss .bss.*)
    *(COMMON)
    _image_bss_end = .;
  }
  .pgtable : ALIGN(4096) {
    _pgtable = .;
    *(.pgtable)
    _pgtable_end = .;
  }
  . = ALIGN(4096);
  _image_end = .;

  /* The layout as plain numbers for the entry code (the part is linked at 0): the image extent,
   * the copied extent (everything before the zero-initialised data), the top of the boot stack and
   * the page-table area. */
  boot_layout_image_extent = ABSOLUTE(_image_end);
  boot_layout_copied_extent = ABSOLUTE(_image_bss_start);
  boot_layout_stack_top = ABSOLUTE(boot_stack_top);
  boot_layout_pgtable = ABSOLUTE(_pgtable);

  /DISCARD/ : {
    *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp)
    *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
  }
}

ASSERT(SIZEOF(.rela.dyn) == 0, "tovan: run-time relocations in the protected-mode part")
ASSERT(SIZEOF(.got) == 0, "tovan: GOT entries in the protected-mode part (a symbol is not hidden)")
ASSERT(entry32 == 0, "tovan: entry32 is not at the protected-mode start")
ASSERT(entry64 == 0x200, "tovan: entry64 is not 0x200 after the protected-mode start")
ASSERT(handover_entry_64_jump == handover_entry_32 + 0x200, "tovan: the 64-bit handover entry is not 0x200 after the 32-bit one")
ASSERT(compressed_kernel_payload == ADDR(.rodata.compressed), "tovan: the payload does not follow the entry code")
ASSERT(_pgtable_end - _pgtable == 33 * 4096, "tovan: the page-table area is not 33 pages")
ASSERT(_image_end == _pgtable_end, "tovan: the page-table area does not end the image")
ASSERT(boot_stack_top == _image_bss_start + 0x4000, "tovan: the boot stack is not the first 16 KiB of the zero-initialised data")
ASSERT(_image_bss_start % 8 == 0, "tovan: the copied extent is not a multiple of 8 bytes")
