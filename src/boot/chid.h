// Hardware IDs (name-based SHA-1 UUIDs over SMBIOS strings) and the `.hwids` table that maps
// them to devicetree compatible strings.
#pragma once

#include "efi.h"

// The SMBIOS strings a hardware ID can include; the index is the bit in the type masks and the
// order in which selected fields are hashed.
enum ChidField : uint32_t {
    CHID_SMBIOS_MANUFACTURER,
    CHID_SMBIOS_FAMILY,
    CHID_SMBIOS_PRODUCT_NAME,
    CHID_SMBIOS_PRODUCT_SKU,
    CHID_SMBIOS_BASEBOARD_MANUFACTURER,
    CHID_SMBIOS_BASEBOARD_PRODUCT,
    CHID_SMBIOS_FIELDS_MAX,
};

#define CHID_TYPES_MAX 15
#define CHID_MATCH_ORDER_MAX 9

// 16 bytes in EFI GUID byte order (first three fields little-endian, last eight as they are).
struct chid_value {
    uint8_t bytes[16];
};
static_assert(sizeof(chid_value) == 16);

// Field masks by hardware-ID type (bit n selects ChidField n; 0: an all-zero ID).
extern const uint32_t chid_type_masks[CHID_TYPES_MAX];
// The types tried by chid_match, most specific first.
extern const uint8_t chid_match_order[CHID_MATCH_ORDER_MAX];
// The namespace hashed in front of every ID, in UUID (big-endian) byte order.
extern const uint8_t chid_namespace[16];

// One `.hwids` record (28 bytes, little-endian, at any alignment).
struct __attribute__((packed)) hwids_entry {
    uint32_t descriptor;
    chid_value chid;
    uint32_t name_offset;       // of the device's name; not read here
    uint32_t compatible_offset; // of the devicetree compatible string; 0: none
};
static_assert(sizeof(hwids_entry) == 28);

// Kind 1 (devicetree) in bits 28-31, record length 28 in bits 0-27.
#define HWIDS_DESCRIPTOR_DEVICETREE UINT32_C(0x1000001c)

// Leading spaces, then leading '0's, and trailing spaces dropped; the rest from UTF-8 to a new
// UCS-2 string. Null s gives an empty string; a field that normalises to nothing gives null.
CHAR16 *chid_field_normalize(const char *s);

// All hardware IDs from normalised fields (a null field adds nothing but its separator).
void chid_calculate(const CHAR16 *const fields[CHID_SMBIOS_FIELDS_MAX], chid_value ret[CHID_TYPES_MAX]);

// Matches this machine's hardware IDs against the `.hwids` records at hwids (size bytes).
// EFI_SUCCESS: *ret_entry points at the matched record inside the table; EFI_NOT_FOUND: no record
// matched (an empty table too); EFI_UNSUPPORTED: a record with an unknown descriptor.
[[nodiscard]] EFI_STATUS chid_match(const void *hwids, size_t size, const hwids_entry **ret_entry);

// The compatible string that a record of the table names, or null when its offset is 0 or the
// string does not end with a NUL inside the table's size bytes.
const char *hwids_entry_compatible(const void *hwids, size_t size, const hwids_entry *entry);
