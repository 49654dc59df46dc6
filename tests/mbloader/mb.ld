/* The multiboot test loader: one loadable segment at 1 MiB, zero-initialised data included (QEMU
 * places the modules after it). */
OUTPUT_FORMAT("elf32-i386")
ENTRY(mb_start)

SECTIONS {
  . = 0x100000;
  .text : { KEEP(*(.multiboot)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : ALIGN(4096) { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  mb_end = .;
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
