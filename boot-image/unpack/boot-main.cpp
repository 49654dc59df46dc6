// The boot-protocol driver and the boot-parameter page sanitiser.
#include "boot-main.h"

#include "acpi.h"
#include "boot-header.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cc-guest.h"
#include "cpu-features.h"
#include "early-console.h"
#include "ident-map.h"
#include "image-constants.h"
#include "paging-mode.h"
#include "placement.h"
#include "precopy.h"
#include "tdx.h"
#include "unpack.h"

// Drives the boot from the loader's parameter page to the kernel's entry address. boot_unpack_main
// records the page first, because every command-line lookup starts from it, then sanitises the
// page, picks port operations and brings up the console before anything that reports through it.
// Placement then settles the output and virtual addresses, which are checked before the payload is
// unpacked. boot_copy_target_check is a separate, earlier entry that returns at once for a usable
// page and otherwise prepares just enough to print a message and halt. Both paths share the
// scratch page and the table below.
const boot_param_range boot_param_preserve_table[BOOT_PARAM_PRESERVE_COUNT] = {
    { 0x000, 0x40 }, { 0x040, 0x14 }, { 0x058, 8 },     { 0x060, 0x10 }, { 0x080, 0x10 },
    { 0x090, 0x10 }, { 0x0a0, 0x10 }, { 0x0b0, 0x10 },  { 0x1c0, 0x20 }, { 0x1e0, 4 },
    { 0x1e4, 4 },    { 0x1e8, 1 },    { 0x1e9, 1 },     { 0x1ea, 1 },    { 0x290, 0x40 },
    { 0x1ec, 1 },    { 0x1f1, 0x7b }, { 0x2d0, 0xa00 }, { 0xd00, 0x1ec }, { 0x13c, 4 },
};

// Builds the clean page in scratch and copies it back whole, so bytes not listed in the table end
// up zero. The sentinel itself is not listed, so a second call on the same page returns at once.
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

// ---------------------------------------------------------------- the copy target
namespace {

constexpr uint64_t COPY_TARGET_MINIMUM = 0x1000000;       // the region starts at 16 MiB or above
constexpr uint64_t ENTRY32_MAP_END = UINT64_C(0x100000000);  // what the 32-bit entry's tables map
constexpr uint32_t CMDLINE_SPAN_MAX = 2047;

// An end that saturates instead of wrapping.
uint64_t range_end(uint64_t start, uint64_t size) { return size > UINT64_MAX - start ? UINT64_MAX : start + size; }

// The loader data the copy, its tables and the unpacking must leave alone, one range at a time.
struct loader_range {
    const char *name;
    uint64_t start;
    uint64_t end;
};

// The first range of loader data that meets [start, end), in a fixed order: the initrd, the command
// line, the boot-parameter page, the EFI memory map the page names, then the extra-data nodes and
// the data indirect nodes name.
bool loader_data_meeting(const boot_param_page *page, uint64_t start, uint64_t end, loader_range *found) {
    auto meets = [&](const char *name, uint64_t at, uint64_t size) {
        if (!size || at >= end || range_end(at, size) <= start)
            return false;
        *found = {name, at, range_end(at, size)};
        return true;
    };
    const uint64_t initrd = (uint64_t)page->initrd_address_high << 32 | page->header.initrd_address;
    const uint64_t initrd_size = (uint64_t)page->initrd_size_high << 32 | page->header.initrd_size;
    if (meets("The initrd", initrd, initrd_size))
        return true;
    const uint64_t cmdline = (uint64_t)page->command_line_address_high << 32 | page->header.command_line_address;
    if (cmdline) {
        // The text is read only where the map in use holds all of it (the loader's tables on the
        // 64-bit entry, the first 4 GiB on the 32-bit one); elsewhere the longest line counts.
        uint64_t span = CMDLINE_SPAN_MAX + 1;
        const bool mapped = extra_data_loader_mapped ? extra_data_loader_mapped(cmdline, span)
                                                     : range_end(cmdline, span) <= EXTRA_DATA_MAPPED_END;
        if (const char *text = mapped ? (const char *)phys_map(cmdline, span) : nullptr)
            span = string_length_max(text, CMDLINE_SPAN_MAX) + 1;
        if (meets("The command line", cmdline, span))
            return true;
    }
    if (meets("The boot-parameter page", (uint64_t)(uintptr_t)page, sizeof(boot_param_page)))
        return true;
    // Placement walks it after the copy.
    if (firmware_info_kind(page) != FIRMWARE_INFO_NONE &&
        meets("The EFI memory map", (uint64_t)page->firmware.memory_map_high << 32 | page->firmware.memory_map_low,
              page->firmware.memory_map_size))
        return true;
    extra_data_cursor cursor = extra_data_begin(page);
    uint64_t at = 0;
    while (const extra_data_node *node = extra_data_step(&cursor, &at)) {
        const uint32_t len = extra_data_len(node);
        if (meets("An extra-data node", at, sizeof *node + (uint64_t)len))
            return true;
        if (extra_data_type(node) == EXTRA_DATA_INDIRECT && len >= sizeof(extra_data_indirect)) {
            extra_data_indirect record;
            __builtin_memcpy(&record, extra_data_payload(node), sizeof record);
            if (record.type != EXTRA_DATA_INDIRECT && meets("The data of an indirect extra-data node",
                                                            record.address, record.len))
                return true;
        }
    }
    return false;
}

// The end of the usable e820 record that holds `address`, 0 when none does; *next the lowest start
// of a usable record above `address` (0: none).
uint64_t usable_end_at(const boot_param_page *page, uint64_t address, uint64_t *next) {
    const uint32_t count = page->e820_count < E820_PAGE_RECORDS ? page->e820_count : E820_PAGE_RECORDS;
    uint64_t end = 0;
    *next = 0;
    for (uint32_t i = 0; i < count; i++) {
        const e820_entry &e = page->e820_records[i];
        if (e.type != E820_USABLE || !e.size)
            continue;
        const uint64_t e_end = range_end(e.address, e.size);
        if (e.address <= address && address < e_end && e_end > end)
            end = e_end;
        if (e.address > address && (!*next || e.address < *next))
            *next = e.address;
    }
    return end;
}

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return value > UINT64_MAX - (alignment - 1) ? 0 : (value + alignment - 1) & ~(alignment - 1);
}

