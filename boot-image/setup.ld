/* The setup sectors of tovan: the setup program from file offset 0x26c (right after boot_header)
 * to the program's end at 0x5a00. Code first, then the read-only data, whose last four bytes are
 * the end marker; then the zero-initialised data, which setup_entry clears up to 0x5a00 (the
 * loader loads only the setup sectors, up to the protected-mode start at 0x5000). The .compat
 * records at 0x4000-0x400f are written by the build; nothing of the program may lie there, so the
 * rest of the read-only data lies above them. The entry code and the stack
 * arithmetic it calls come first: they must run from the first sector even when a loader loaded
 * too few of them. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(setup_entry)

SECTIONS {
  . = 0x26c;
  .setup.entry : {
    KEEP(*(.setup.entry))
    KEEP(*(.setup.entry.stack))
  }
  _setup_entry_end = .;
  .setup : {
    *(.text .text.*)
    _setup_text_end = .;
    /* What fits of the read-only data below the .compat records. */
    *setup-entry.S.o(.rodata .rodata.*)
    *setup-cpu.s.o(.rodata .rodata.*)
    *setup-string.s.o(.rodata .rodata.*)
  }
  _setup_low_end = .;
  . = MAX(., 0x4010);
  .setup.rodata : {
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
    KEEP(*(.setup.end_marker))
  }
  _setup_rodata_end = .;
  .bss (NOLOAD) : {
    *(.bss .bss.*)
    *(COMMON)
  }
  _setup_bss_end = .;
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.debug*) }
}

ASSERT(setup_entry == 0x26c, "setup: the entry is not at 0x26c")
ASSERT(_setup_entry_end <= 0x400, "setup: the entry code does not fit the first setup sector")
ASSERT(_setup_low_end <= 0x4000, "setup: the program overlaps the .compat records at 0x4000")
ASSERT(setup_end_marker + 4 == _setup_rodata_end, "setup: the end marker is not the last of the read-only data")
ASSERT(_setup_rodata_end <= 0x5000, "setup: the read-only data runs past the setup sectors")
ASSERT(_setup_bss_end <= 0x5a00, "setup: the zero-initialised data runs past the program's end at 0x5a00")
