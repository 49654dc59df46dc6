// Random placement of the kernel proper: the option scan, the candidate runs and the choice.
#include "placement.h"

#include "boot-main.h"
#include "boot-params.h"
#include "boot-string.h"
#include "early-console.h"
#include "random.h"
#include "unpack.h"

// Working state of one placement run. choose_load_addresses clears it and sets the limit, the
// option scan lowers that limit and adds avoided ranges, the map walks fill runs and total_count,
// and physical_choose draws from those. A step run out of this order would work on stale or empty
// data.
placement_state placement;
// Nonzero raises the starting physical limit from 2^46 to 2^52; it is read once, before the
// options can lower that limit.
uint32_t placement_5level_paging;

namespace {

constexpr uint64_t GIB = UINT64_C(0x40000000);
constexpr uint64_t MEMORY_LIMIT_4LEVEL = UINT64_C(1) << 46;
constexpr uint64_t MEMORY_LIMIT_5LEVEL = UINT64_C(1) << 52;
constexpr uint64_t LOW_MINIMUM = 0x20000000;   // candidates start at 512 MiB or the load address
constexpr uint64_t VIRTUAL_START = 0x1000000;  // 16 MiB
constexpr uint64_t VIRTUAL_SPAN = 0x3f000000;  // 1 GiB - 16 MiB
// Counts characters without the terminator, so the buffer for the copy takes at most 2048 bytes.
constexpr uint32_t CMDLINE_COPY_MAX = 2047;
constexpr uint8_t RANDOM_PLACEMENT_FLAG = 0x02;

// EFI memory descriptors.
constexpr uint32_t EFI_CONVENTIONAL = 7;
constexpr uint32_t EFI_UNACCEPTED = 15;
constexpr uint64_t EFI_ATTRIBUTE_MORE_RELIABLE = UINT64_C(1) << 16;
constexpr uint64_t EFI_ATTRIBUTE_SPECIFIC_PURPOSE = UINT64_C(1) << 18;
constexpr uint64_t EFI_DESCRIPTOR_START = 8;
constexpr uint64_t EFI_DESCRIPTOR_PAGES = 0x18;
constexpr uint64_t EFI_DESCRIPTOR_ATTRIBUTE = 0x20;
// The attribute field at 0x20 plus its 8 bytes: a descriptor of at least this size holds every
// field read here.
constexpr uint64_t EFI_DESCRIPTOR_MIN_SIZE = 0x28;

// Saturates instead of wrapping, so a range with a huge size reaches to the top of the address
// space and still compares as lying above its start.
uint64_t end_of(uint64_t start, uint64_t size) { return size > UINT64_MAX - start ? UINT64_MAX : start + size; }
// align must be a power of two. 0x40000001 rounded to 1 GiB gives 0x80000000. Near the top, where
// the sum would wrap, the result is the highest multiple, which can be below v but is still far
// above any memory limit used here.
uint64_t round_up(uint64_t v, uint64_t align) {
    return v > UINT64_MAX - (align - 1) ? UINT64_MAX & ~(align - 1) : (v + align - 1) & ~(align - 1);
}

// Copies the bytes, so p needs no particular alignment.
template <typename T> T load(const uint8_t *p) {
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
}

// string_to_u64 with the base chosen by the prefix, saturating: a number beyond 64 bits is
// UINT64_MAX, so that neither it nor a size made from it wraps into a small limit, count or
// reservation.
uint64_t number_parse_saturating(const char *s, char **end) {
    // "0x1f" gives 31 and "010" gives 8. "0x" without a hex digit behind it is read as octal 0,
    // with the end left at the 'x'.
    uint32_t base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && char_is_xdigit((uint8_t)s[2])) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    bool overflow = false;
    for (;; s++) {
        const uint8_t c = (uint8_t)*s;
        uint32_t d;
        if (char_is_digit(c))
            d = (uint32_t)(c - '0');
        else if (char_has_class(c, CHAR_UPPER | CHAR_LOWER))
            d = (uint32_t)(char_to_lower(c) - 'a' + 10);
        else
            break;
        // Letters count from 10, so 'K' is 20 and ends the number in every base, which leaves a
        // size suffix for the caller.
        if (d >= base)
            break;
        // Tests v * base + d against 64 bits without computing it. The loop runs on after an
        // overflow so that *end still lands behind the last digit; the wrapped v is then
        // discarded.
        if (v > (UINT64_MAX - d) / base)
            overflow = true;
        v = v * base + d;
    }
    if (end)
        *end = (char *)s;
    return overflow ? UINT64_MAX : v;
}

