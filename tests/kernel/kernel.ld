/* The test kernel proper: linked in the top 2 GiB with its first byte at virtual
 * 0xffffffff81000000 and physical 16 MiB, in two 2 MiB-aligned loadable segments. It runs
 * identity-mapped at whatever physical address it was placed; its code only uses RIP-relative
 * addressing, and the absolute references that it checks are patched by the image's relocator. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(kernel_entry_physical)

KERNEL_VIRTUAL = 0xffffffff81000000;
KERNEL_PHYSICAL = 0x1000000;

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = KERNEL_VIRTUAL;
  _text = .;
  .text : AT(ADDR(.text) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) {
    *(.text .text.*)
  } :text
  _etext = .;
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) {
    *(.rodata .rodata.*)
  } :text
  .init.text : AT(ADDR(.init.text) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) ALIGN(4096) {
    _sinittext = .;
    *(.init.text)
    _einittext = .;
  } :text

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - KERNEL_VIRTUAL + KERNEL_PHYSICAL) ALIGN(4096) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
  } :data
  _end = .;

  kernel_entry_physical = kernel_entry - KERNEL_VIRTUAL + KERNEL_PHYSICAL;

  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) }
}
