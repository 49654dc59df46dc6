// Hardware IDs: version-5 UUIDs over SMBIOS strings, and matching them against `.hwids`.
#include "chid.h"

#include "efi-string.h"
#include "log.h"
#include "sha1.h"
#include "smbios.h"
#include "util.h"

// Turns the machine's SMBIOS strings into a set of hashed IDs and looks for one of them in a table
// of fixed-size records. chid_match drives it: it loads the strings, normalises them, has
// chid_calculate hash one combination per type, then searches the table by type priority. The
// masks decide which strings enter each hash, so changing a mask, the field order or the
// normalisation changes the IDs and existing tables stop matching. hwids_entry_compatible is the
// follow-up step that turns the matched record into a string inside the same table.
#define F(n) (UINT32_C(1) << (n))

// Bit n selects field n, so type 9 (manufacturer and product name) is 0x5 and type 3, with all six
// fields, is 0x3f. Every non-zero mask includes the manufacturer, bit 0, which the separator rule
// in chid_from_fields relies on.
const uint32_t chid_type_masks[CHID_TYPES_MAX] = {
    /* 0 */ 0,
    /* 1 */ 0,
    /* 2 */ 0,
    /* 3 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_FAMILY) | F(CHID_SMBIOS_PRODUCT_NAME) |
          F(CHID_SMBIOS_PRODUCT_SKU) | F(CHID_SMBIOS_BASEBOARD_MANUFACTURER) | F(CHID_SMBIOS_BASEBOARD_PRODUCT),
    /* 4 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_FAMILY) | F(CHID_SMBIOS_PRODUCT_NAME) |
          F(CHID_SMBIOS_PRODUCT_SKU),
    /* 5 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_FAMILY) | F(CHID_SMBIOS_PRODUCT_NAME),
    /* 6 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_PRODUCT_SKU) | F(CHID_SMBIOS_BASEBOARD_MANUFACTURER) |
          F(CHID_SMBIOS_BASEBOARD_PRODUCT),
    /* 7 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_PRODUCT_SKU),
    /* 8 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_PRODUCT_NAME) | F(CHID_SMBIOS_BASEBOARD_MANUFACTURER) |
          F(CHID_SMBIOS_BASEBOARD_PRODUCT),
    /* 9 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_PRODUCT_NAME),
    /* 10 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_FAMILY) | F(CHID_SMBIOS_BASEBOARD_MANUFACTURER) |
           F(CHID_SMBIOS_BASEBOARD_PRODUCT),
    /* 11 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_FAMILY),
    /* 12 */ 0,
    /* 13 */ F(CHID_SMBIOS_MANUFACTURER) | F(CHID_SMBIOS_BASEBOARD_MANUFACTURER) | F(CHID_SMBIOS_BASEBOARD_PRODUCT),
    /* 14 */ 0,
};

// These values index chids directly. Types with a zero mask are absent, so their placeholder IDs
// are never compared; type 13 is calculated but not tried.
const uint8_t chid_match_order[CHID_MATCH_ORDER_MAX] = { 3, 6, 8, 10, 4, 5, 7, 9, 11 };

