// Reading the firmware's SMBIOS structure table straight from memory.
// Everything returned points into the firmware's table; nothing is copied or allocated.
#pragma once

#include "efi.h"

struct smbios_header {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
} __attribute__((packed));
static_assert(sizeof(smbios_header) == 4);

#define SMBIOS_TYPE_END 127

// First structure of the given type, or null. left receives the bytes from the structure's
// start to the end of the table (0 on failure); it may be null. The first structure of the
// type decides: if it is shorter than min_length the result is null.
const smbios_header *smbios_find_structure(uint8_t type, uint64_t min_length, uint64_t *left);

// String number n (counted from 1) of a structure, or null. left is the structure's byte
// count to the end of the table, as smbios_find_structure gave it.
const char *smbios_get_string(const smbios_header *header, uint8_t n, uint64_t left);

// Value after "<key>=" of the first OEM string (type 11) that begins with the key, or null.
const char *smbios_find_oem_string(const char *key);

// The strings the hardware IDs are built from, filled once by smbios_chid_fields_load.
struct smbios_chid_field_set {
    const char *manufacturer;
    const char *product_name;
    const char *sku;
    const char *family;
    const char *baseboard_product;
    const char *baseboard_manufacturer;
};

extern smbios_chid_field_set smbios_chid_fields;
extern uint8_t smbios_chid_fields_loaded;

void smbios_chid_fields_load(void);