// size_with_suffix_parse, saturating like number_parse_saturating.
uint64_t size_parse_saturating(const char *s, char **end) {
    // The text is parsed twice, once as a bare number and once with its suffix. Differing end
    // pointers show that a suffix was consumed, and only then can the multiplication have
    // overflowed.
    char *digits_end, *e;
    const uint64_t number = number_parse_saturating(s, &digits_end);
    const uint64_t size = size_with_suffix_parse(s, &e);
    if (end)
        *end = e;
    if (number == UINT64_MAX)
        return UINT64_MAX;
    if (e == digits_end)
        return size;  // no suffix
    // Putting the suffix behind a single 1 yields its multiplier. With a multiplier of 2^30,
    // numbers above 2^34 - 1 saturate.
    const char unit_text[3] = {'1', *digits_end, 0};
    const uint64_t unit = size_with_suffix_parse(unit_text, nullptr);
    return number > UINT64_MAX / unit ? UINT64_MAX : size;
}

// The limit only ever goes down, so the smallest of several options wins whatever their order. A
// size of 0 is ignored.
void memory_limit_lower(uint64_t size) {
    if (size && size < placement.memory_limit)
        placement.memory_limit = size;
}

// Overwrites the commas in value with terminators, so it must be given a private copy of the
// command line. memmap_count carries over between calls, which lets several memmap options share
// one table.
void memmap_parse(char *value) {
    if (placement.memmap_count >= MEMMAP_RESERVATIONS_MAX)
        return;
    char *element = value;
    while (element && placement.memmap_count < MEMMAP_RESERVATIONS_MAX) {
        char *comma = string_find_char(element, ',');
        char *next = nullptr;
        if (comma) {
            *comma = 0;
            next = comma + 1;
        }
        // Either case ends the whole list, not just this element: later elements of the same
        // option are not read.
        if (string_compare_n(element, "exactmap", 8) == 0 || !char_is_digit((uint8_t)*element))
            return;
        char *rest;
        const uint64_t size = size_parse_saturating(element, &rest);
        // The character behind the size selects the meaning. "64M$0x10000000" reserves 64 MiB at
        // 256 MiB, "64M@0x10000000" changes nothing here, and a plain "512M" lowers the memory
        // limit.
        switch (*rest) {
        case '#':
        case '$':
        case '!': {
            const uint64_t start = size_parse_saturating(rest + 1, nullptr);
            if (start == UINT64_MAX)
                break;  // no such address: the element reserves nothing
            if (start) {
                placement.avoid[AVOID_MEMMAP_FIRST + placement.memmap_count++] = {start, size};
                // The unread rest may name reservations that the table cannot hold, so the flag
                // makes choose_load_addresses give up the physical choice rather than land on one
                // of them.
                if (placement.memmap_count == MEMMAP_RESERVATIONS_MAX && next && *next) {
                    placement.memmap_too_many = true;
                    return;
                }
            } else {
                memory_limit_lower(size);
            }
            break;
        }
        case '@':
            break;
        default:
            memory_limit_lower(size);
            break;
        }
        element = next;
    }
}

// The lowest-starting range among the avoided ones that overlaps [start, end).
bool lowest_overlap(uint64_t start, uint64_t end, memory_range *found) {
    bool any = false;
    auto consider = [&](uint64_t range_start, uint64_t range_size) {
        if (range_start < end && start < end_of(range_start, range_size) && (!any || range_start < found->start)) {
            *found = {range_start, range_size};
            any = true;
        }
    };
    for (const memory_range &r : placement.avoid)
        consider(r.start, r.size);
    extra_data_cursor cursor = extra_data_begin(recorded_boot_page);
    uint64_t at;
    while (const extra_data_node *node = extra_data_step(&cursor, &at)) {
        consider(at, sizeof(extra_data_node) + (uint64_t)extra_data_len(node));
        if (extra_data_type(node) == EXTRA_DATA_INDIRECT && extra_data_len(node) >= sizeof(extra_data_indirect)) {
            const extra_data_indirect record = load_unaligned<extra_data_indirect>(extra_data_payload(node));
            if (record.type != EXTRA_DATA_INDIRECT)
                consider(record.address, record.len);
        }
    }
    return any;
}