const uint8_t chid_namespace[16] = {
    0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// The result is a new pool string that the caller frees. "  00A1 " becomes "A1", while " 0 5"
// keeps the space after its zero because spaces are skipped only once.
CHAR16 *chid_field_normalize(const char *s) {
    if (!s) {
        CHAR16 *empty = xnew(CHAR16, 1);
        empty[0] = 0;
        return empty;
    }

    while (*s == ' ')
        s++;
    while (*s == '0')
        s++;

    size_t n = str8_len(s);
    while (n > 0 && s[n - 1] == ' ')
        n--;

    return utf8_to_utf16_dup(s, n);
}

static void swap_bytes(uint8_t *a, uint8_t *b) {
    uint8_t t = *a;
    *a = *b;
    *b = t;
}

// Type 9 with "Acme" and "X1" hashes the 16 namespace bytes and then "Acme&X1" as 14 bytes.
static void chid_from_fields(uint32_t mask, const CHAR16 *const fields[CHID_SMBIOS_FIELDS_MAX], chid_value *ret) {
    Sha1State ctx;
    sha1_init_state(&ctx);
    sha1_process_bytes(chid_namespace, sizeof(chid_namespace), &ctx);

    for (uint32_t n = 0; n < CHID_SMBIOS_FIELDS_MAX; n++) {
        if (!(mask & F(n)))
            continue;
        // The separator is written even when the field is null or empty, so a missing value still
        // holds its place: "Acme" with no product name hashes as "Acme&".
        if (n != 0) {
            static const uint8_t ampersand[2] = { '&', 0 };
            sha1_process_bytes(ampersand, sizeof(ampersand), &ctx);
        }
        // UCS-2 code units, little-endian, without the terminator.
        for (const CHAR16 *c = fields[n]; c && *c; c++) {
            uint8_t unit[2] = { (uint8_t)(*c & 0xff), (uint8_t)(*c >> 8) };
            sha1_process_bytes(unit, sizeof(unit), &ctx);
        }
    }

    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_finish_digest(&ctx, digest);

    uint8_t *u = ret->bytes;
    __builtin_memcpy(u, digest, sizeof(ret->bytes));
    // Version and variant bits must be set while the bytes are still in UUID order: the swap of
    // bytes 6 and 7 below moves the version nibble to byte 7.
    u[6] = (u[6] & 0x0f) | 0x50; // version 5
    u[8] = (u[8] & 0x3f) | 0x80; // RFC 4122 variant

    // Big-endian UUID fields to EFI GUID order.
    swap_bytes(u + 0, u + 3);
    swap_bytes(u + 1, u + 2);
    swap_bytes(u + 4, u + 5);
    swap_bytes(u + 6, u + 7);
}

void chid_calculate(const CHAR16 *const fields[CHID_SMBIOS_FIELDS_MAX], chid_value ret[CHID_TYPES_MAX]) {
    assert_fatal(fields);
    assert_fatal(ret);

    for (size_t t = 0; t < CHID_TYPES_MAX; t++) {
        if (chid_type_masks[t] == 0)
            ret[t] = chid_value{};
        else
            chid_from_fields(chid_type_masks[t], fields, ret + t);
    }
}

EFI_STATUS chid_match(const void *hwids, size_t size, const hwids_entry **ret_entry) {
    assert_fatal(hwids);
    assert_fatal(ret_entry);

    // Must run before the fields are read below.
    smbios_chid_fields_load();

    CHAR16 *fields[CHID_SMBIOS_FIELDS_MAX];
    fields[CHID_SMBIOS_MANUFACTURER] = chid_field_normalize(smbios_chid_fields.manufacturer);
    fields[CHID_SMBIOS_FAMILY] = chid_field_normalize(smbios_chid_fields.family);
    fields[CHID_SMBIOS_PRODUCT_NAME] = chid_field_normalize(smbios_chid_fields.product_name);
    fields[CHID_SMBIOS_PRODUCT_SKU] = chid_field_normalize(smbios_chid_fields.sku);
    fields[CHID_SMBIOS_BASEBOARD_MANUFACTURER] = chid_field_normalize(smbios_chid_fields.baseboard_manufacturer);
    fields[CHID_SMBIOS_BASEBOARD_PRODUCT] = chid_field_normalize(smbios_chid_fields.baseboard_product);

    chid_value chids[CHID_TYPES_MAX];
    chid_calculate(fields, chids);

    for (size_t i = 0; i < CHID_SMBIOS_FIELDS_MAX; i++)
        pool_free(fields[i]);

    // A record counts only while another byte follows it (normally the terminating record).
    const uint8_t *table = (const uint8_t *)hwids;
    uint64_t n_entries = 0;
    // With 28-byte records, a size of 56 yields one record and 57 yields two; 28 or less yields
    // none.
    for (uint64_t k = 0; (k + 1) * sizeof(hwids_entry) < (uint64_t)size; k++) {
        uint32_t descriptor = read_le32(table + k * sizeof(hwids_entry));
        if (descriptor == 0)
            break;
        // The descriptors are checked before matching starts, so one unknown kind ahead of the
        // terminator rejects the table even if an earlier record would have matched.
        if (descriptor != HWIDS_DESCRIPTOR_DEVICETREE)
            return EFI_UNSUPPORTED;
        n_entries++;
    }

    // Types form the outer loop so that priority beats table position: a type 3 match in the
    // second record wins over a type 9 match in the first. Among records with the same ID, the
    // first wins.
    for (size_t o = 0; o < CHID_MATCH_ORDER_MAX; o++) {
        const chid_value *want = chids + chid_match_order[o];
        for (uint64_t k = 0; k < n_entries; k++) {
            const hwids_entry *e = (const hwids_entry *)(table + k * sizeof(hwids_entry));
            if (__builtin_memcmp(e->chid.bytes, want->bytes, sizeof(want->bytes)) == 0) {
                *ret_entry = e;
                return EFI_SUCCESS;
            }
        }
    }

    return EFI_NOT_FOUND;
}

// The offset counts from the start of the table, not from the record. The result points into the
// table and lives only as long as it does.
const char *hwids_entry_compatible(const void *hwids, size_t size, const hwids_entry *entry) {
    assert_fatal(hwids);
    assert_fatal(entry);

    uint64_t offset = entry->compatible_offset;
    if (offset == 0 || offset >= (uint64_t)size)
        return nullptr;

    const char *s = (const char *)hwids + offset;
    // The scan stops at the table's end: with size 100 and offset 96, only four bytes are checked
    // for the NUL.
    for (uint64_t i = 0; offset + i < (uint64_t)size; i++)
        if (s[i] == 0)
            return s;
    return nullptr;
}