PRECOPY_SCRATCH char copy_target_message[160];

// The message with the range's name in front.
const char *message_naming(const char *name, const char *rest) {
    const char *parts[2] = { name, rest };
    size_t n = 0;
    for (const char *part : parts)
        for (; *part && n + 1 < sizeof copy_target_message; part++)
            copy_target_message[n++] = *part;
    copy_target_message[n] = 0;
    return copy_target_message;
}

// The 32-bit entry's six tables (top level, third level, four directories) moved to the copy's
// page-table area, where the continuation finds and keeps them; CR3 then names the moved ones.
// The tables are live while they move, so the two places must not meet: the copy's area lies
// (target - head) above the running image's, and the target is the aligned load address (at or
// above the load address) plus boot_memory_size less the image extent, which the size's floor
// keeps at least BOOT_MEMORY_ROOM_PAST_IMAGE.
constexpr uint64_t ENTRY32_TABLES_BYTES = 6 * 4096;
static_assert(BOOT_MEMORY_ROOM_PAST_IMAGE >= ENTRY32_TABLES_BYTES,
              "the 32-bit entry's tables would meet their moved copy");
void entry32_tables_move(uint64_t from, uint64_t to) {
    uint64_t *tables = (uint64_t *)(uintptr_t)to;
    mem_copy(tables, (const void *)(uintptr_t)from, ENTRY32_TABLES_BYTES);
    tables[0] = tables[0] - from + to;
    for (uint32_t i = 0; i < 4; i++)
        tables[512 + i] = tables[512 + i] - from + to;
    cr3_write(to);
}

// What the loader's tables map, read before the copy for the extra-data walk: the table-address
// bits of an entry (below the processor's reach, without the encryption bit a guest's tables may
// carry, which is known only later), set by the check.
PRECOPY_SCRATCH uint64_t loader_entry_mask;

uint64_t loader_entry_mask_get() {
    uint64_t mask = (phys_reach_end ? phys_reach_end : UINT64_C(1) << 52) - 1;
    uint32_t a, b, c, d;
    cpuid_query(0x80000000, 0, &a, &b, &c, &d);
    if (a >= 0x8000001f) {
        cpuid_query(0x8000001f, 0, &a, &b, &c, &d);
        if (a & 2)  // SEV: the encryption bit's position
            mask &= ~(UINT64_C(1) << (b & 0x3f));
    }
    return mask & ~UINT64_C(0xfff);
}

// Whether the loader's tables (CR3; 4 or 5 levels as CR4.LA57 says) map `at` to itself; *leaf_end
// the first address past the leaf that does (0 at the top of the address space).
bool loader_leaf_at(uint64_t at, uint64_t *leaf_end) {
    const bool five_level = (cr4_read() >> 12) & 1;
    uint64_t table = cr3_read() & loader_entry_mask;
    for (uint32_t shift = five_level ? 48 : 39;; shift -= 9) {
        uint64_t entry;
        if (!loader_table_read(table + ((at >> shift) & 511) * 8, &entry) || !(entry & PTE_PRESENT))
            return false;
        if (shift == 12 || ((shift == 21 || shift == 30) && (entry & PTE_LARGE))) {
            const uint64_t leaf_mask = (UINT64_C(1) << shift) - 1;
            *leaf_end = (at | leaf_mask) + 1;
            return (entry & loader_entry_mask & ~leaf_mask) == (at & ~leaf_mask);
        }
        table = entry & loader_entry_mask;
    }
}

