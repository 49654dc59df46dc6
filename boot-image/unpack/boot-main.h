// The boot-protocol path's driver: prepares the boot-parameter page and the console, chooses where
// the kernel proper goes, unpacks it there and hands back its entry address.
#pragma once

#include <stdint.h>

struct boot_param_page;

// {offset, length} of a part of the boot-parameter page kept by the sanitiser.
struct boot_param_range {
    uint32_t offset;
    uint32_t length;
};
constexpr uint32_t BOOT_PARAM_PRESERVE_COUNT = 20;
// The driver's copy; the paging-mode code has its own identical copy.
extern const boot_param_range boot_param_preserve_table[BOOT_PARAM_PRESERVE_COUNT];

// With the page's clear_sentinel set, zeroes every byte of the page outside `table` (the sentinel
// included), using `scratch` (4096 bytes); with the sentinel 0 it does nothing.
void boot_param_sanitise(boot_param_page *page, const boot_param_range *table, uint8_t *scratch);

// Returns the absolute address of the kernel proper's entry; `output` is the aligned load address.
extern "C" uint64_t boot_unpack_main(boot_param_page *page, uint64_t output);

// The early console as the page describes it, over the port operations already chosen: VGA text
// (none in an SEV-ES guest) and the serial port from the command line; then the warning about an
// extra-data list cut short, which had no console to go to when it was walked.
void boot_console_setup(const boot_param_page *page);

// The console for a fault report (page_fault_report) when none is set up yet (before
// boot_console_setup): from the recorded page, sanitised first, without the extra-data walk, and
// without the command line when the fault lies in its window (reading it again would fault
// again). None in an SEV-ES guest, nor in a TDX guest before its port operations are chosen.
void boot_report_console(uint64_t fault_address);

// Run by the 64-bit entry before the copy: a page whose load_alignment is not a power of two or
// whose boot_memory_size is below the image extent names no target above the running image, so
// the copy would overwrite its own source. Such a page ends the boot with a message.
extern "C" void boot_copy_target_check(boot_param_page *page);

// Where the running image lies: its first byte, its end (zero-initialised data and page-table
// area included) and its page-table area.
struct boot_image_bounds {
    uint64_t head;
    uint64_t end;
    uint64_t pgtable;
};
boot_image_bounds boot_image_bounds_get();
#if KELVARN_HOST
extern boot_image_bounds boot_image_bounds_host;
#endif