// Stores a run as a start and a number of aligned positions. The size test also protects the
// subtraction below; a full table drops the run.
void run_store(uint64_t start, uint64_t size, uint64_t image_size) {
    if (placement.run_count >= PLACEMENT_RUNS_MAX || size < image_size)
        return;
    // The 1 is for the position at start itself. A run 2.5 alignments larger than the image has 3
    // positions: offsets 0, 1 and 2.
    const uint64_t count = (size - image_size) / PLACEMENT_ALIGN + 1;
    placement.runs[placement.run_count++] = {start, count};
    placement.total_count += count;
}

bool walk_efi_map(const boot_param_page *page, uint64_t minimum, uint64_t image_size) {
    const uint64_t map = (uint64_t)page->firmware.memory_map_high << 32 | page->firmware.memory_map_low;
    const uint64_t descriptor_size = page->firmware.memory_descriptor_size;
    if (descriptor_size < EFI_DESCRIPTOR_MIN_SIZE)
        return false;
    const uint64_t count = page->firmware.memory_map_size / descriptor_size;
    bool reliable = false;
    for (uint64_t i = 0; i < count && !reliable; i++) {
        const uint8_t *d = (const uint8_t *)phys_map(map + i * descriptor_size, EFI_DESCRIPTOR_MIN_SIZE);
        if (d && (load<uint64_t>(d + EFI_DESCRIPTOR_ATTRIBUTE) & EFI_ATTRIBUTE_MORE_RELIABLE))
            reliable = true;
    }
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *d = (const uint8_t *)phys_map(map + i * descriptor_size, EFI_DESCRIPTOR_MIN_SIZE);
        if (!d)
            continue;
        const uint32_t type = load<uint32_t>(d);
        const uint64_t attributes = load<uint64_t>(d + EFI_DESCRIPTOR_ATTRIBUTE);
        if (type != EFI_CONVENTIONAL && type != EFI_UNACCEPTED)
            continue;
        // Specific-purpose memory stays soft-reserved: this path never reads the EFI stub's options,
        // so nothing can ask otherwise.
        if (attributes & EFI_ATTRIBUTE_SPECIFIC_PURPOSE)
            continue;
        if (reliable && !(attributes & EFI_ATTRIBUTE_MORE_RELIABLE))
            continue;
        const uint64_t pages = load<uint64_t>(d + EFI_DESCRIPTOR_PAGES);
        const uint64_t size = pages > UINT64_MAX / 4096 ? UINT64_MAX : pages * 4096;
        if (region_split_immovable({load<uint64_t>(d + EFI_DESCRIPTOR_START), size}, minimum, image_size))
            return true;
    }
    return false;
}

void walk_e820(const boot_param_page *page, uint64_t minimum, uint64_t image_size) {
    // The count comes from the boot page, so it is capped at the number of records the page has
    // room for.
    const uint32_t count = page->e820_count < E820_PAGE_RECORDS ? page->e820_count : E820_PAGE_RECORDS;
    for (uint32_t i = 0; i < count; i++) {
        const e820_entry &e = page->e820_records[i];
        if (e.type == E820_USABLE && region_split_immovable({e.address, e.size}, minimum, image_size))
            return;
    }
}