// [address, address + size) readable through the loader's identity map, leaf by leaf.
bool loader_maps(uint64_t address, uint64_t size) {
    if (!phys_range_reachable(address, size))
        return false;
    const uint64_t last = address + (size ? size - 1 : 0);
    for (uint64_t at = address;;) {
        uint64_t leaf_end = 0;
        if (!loader_leaf_at(at, &leaf_end))
            return false;
        if (!leaf_end || leaf_end > last)
            return true;
        at = leaf_end;
    }
}

}  // namespace

copy_target_choice copy_target_choose(const boot_param_page *page, const boot_image_bounds &image, bool entry32_map) {
    const uint64_t alignment = BOOT_LOAD_ALIGNMENT;
    const uint64_t memory_size = image.memory_size;
    const uint64_t limit = entry32_map ? ENTRY32_MAP_END : UINT64_MAX;
    auto fits = [&](uint64_t aligned) { return aligned && aligned <= limit && limit - aligned >= memory_size; };

    loader_range found;
    // The running image's zero-initialised data and boot stack are in use from the first instruction.
    if (loader_data_meeting(page, image.head, image.end, &found))
        return { 0, 0, message_naming(found.name, " lies in the running image's memory") };

    uint64_t aligned = align_up(image.head, alignment);
    if (aligned < COPY_TARGET_MINIMUM)
        aligned = COPY_TARGET_MINIMUM;
    if (!fits(aligned))
        return { 0, 0,
                 entry32_map ? "The boot memory region does not fit below 4 GiB, the end of the 32-bit entry's map"
                             : "The boot memory region does not fit in the address space" };

    // Where the region meets loader data: the lowest aligned place above it in usable memory.
    if (loader_data_meeting(page, aligned, aligned + memory_size, &found)) {
        const char *first = found.name;
        for (;;) {
            uint64_t next = 0;
            const uint64_t usable_end = usable_end_at(page, aligned, &next);
            loader_range blocker;
            if (loader_data_meeting(page, aligned, aligned + memory_size, &blocker))
                aligned = align_up(blocker.end, alignment);
            else if (!usable_end || usable_end - aligned < memory_size)
                aligned = align_up(next, alignment);
            else
                break;
            if (!fits(aligned))
                return { 0, 0,
                         message_naming(first, " overlaps the boot memory region, and no usable memory above "
                                               "it has room for the region") };
        }
    }
    return { aligned, aligned + memory_size - (image.end - image.head), nullptr };
}

boot_copy_target boot_copy_target_check(boot_param_page *page) {
    // The command line's address and the initrd's as the rest of the path sees them (the console
    // reads the command line too): sanitise first, as the paging-mode code would.
    boot_param_sanitise(page, boot_param_preserve_table, sanitise_scratch);
    recorded_boot_page = page;

    const boot_image_bounds image = boot_image_bounds_get();
    // Entered through the 32-bit entry: its 4 GiB map lies in the running image's page-table area.
    const bool entry32_map = (cr3_read() & ~UINT64_C(0xfff)) == image.pgtable;
    // A 64-bit loader maps what it likes beyond the image, the page and the region: its list is
    // followed where its tables map it, above 4 GiB too. The 32-bit entry's map ends at 4 GiB.
    if (!entry32_map) {
        loader_entry_mask = loader_entry_mask_get();
        extra_data_loader_mapped = loader_maps;
    }
    const copy_target_choice choice = copy_target_choose(page, image, entry32_map);
    // Nodes past where this walk was cut were not compared with the region: no walk after the
    // copy goes further (the list counts as cut there).
    extra_data_cursor cursor = extra_data_begin(page);
    while (extra_data_step(&cursor, nullptr)) {
    }
    if (cursor.cut)
        extra_data_walk_limit = cursor.walked;
    if (choice.fault) {
        // A TDX guest's port accesses need its own operations, which nothing before the copy sets
        // up: there the halt has no console.
        port_io_use_direct();
        if (!tdx_signature_present())
            boot_console_setup(page);
        boot_fatal(choice.fault);
    }
    extra_data_loader_mapped = nullptr;
    if (entry32_map)
        entry32_tables_move(image.pgtable, choice.target + (image.pgtable - image.head));
    return { choice.aligned, choice.target };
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

bool loader_table_read(uint64_t address, uint64_t *value) {
    const void *slot = phys_map(address, 8);
    if (slot)
        *value = load_unaligned<uint64_t>(slot);
    return slot != nullptr;
}
#endif
