// What the test kernel proper and the boot tests agree on.
#pragma once

// isa-debug-exit: QEMU exits with (code << 1) | 1, so 33 when every check passed, 35 otherwise.
#define KERNEL_EXIT_PORT 0xf4
#define KERNEL_EXIT_PASS 0x10
#define KERNEL_EXIT_FAIL 0x11

// Symbols listed by the relocation check (head.S): _text, kernel_main, reloc_table64,
// kernel_stack_top, kernel_entry.
#define KERNEL_RELOC_SYMBOLS 5
