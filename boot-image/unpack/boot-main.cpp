// The boot-protocol driver and the boot-parameter page sanitiser.
#include "boot-main.h"

#include "acpi.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cc-guest.h"
#include "early-console.h"
#include "ident-map.h"
#include "image-constants.h"
#include "placement.h"
#include "precopy.h"
#include "tdx.h"
#include "unpack.h"

const boot_param_range boot_param_preserve_table[BOOT_PARAM_PRESERVE_COUNT] = {
    { 0x000, 0x40 }, { 0x040, 0x14 }, { 0x058, 8 },     { 0x060, 0x10 }, { 0x080, 0x10 },
    { 0x090, 0x10 }, { 0x0a0, 0x10 }, { 0x0b0, 0x10 },  { 0x1c0, 0x20 }, { 0x1e0, 4 },
    { 0x1e4, 4 },    { 0x1e8, 1 },    { 0x1e9, 1 },     { 0x1ea, 1 },    { 0x290, 0x40 },
    { 0x1ec, 1 },    { 0x1f1, 0x7b }, { 0x2d0, 0xa00 }, { 0xd00, 0x1ec }, { 0x13c, 4 },
};

void boot_param_sanitise(boot_param_page *page, const boot_param_range *table, uint8_t *scratch) {
    if (!page->clear_sentinel)
        return;
    uint8_t *bytes = (uint8_t *)page;
    mem_fill(scratch, 0, 4096);
    for (uint32_t i = 0; i < BOOT_PARAM_PRESERVE_COUNT; i++)
        mem_move(scratch + table[i].offset, bytes + table[i].offset, table[i].length);
    mem_move(bytes, scratch, 4096);
}

// Also used before the copy, by the check of the copy target on its way to a halt.
PRECOPY_SCRATCH static uint8_t sanitise_scratch[4096];

static constexpr uint64_t VIRTUAL_DEFAULT = 0x1000000;
static constexpr uint64_t KERNEL_MAPPING_END = 0x40000000;

static void console_open(const boot_param_page *page) {
    if (page->display.text_mode_number == TEXT_MODE_MONOCHROME) {
        early_console.vga_base = 0xb0000;
        early_console.vga_index_port = 0x3b4;
    } else {
        early_console.vga_base = 0xb8000;
        early_console.vga_index_port = 0x3d4;
    }
    early_console.vga_rows = page->display.text_rows;
    early_console.vga_columns = page->display.text_columns;
    if (sev_status & 2) {
        early_console.vga_rows = 0;
        early_console.vga_columns = 0;
    }
    early_console_setup();
}

void boot_console_setup(const boot_param_page *page) {
    console_open(page);
    // The list was walked before there was a console to tell: a list cut short was not seen
    // whole (random placement is then off).
    if (extra_data_list_cut(page))
        boot_warn(EXTRA_DATA_CUT_WARNING);
}

// The command line is read up to 64 KiB past its 16-byte-aligned start.
static constexpr uint64_t CMDLINE_WINDOW = 0x10000;

void boot_report_console(uint64_t fault_address) {
    boot_param_page *page = recorded_boot_page;
    const bool console_there = early_console.serial_base || (early_console.vga_rows && early_console.vga_columns);
    if (console_there || !page || (sev_status & 2))
        return;
    boot_param_sanitise(page, boot_param_preserve_table, sanitise_scratch);
    const uint64_t cmdline = cmdline_address() & ~UINT64_C(0xf);
    if (cmdline && fault_address >= cmdline && fault_address - cmdline < CMDLINE_WINDOW) {
        page->header.command_line_address = 0;
        page->command_line_address_high = 0;
    }
    // Port operations already chosen (a TDX guest's, after the copy) stay.
    if (!port_io_table.read8) {
        if (tdx_signature_present())
            return;
        port_io_use_direct();
    }
    console_open(page);
}

void boot_copy_target_check(boot_param_page *page) {
    const uint32_t alignment = page->header.load_alignment;
    const boot_image_bounds image = boot_image_bounds_get();
    const char *fault = nullptr;
    if (!alignment || (alignment & (alignment - 1)))
        fault = "load_alignment is not a power of two: no place to copy the image to";
    else if (page->header.boot_memory_size < image.end - image.head)
        fault = "boot_memory_size is below the image's extent: no place to copy the image to";
    if (!fault)
        return;
    // The console reads the command line: sanitise first, as the paging-mode code would. A TDX
    // guest's port accesses need its own operations, which nothing before the copy sets up: there
    // the halt has no console.
    boot_param_sanitise(page, boot_param_preserve_table, sanitise_scratch);
    recorded_boot_page = page;
    port_io_use_direct();
    if (!tdx_signature_present())
        boot_console_setup(page);
    boot_fatal(fault);
}

uint64_t boot_unpack_main(boot_param_page *page, uint64_t output) {
    page->header.boot_flags_byte &= (uint8_t)~BOOT_FLAG_RANDOM_PLACEMENT;
    recorded_boot_page = page;
    uint64_t virt = VIRTUAL_DEFAULT;

    const int32_t encrypt_on = cmdline_has_flag("mem_encrypt=on");
    const int32_t encrypt_off = cmdline_has_flag("mem_encrypt=off");
    if (encrypt_on > encrypt_off)
        page->header.extended_load_flags |= BOOT_XLF_MEM_ENCRYPT;

    boot_param_sanitise(page, boot_param_preserve_table, sanitise_scratch);

    port_io_use_direct();
    tdx_guest_detect();
    boot_console_setup(page);

    page->rsdp_address = acpi_rsdp_find();

    boot_heap.start = (uintptr_t)boot_heap_area;
    boot_heap.end = (uintptr_t)boot_heap_area + BOOT_HEAP_SIZE;

    uint64_t needed = payload_output_length > kernel_memory_size ? payload_output_length : kernel_memory_size;
    needed = (needed + KERNEL_SEGMENT_ALIGN - 1) & ~(KERNEL_SEGMENT_ALIGN - 1);
    placement_5level_paging = paging_5level;
    choose_load_addresses((uint64_t)(uintptr_t)compressed_kernel_payload, payload_input_length, &output, needed,
                          &virt);

    if (output & (KERNEL_SEGMENT_ALIGN - 1))
        boot_fatal("Destination physical address inappropriately aligned");
    if (virt & (KERNEL_SEGMENT_ALIGN - 1))
        boot_fatal("Destination virtual address inappropriately aligned");
    if ((uint64_t)(uintptr_t)boot_heap_area >= (UINT64_C(1) << 46))
        boot_fatal("Destination address too large");
    if (virt + needed > KERNEL_MAPPING_END)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");

    if (unaccepted_table_setup())
        accept_bitmap_range(output, needed);

    const int64_t offset = unpack_and_place_kernel((uint8_t *)(uintptr_t)output, virt, boot_fatal);

    boot_idt_remove();
    if (boot_nmi_count) {
        console_put_string("Spurious early NMIs ignored: ");
        console_put_number(boot_nmi_count, 10, 1);
        console_put_string("\n");
    }
    return output + (uint64_t)offset;
}

#if KELVARN_HOST
boot_image_bounds boot_image_bounds_host;
boot_image_bounds boot_image_bounds_get() { return boot_image_bounds_host; }
#endif