// Step 9-11: a physical address, or 0 when none is usable.
uint64_t physical_choose(uint64_t minimum, uint64_t needed) {
    const boot_param_page *page = recorded_boot_page;
    if (firmware_info_kind(page) != FIRMWARE_INFO_NONE)
        walk_efi_map(page, minimum, needed);
    else
        walk_e820(page, minimum, needed);
    if (!placement.total_count)
        return 0;
    // Draws one index over the positions of all runs together, so a long run is chosen
    // proportionally more often. With counts 3 and 5, r = 4 passes the first run, becomes 1, and
    // selects the second position of the second run. total_count is nonzero here, as the modulo
    // requires.
    uint64_t r = random_long_mix("Physical") % placement.total_count;
    for (uint32_t i = 0; i < placement.run_count; i++) {
        if (r >= placement.runs[i].count) {
            r -= placement.runs[i].count;
            continue;
        }
        const uint64_t address = placement.runs[i].start + r * PLACEMENT_ALIGN;
        // needed is compared with the limit first because the subtraction would otherwise wrap.
        if (address < minimum || needed > placement.memory_limit || address > placement.memory_limit - needed) {
            boot_warn("Invalid physical address chosen!\n");
            return 0;
        }
        return address;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- options
void placement_options_parse(char *text) {
    char *p = skip_blanks(text);
    while (*p) {
        char *param, *value;
        p = param_value_split(p, &param, &value);
        if (!value) {
            // A bare "--" ends the options meant for the kernel; other words without a value are
            // skipped.
            if (string_compare(param, "--") == 0)
                return;
            continue;
        }
        if (string_compare(param, "memmap") == 0) {
            memmap_parse(value);
        } else if (string_find_substring(param, "hugepages")) {
            // Order matters: "hugepagesz=1G hugepages=4" sets aside four pages, while a hugepages
            // count placed before the size, or after a different size, is ignored.
            if (string_compare(param, "hugepagesz") == 0) {
                if (size_parse_saturating(value, nullptr) == GIB) {
                    if (placement.gigantic_pages)
                        boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
                    placement.gigantic_pages = true;
                } else {
                    placement.gigantic_pages = false;
                }
            } else if (string_compare(param, "hugepages") == 0 && placement.gigantic_pages) {
                placement.gigantic_pages_free = number_parse_saturating(value, nullptr);
            }
        } else if (string_compare(param, "mem") == 0) {
            if (string_compare(value, "nopentium") == 0)
                continue;
            const uint64_t size = size_parse_saturating(value, nullptr);
            // A zero size ends the scan, so options behind it have no effect.
            if (size == 0)
                return;
            memory_limit_lower(size);
        }
    }
}

// ---------------------------------------------------------------- candidate runs
void placement_run_add(memory_range region, uint64_t image_size) {
    // Leaves whole 1 GiB pages free for the gigantic pages requested and stores only what
    // surrounds them. For a region from 0.5 to 4.5 GiB with two pages wanted, first is 1 GiB and
    // last drops from 4 to 3 GiB, giving runs 0.5 to 1 and 3 to 4.5 GiB.
    const uint64_t start = region.start, end = end_of(region.start, region.size);
    if (!placement.gigantic_pages_free) {
        run_store(start, region.size, image_size);
        return;
    }
    const uint64_t first = round_up(start, GIB);
    uint64_t last = end & ~(GIB - 1);
    // No complete aligned 1 GiB page fits, so nothing is lost by offering the whole region.
    if (first >= last) {
        run_store(start, region.size, image_size);
        return;
    }
    if (first - start >= image_size)
        run_store(start, first - start, image_size);
    const uint64_t pages = (last - first) / GIB;
    if (pages > placement.gigantic_pages_free) {
        last = first + placement.gigantic_pages_free * GIB;
        placement.gigantic_pages_free = 0;
    } else {
        // The remainder is carried over to the regions that follow, so the outcome depends on the
        // order of the memory map.
        placement.gigantic_pages_free -= pages;
    }
    if (end - last >= image_size)
        run_store(last, end - last, image_size);
}

void region_collect_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
    uint64_t end = end_of(start, size);
    if (end > placement.memory_limit)
        end = placement.memory_limit;
    // A memory map may name more than the processor reaches (a record whose end wraps, a huge
    // one): the kernel proper must lie where the identity map can map it.
    if (phys_reach_end && end > phys_reach_end)
        end = phys_reach_end;
    if (start < minimum)
        start = minimum;
    while (placement.run_count < PLACEMENT_RUNS_MAX) {
        start = round_up(start, PLACEMENT_ALIGN);
        if (end < start || end - start < image_size)
            return;
        memory_range overlap;
        if (!lowest_overlap(start, end, &overlap)) {
            placement_run_add({start, end - start}, image_size);
            return;
        }
        if (overlap.start > start && overlap.start - start >= image_size)
            placement_run_add({start, overlap.start - start}, image_size);
        start = end_of(overlap.start, overlap.size);
    }
}

// Restricts candidates to memory that cannot be unplugged when such ranges are known, by
// intersecting the region with each of them. True tells the map walk to stop because the run table
// is full.
bool region_split_immovable(memory_range region, uint64_t minimum, uint64_t image_size) {
    if (!immovable_range_count) {
        region_collect_slots(region.start, region.size, minimum, image_size);
        return placement.run_count >= PLACEMENT_RUNS_MAX;
    }
    const uint64_t region_end = end_of(region.start, region.size);
    for (uint32_t i = 0; i < immovable_range_count; i++) {
        const uint64_t start = immovable_ranges[i].start;
        const uint64_t end = end_of(start, immovable_ranges[i].size);
        if (start >= region_end || region.start >= end)
            continue;
        const uint64_t from = start > region.start ? start : region.start;
        const uint64_t to = end < region_end ? end : region_end;
        region_collect_slots(from, to - from, minimum, image_size);
        if (placement.run_count >= PLACEMENT_RUNS_MAX)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- the choice
void choose_load_addresses(uint64_t input, uint64_t, uint64_t *output, uint64_t needed, uint64_t *virt) {
    if (cmdline_has_flag("nokaslr") != 0) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_param_page *page = recorded_boot_page;
    // Nodes past a cut are not seen, so a random buffer could cover loader data the kernel proper
    // still reads: the kernel goes where nokaslr puts it (the driver has warned).
    if (extra_data_list_cut(page))
        return;
    mem_fill(&placement, 0, sizeof placement);
    page->header.boot_flags_byte |= RANDOM_PLACEMENT_FLAG;
    placement.memory_limit = placement_5level_paging ? MEMORY_LIMIT_5LEVEL : MEMORY_LIMIT_4LEVEL;

    // From the payload in the copy to the end of the boot memory region (the image's own size).
    placement.avoid[0] = {input, *output + boot_image_bounds_get().memory_size - input};
    placement.avoid[1] = {(uint64_t)page->initrd_address_high << 32 | page->header.initrd_address,
                          (uint64_t)page->initrd_size_high << 32 | page->header.initrd_size};
    const uint64_t cmdline = cmdline_address();
    if (cmdline)
        placement.avoid[2] = {cmdline, string_length_max((const char *)(uintptr_t)cmdline, CMDLINE_COPY_MAX) + 1};
    placement.avoid[3] = {(uint64_t)(uintptr_t)page, sizeof(boot_param_page)};

    if (cmdline) {
        const size_t length = string_length_max((const char *)(uintptr_t)cmdline, CMDLINE_COPY_MAX);
        char *copy = (char *)heap_alloc((int32_t)length + 1);
        if (!copy)
            boot_fatal("Failed to allocate space for tmp_cmdline");
        mem_copy(copy, (const void *)(uintptr_t)cmdline, length);
        copy[length] = 0;
        placement_options_parse(copy);
        heap_release(copy);
    }

    srat_immovable_regions();

    uint64_t minimum = *output < LOW_MINIMUM ? *output : LOW_MINIMUM;
    minimum = round_up(minimum, PLACEMENT_ALIGN);
    uint64_t address = 0;
    if (!placement.memmap_too_many && needed <= placement.memory_limit && minimum <= placement.memory_limit - needed)
        address = physical_choose(minimum, needed);
    if (!address)
        boot_warn("Physical KASLR disabled: no suitable memory region!");
    else if (address != *output)
        *output = address;

    if (needed <= VIRTUAL_SPAN) {
        const uint64_t slots = 1 + (VIRTUAL_SPAN - needed) / PLACEMENT_ALIGN;
        *virt = VIRTUAL_START + (random_long_mix("Virtual") % slots) * PLACEMENT_ALIGN;
    }
}
