/* The setup sectors of tovan: the setup program's bytes from file offset 0x26c (right after
 * boot_header) to the protected-mode start at 0x5000. The .compat records live at 0x4000-0x400f
 * and are written by the build; nothing of the setup program may lie there. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(setup_start)

SECTIONS {
  . = 0x26c;
  .setup : {
    KEEP(*(.setup.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
  }
  _setup_low_end = .;
  . = 0x4010;
  .setup.high : {
    *(.setup.high)
  }
  _setup_end = .;
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}

ASSERT(setup_start == 0x26c, "setup: the entry is not at 0x26c")
ASSERT(_setup_low_end <= 0x4000, "setup: the program overlaps the .compat records at 0x4000")
ASSERT(_setup_end <= 0x5000, "setup: the program runs past the setup sectors")
