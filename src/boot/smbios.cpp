// SMBIOS entry points, the bounded structure walk and string lookup.
// The table is outside input: every read stays below structure + left.
#include "smbios.h"
#include "log.h"
#include "util.h"

// Locates the firmware's SMBIOS table through its entry point and reads strings out of it in
// place. smbios_find_structure walks the table and hands back a structure together with the bytes
// left up to the table's end; smbios_get_string needs that same pair to stay in bounds.
// smbios_chid_fields_load uses both to fill the two globals here once, while
// smbios_find_oem_string scans the strings behind a type 11 structure itself.
smbios_chid_field_set smbios_chid_fields;
uint8_t smbios_chid_fields_loaded;

static bool bytes_equal(const uint8_t *p, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != (uint8_t)s[i])
            return false;
    return true;
}

// The structure table's address and size from the SMBIOS 3 entry point, else the SMBIOS 2 one.
static const uint8_t *find_table(uint64_t *ret_size) {
    const uint8_t *ep = (const uint8_t *)find_configuration_table(&EFI_SMBIOS3_TABLE_GUID);
    // An SMBIOS 3 entry point that is absent or fails this test falls through to the SMBIOS 2 one,
    // whose table address has just 32 bits.
    if (ep && bytes_equal(ep, "_SM3_", 5) && ep[6] <= 0x18) {
        *ret_size = read_le32(ep + 0x0c);
        return (const uint8_t *)(uintptr_t)read_le64(ep + 0x10);
    }

    ep = (const uint8_t *)find_configuration_table(&EFI_SMBIOS_TABLE_GUID);
    if (!ep || !bytes_equal(ep, "_SM_", 4) || ep[5] > 0x1f)
        return nullptr;
    *ret_size = read_le16(ep + 0x16);
    return (const uint8_t *)(uintptr_t)read_le32(ep + 0x18);
}

// Length of the NUL-terminated string at p, or n when no NUL lies in the n bytes.
static size_t bounded_strlen(const uint8_t *p, uint64_t n) {
    size_t i = 0;
    while (i < n && p[i] != 0)
        i++;
    return i;
}

const smbios_header *smbios_find_structure(uint8_t type, uint64_t min_length, uint64_t *ret_left) {
    uint64_t left = 0;
    const uint8_t *p = find_table(&left);
    if (!p) {
        if (ret_left)
            *ret_left = 0;
        return nullptr;
    }

    // p and left move together, so left stays the byte count from p to the table's end; a change
    // to one without the other breaks the bounds.
    for (;;) {
        if (left < sizeof(smbios_header))
            break;
        uint8_t t = p[0], length = p[1];
        if (t == SMBIOS_TYPE_END || length > left)
            break;
        if (t == type) {
            if (length < min_length)
                break;
            if (ret_left)
                *ret_left = left;
            return (const smbios_header *)p;
        }

        // Skip the formatted part, then the string set.
        p += length;
        left -= length;
        if (left < 2)
            break;
        if (p[0] == 0 && p[1] == 0) {
            p += 2;
            left -= 2;
            continue;
        }
        bool ok = false;
        for (;;) {
            size_t n = bounded_strlen(p, left);
            if (n == left)
                break;
            p += n + 1;
            left -= n + 1;
            if (left == 0)
                break;
            // A second NUL closes the string set. For the bytes A, NUL, B, NUL, NUL the loop runs
            // twice, then this drops the last NUL and p is at the next structure.
            if (p[0] == 0) {
                p++;
                left--;
                ok = true;
                break;
            }
        }
        if (!ok)
            break;
    }

    if (ret_left)
        *ret_left = 0;
    return nullptr;
}

// Strings have no index, so number n is reached by stepping over those before it. With length 27
// and left 40, room is 13; if the first string is "Foo", number 2 starts 4 bytes on with room 9.
const char *smbios_get_string(const smbios_header *header, uint8_t n, uint64_t left) {
    assert_fatal(left >= header->length);

    const uint8_t *p = (const uint8_t *)header + header->length;
    uint64_t room = left - header->length;
    if (room == 0 || n == 0)
        return nullptr;

    for (uint8_t i = 1;; i++) {
        size_t len = bounded_strlen(p, room);
        // A string cut off by the table's end is refused, as callers rely on the NUL; an empty one
        // marks the end of the set.
        if (len == room || len == 0)
            return nullptr;
        if (i == n)
            return (const char *)p;
        p += len + 1;
        room -= len + 1;
        if (room == 0 || i == UINT8_MAX)
            return nullptr;
    }
}

const char *smbios_find_oem_string(const char *key) {
    uint64_t left = 0;
    const smbios_header *header = smbios_find_structure(11, 5, &left);
    if (!header)
        return nullptr;

    // From right after the string count; for the standard length 5 this is the string set up
    // to the end of the table.
    const uint8_t *p = (const uint8_t *)header + 5;
    const uint8_t *end = p + (left - header->length);
    size_t key_len = 0;
    while (key[key_len])
        key_len++;

    while (p < end) {
        size_t len = bounded_strlen(p, (uint64_t)(end - p));
        if (p + len == end || len == 0)
            return nullptr;
        // The '=' test stops a key from matching a longer one: "a.b" matches "a.b=xyz" and yields
        // "xyz", but not "a.bc=1". An empty value gives an empty string, not null.
        if (len > key_len && bytes_equal(p, key, key_len) && p[key_len] == '=')
            return (const char *)p + key_len + 1;
        p += len + 1;
    }
    return nullptr;
}

void smbios_chid_fields_load(void) {
    if (smbios_chid_fields_loaded)
        return;

    uint64_t left = 0;
    // The minimum of 27 bytes makes offset 0x1a, the last one read below, part of the structure.
    const smbios_header *system = smbios_find_structure(1, 27, &left);
    if (system) {
        const uint8_t *s = (const uint8_t *)system;
        smbios_chid_fields.manufacturer = smbios_get_string(system, s[4], left);
        smbios_chid_fields.product_name = smbios_get_string(system, s[5], left);
        smbios_chid_fields.sku = smbios_get_string(system, s[0x19], left);
        smbios_chid_fields.family = smbios_get_string(system, s[0x1a], left);
    } else {
        smbios_chid_fields.manufacturer = nullptr;
        smbios_chid_fields.product_name = nullptr;
        smbios_chid_fields.sku = nullptr;
        smbios_chid_fields.family = nullptr;
    }

    const smbios_header *board = smbios_find_structure(2, 8, &left);
    if (board) {
        const uint8_t *s = (const uint8_t *)board;
        smbios_chid_fields.baseboard_manufacturer = smbios_get_string(board, s[4], left);
        smbios_chid_fields.baseboard_product = smbios_get_string(board, s[5], left);
    } else {
        smbios_chid_fields.baseboard_manufacturer = nullptr;
        smbios_chid_fields.baseboard_product = nullptr;
    }

    // Set even when neither structure was found, so the table is not walked again.
    smbios_chid_fields_loaded = 1;
}
