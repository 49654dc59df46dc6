// Unaccepted memory: bitmap helpers, acceptance by platform and the boot-protocol path's part
// (see unaccepted.h).
#include "unaccepted.h"

#include "acpi.h"
#include "boot-params.h"
#include "boot-string.h"
#include "early-console.h"
#include "sev.h"
#include "tdx.h"

// Finds the firmware's table of unaccepted memory and accepts the parts of it that a caller is
// about to use. A set bit in the table's bitmap stands for one unit still to be accepted.
// `accept_bitmap_range` turns an address range into unit indices, hands each run of set bits to
// `memory_accept_dispatch` and then clears them. It does nothing while `unaccepted_table` is null,
// so `unaccepted_table_setup` or another owner of that pointer has to come first.
const uint8_t unaccepted_table_guid_bytes[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                                 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
unaccepted_memory_table *unaccepted_table;
// The first flag tells a stored "not TDX" from a question not yet asked, so the CPUID signature is
// read only once.
uint8_t accept_platform_detected, accept_platform_tdx;

namespace {

// The firmware's configuration-table count comes from outside: look at no more than this.
constexpr uint32_t CONFIG_TABLES_MAX = 1024;

// Single bits are changed up to a byte boundary, then whole bytes, then the remaining bits. With
// start 5 and count 14, bits 5 to 7 go singly, byte 1 is written whole, and bits 16 to 18 go
// singly. The end is 64-bit so that start + count cannot wrap.
void bits_change(uint8_t *bitmap, uint32_t start, uint32_t count, bool set) {
    uint64_t i = start;
    const uint64_t end = (uint64_t)start + count;
    for (; i < end && (i & 7); i++)
        set ? bitmap[i / 8] |= (uint8_t)(1u << (i & 7)) : bitmap[i / 8] &= (uint8_t) ~(1u << (i & 7));
    for (; i + 8 <= end; i += 8)
        bitmap[i / 8] = set ? 0xff : 0;
    for (; i < end; i++)
        set ? bitmap[i / 8] |= (uint8_t)(1u << (i & 7)) : bitmap[i / 8] &= (uint8_t) ~(1u << (i & 7));
}

// Searching for a clear bit is searching for a set one in the inverted byte. For byte 0x0f from
// bit 2, inversion gives 0xf0, the mask 0xfc leaves it unchanged, and the result is 4. A return of
// `size` means no match.
uint64_t next_bit(const uint8_t *bitmap, uint64_t size, uint64_t from, bool want_set) {
    if (from >= size)
        return size;
    const uint8_t flip = want_set ? 0 : 0xff;
    uint64_t i = from;
    uint8_t byte = (uint8_t)((bitmap[i / 8] ^ flip) & (0xff << (i & 7)));
    i &= ~UINT64_C(7);
    for (;;) {
        if (byte) {
            // The last byte may hold matching bits beyond `size`, hence the clamp.
            const uint64_t found = i + (uint64_t)__builtin_ctz(byte);
            return found < size ? found : size;
        }
        i += 8;
        if (i >= size)
            return size;
        byte = (uint8_t)(bitmap[i / 8] ^ flip);
    }
}

} // namespace

bool unaccepted_table_valid(const unaccepted_memory_table *t) {
    const uint64_t unit = t->unit_size;
    if (unit < UNACCEPTED_UNIT_MIN || (unit & (unit - 1)))
        return false;
    // Units are aligned to themselves: the rounding of recorded ranges relies on it.
    if (t->base & (unit - 1))
        return false;
    // bitmap_size x 8 x unit, then + base, without wrapping.
    const uint64_t bits = t->bitmap_size * 8;
    // The product above may already have wrapped, so the byte count is tested before `bits` is
    // relied on. The division then shows that `bits * unit` fits; an empty bitmap passes.
    if (t->bitmap_size > UINT64_MAX / 8 || (bits && bits > UINT64_MAX / unit))
        return false;
    if (t->bitmap_size >= UNACCEPTED_BITMAP_BYTES_LIMIT)
        return false;
    return bits * unit <= UINT64_MAX - t->base;
}

uint64_t unaccepted_table_coverage(const unaccepted_memory_table *t) { return t->bitmap_size * 8 * t->unit_size; }

void bitmap_set_range(uint8_t *bitmap, uint32_t start, uint32_t count) { bits_change(bitmap, start, count, true); }
void bitmap_clear_range(uint8_t *bitmap, uint32_t start, uint32_t count) { bits_change(bitmap, start, count, false); }
uint64_t bitmap_next_set(const uint8_t *bitmap, uint64_t size, uint64_t from) { return next_bit(bitmap, size, from, true); }
uint64_t bitmap_next_clear(const uint8_t *bitmap, uint64_t size, uint64_t from) {
    return next_bit(bitmap, size, from, false);
}

// A failed TDX acceptance is fatal because the caller clears the bitmap bits as soon as this
// returns.
void memory_accept_dispatch(uint64_t start, uint64_t end) {
    if (!accept_platform_detected) {
        accept_platform_tdx = tdx_signature_present() ? 1 : 0;
        accept_platform_detected = 1;
    }
    if (accept_platform_tdx) {
        if (!tdx_accept_range(start, end))
            fatal_printf("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_guest_probe()) {
        snp_accept_range(start, end);
        return;
    }
    boot_fatal("Cannot accept memory: unknown platform\n");
}

// False means there is no table to use, and boot can go on without one; a table that is found but
// has a wrong version or shape stops the boot.
bool unaccepted_table_setup() {
    const boot_param_page *page = recorded_boot_page;
    if (!page || firmware_info_kind(page) == FIRMWARE_INFO_NONE)
        return false;
    uint64_t tables = 0;
    uint32_t count = 0;
    if (firmware_info_config_tables(page, &tables, &count) != 0) {
        boot_warn("EFI config table not found.");
        return false;
    }
    if (count > CONFIG_TABLES_MAX)
        count = CONFIG_TABLES_MAX;
    const uint64_t address = firmware_table_lookup(page, tables, count, unaccepted_table_guid_bytes);
    if (!address)
        return false;
    // Only the fixed head is mapped at first: `bitmap_size` has to be read and checked before the
    // length of the whole table is known.
    const unaccepted_memory_table *head =
        (const unaccepted_memory_table *)phys_map(address, sizeof(unaccepted_memory_table));
    if (!head)
        return false;
    if (head->version != UNACCEPTED_TABLE_VERSION)
        boot_fatal("Unknown version of unaccepted memory table\n");
    // A table whose unit or coverage cannot be worked with says nothing reliable about the
    // destination: stop rather than use memory that may not be accepted.
    if (!unaccepted_table_valid(head) ||
        !phys_map(address, sizeof(unaccepted_memory_table) + head->bitmap_size))
        boot_fatal("Invalid unaccepted memory table\n");
    unaccepted_table = (unaccepted_memory_table *)phys_map(address, sizeof(unaccepted_memory_table));
    return true;
}

// The range is widened to whole units. With base 0x40000000 and unit 0x200000, start 0x40300000
// and size 0x200000 give first 1 and limit 3, so 0x40200000 to 0x40600000 is considered.
void accept_bitmap_range(uint64_t start, uint64_t size) {
    unaccepted_memory_table *t = unaccepted_table;
    if (!t)
        return;
    const uint64_t unit = t->unit_size, base = t->base;
    // A range whose end would wrap is cut at the top of the address space.
    const uint64_t end = start + size < start ? UINT64_MAX : start + size;
    if (end < base)
        return;
    const uint64_t coverage = unaccepted_table_coverage(t);
    const uint64_t first_address = start > base ? start : base;
    if (first_address - base >= coverage)
        return;
    uint64_t first = (first_address - base) / unit;
    // Cutting the span at the coverage keeps every index inside the bitmap, and so within the 32
    // bits the casts below allow.
    const uint64_t span = end - base < coverage ? end - base : coverage;
    const uint64_t limit = span / unit + (span % unit ? 1 : 0);
    for (;;) {
        const uint64_t s = bitmap_next_set(t->bitmap, limit, first);
        if (s >= limit)
            return;
        const uint64_t e = bitmap_next_clear(t->bitmap, limit, s + 1);
        // Acceptance comes before clearing, so a bit is not cleared for memory still waiting to be
        // accepted.
        memory_accept_dispatch(base + s * unit, base + e * unit);
        bitmap_clear_range(t->bitmap, (uint32_t)s, (uint32_t)(e - s));
        // Bit e is either clear or the limit itself, so the search can resume one past it.
        first = e + 1;
    }
}
