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

// Where the copy goes: the boot memory region is `aligned` to `aligned` + the image's
// boot_memory_size, and the copy fills its top from `target`.
struct boot_copy_target {
    uint64_t aligned;  // also where the kernel proper goes when it is not placed at random
    uint64_t target;
};
// Run by the 64-bit entry before anything is copied. The region is the image's own (its
// load_alignment and boot_memory_size, whatever the page's copies say) at the aligned load address,
// raised to 16 MiB; where it meets the initrd, the command line, the page, the EFI memory map or an
// extra-data node (on the 64-bit entry: every node the loader's tables map, above 4 GiB too), it
// moves to the lowest aligned place above them in usable e820 memory. Halts with a message naming
// what is in the way when the running image itself holds loader data or no place fits, and, on
// the 32-bit entry's 4 GiB map, when the region does not end below 4 GiB. On that map it moves the
// 32-bit entry's tables from the running image into the copy's page-table area.
extern "C" boot_copy_target boot_copy_target_check(boot_param_page *page);

struct boot_image_bounds;
// The check's choice for a sanitised page and an image at `image`; `entry32_map`: entered through
// the 32-bit entry, whose map ends at 4 GiB. `fault` names what stops the boot (null: none).
struct copy_target_choice {
    uint64_t aligned;
    uint64_t target;
    const char *fault;
};
copy_target_choice copy_target_choose(const boot_param_page *page, const boot_image_bounds &image, bool entry32_map);

// Where the running image lies: its first byte, its end (zero-initialised data and page-table
// area included) and its page-table area; and the memory it needs from its load address.
struct boot_image_bounds {
    uint64_t head;
    uint64_t end;
    uint64_t pgtable;
    uint64_t memory_size;  // the image's boot_memory_size
};
boot_image_bounds boot_image_bounds_get();

// One entry of the loader's page tables into *value; false where it cannot be read. The loader
// need not map its own tables, so on the image a read that faults answers false.
bool loader_table_read(uint64_t address, uint64_t *value);
#if KELVARN_HOST
extern boot_image_bounds boot_image_bounds_host;
#endif
