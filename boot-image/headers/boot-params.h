// boot_param_page: the 4096-byte page through which the loader, the setup program, the unpacking
// side and the EFI stub tell the kernel proper about the machine; with its records.
// Shared by freestanding and host code (only <stdint.h>/<stddef.h>).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot-header.h"
#include "unaligned-load.h"

// ---------------------------------------------------------------- display_info_block (0x000)
struct __attribute__((packed)) display_info_block {
    // Taken in order, the fields leave no gaps, so each unused byte needs a named reserved member.
    // Inserting a field moves everything after it, and every reader of the page would then read
    // the wrong bytes.
    uint8_t cursor_column;                // 0x00
    uint8_t cursor_row;                   // 0x01
    uint16_t legacy_extended_memory_kib;  // 0x02
    uint16_t display_page;                // 0x04
    uint8_t text_mode_number;             // 0x06
    uint8_t text_columns;                 // 0x07
    uint8_t display_flags;                // 0x08
    uint8_t reserved_09;
    uint16_t ega_info;                    // 0x0a
    uint16_t reserved_0c;
    uint8_t text_rows;                    // 0x0e
    uint8_t display_kind;                 // 0x0f
    uint16_t font_height;                 // 0x10
    uint16_t fb_width;                    // 0x12
    uint16_t fb_height;                   // 0x14
    uint16_t fb_bits_per_pixel;           // 0x16
    // The low half of a 64-bit address whose high half is fb_base_high at 0x3a. A framebuffer at
    // 0x480000000 is stored as 0x80000000 here and 4 there.
    uint32_t fb_base_low;                 // 0x18
    uint32_t fb_size;                     // 0x1c
    uint16_t reserved_20[2];
    uint16_t fb_line_bytes;               // 0x24
    // Each colour is a pair: how many bits it has in a pixel, and how far they are shifted up.
    // With 8 bits and shift 16, a red level of 0xff contributes 0x00ff0000.
    uint8_t red_bits, red_shift;          // 0x26
    uint8_t green_bits, green_shift;      // 0x28
    uint8_t blue_bits, blue_shift;        // 0x2a
    uint8_t reserved_bits, reserved_shift;  // 0x2c
    uint16_t vesa_pm_segment;             // 0x2e
    uint16_t vesa_pm_offset;              // 0x30
    uint16_t fb_page_count;               // 0x32
    uint16_t vesa_mode_attributes;        // 0x34
    // Offset 0x36 is not a multiple of 4, so this field needs the packed attribute. Natural
    // alignment would push it to 0x38 and fb_base_high to 0x3c, and the block would outgrow its 64
    // bytes.
    uint32_t display_caps;                // 0x36
    uint32_t fb_base_high;                // 0x3a
    uint8_t reserved_3e[2];
};
static_assert(sizeof(display_info_block) == 64);
static_assert(offsetof(display_info_block, text_mode_number) == 0x06);
static_assert(offsetof(display_info_block, text_columns) == 0x07);
static_assert(offsetof(display_info_block, display_flags) == 0x08);
static_assert(offsetof(display_info_block, ega_info) == 0x0a);
static_assert(offsetof(display_info_block, text_rows) == 0x0e);
static_assert(offsetof(display_info_block, display_kind) == 0x0f);
static_assert(offsetof(display_info_block, font_height) == 0x10);
static_assert(offsetof(display_info_block, fb_width) == 0x12);
static_assert(offsetof(display_info_block, fb_base_low) == 0x18);
static_assert(offsetof(display_info_block, fb_size) == 0x1c);
static_assert(offsetof(display_info_block, fb_line_bytes) == 0x24);
static_assert(offsetof(display_info_block, red_bits) == 0x26);
static_assert(offsetof(display_info_block, green_bits) == 0x28);
static_assert(offsetof(display_info_block, blue_bits) == 0x2a);
static_assert(offsetof(display_info_block, reserved_bits) == 0x2c);
static_assert(offsetof(display_info_block, vesa_pm_segment) == 0x2e);
static_assert(offsetof(display_info_block, vesa_pm_offset) == 0x30);
static_assert(offsetof(display_info_block, fb_page_count) == 0x32);
static_assert(offsetof(display_info_block, vesa_mode_attributes) == 0x34);
static_assert(offsetof(display_info_block, display_caps) == 0x36);
static_assert(offsetof(display_info_block, fb_base_high) == 0x3a);

inline constexpr uint8_t DISPLAY_KIND_EFI_FRAMEBUFFER = 0x70;
// A value for text_mode_number. BIOS mode 7 keeps its text memory at 0xb0000, where the colour
// text modes use 0xb8000.
inline constexpr uint8_t TEXT_MODE_MONOCHROME = 7;
// The capability values are separate bits of display_caps, so test them with a mask: a framebuffer
// based above 4 GiB has both set, 0x3.
inline constexpr uint32_t DISPLAY_CAP_FRAMEBUFFER = 0x1;
inline constexpr uint32_t DISPLAY_CAP_BASE_ABOVE_4G = 0x2;

// ---------------------------------------------------------------- firmware_info_block (0x1c0)
struct firmware_info_block {
    // Four bytes with no terminator: compare exactly four, since a string function would run on
    // into system_table_low.
    uint8_t signature[4];  // "EL64" or "EL32"
    uint32_t system_table_low;
    // The step from one memory descriptor to the next. UEFI lets firmware use descriptors larger
    // than the structure a program knows, so walk the map by this value and not by a sizeof: a map
    // of 4800 bytes with a step of 48 has 100 descriptors.
    uint32_t memory_descriptor_size;
    uint32_t memory_descriptor_version;
    uint32_t memory_map_low;
    uint32_t memory_map_size;
    // The high halves were placed after the other fields, so neither address can be read as one
    // 64-bit value; join it as high << 32 | low.
    uint32_t system_table_high;
    uint32_t memory_map_high;
};
static_assert(sizeof(firmware_info_block) == 32);
static_assert(offsetof(firmware_info_block, system_table_low) == 0x04);
static_assert(offsetof(firmware_info_block, memory_descriptor_size) == 0x08);
static_assert(offsetof(firmware_info_block, memory_descriptor_version) == 0x0c);
static_assert(offsetof(firmware_info_block, memory_map_low) == 0x10);
static_assert(offsetof(firmware_info_block, memory_map_size) == 0x14);
static_assert(offsetof(firmware_info_block, system_table_high) == 0x18);
static_assert(offsetof(firmware_info_block, memory_map_high) == 0x1c);
inline constexpr uint8_t FIRMWARE_SIGNATURE_64[4] = { 'E', 'L', '6', '4' };
inline constexpr uint8_t FIRMWARE_SIGNATURE_32[4] = { 'E', 'L', '3', '2' };

// ---------------------------------------------------------------- e820_entry
struct __attribute__((packed)) e820_entry {
    uint64_t address;
    uint64_t size;
    // Without packing, the 8-byte alignment of address would pad the record to 24 bytes. At 20
    // bytes, record 1 of the page starts at 0x2d0 + 20 = 0x2e4, which is only 4-byte aligned.
    uint32_t type;
};
static_assert(sizeof(e820_entry) == 20);
static_assert(offsetof(e820_entry, size) == 8 && offsetof(e820_entry, type) == 16);

// These numbers are exchanged with firmware, loaders and the kernel proper, so the gaps must stay
// and nothing may be renumbered. The fixed 32-bit base matches e820_entry::type and holds
// 0xefffffff.
enum : uint32_t {
    E820_USABLE = 1,
    E820_RESERVED = 2,
    E820_ACPI_RECLAIMABLE = 3,
    E820_ACPI_NVS = 4,
    E820_UNUSABLE = 5,
    E820_PERSISTENT = 7,
    E820_SOFT_RESERVED = 0xefffffff,
};
// The limit for e820_records. The count byte e820_count could express up to 255, so code that
// fills or walks the table must bound itself by this constant.
inline constexpr uint32_t E820_PAGE_RECORDS = 128;

// ---------------------------------------------------------------- extra_data_node
struct extra_data_node {
    uint64_t next;  // physical address of the following node, 0 for the last
    uint32_t type;
    uint32_t len;   // bytes of data
    // Adds nothing to sizeof, so the data starts 16 bytes into the node and a node occupies 16 +
    // len bytes; len does not include the header.
    uint8_t data[];
};
static_assert(sizeof(extra_data_node) == 16);
static_assert(offsetof(extra_data_node, type) == 8 && offsetof(extra_data_node, len) == 12);

// A loader may put a node at any address, 8-byte aligned or not: the fields of a node that was
// not made here are read through these, never through the structure.
static inline uint64_t extra_data_next(const extra_data_node *node) {
    return load_unaligned<uint64_t>((const uint8_t *)node + offsetof(extra_data_node, next));
}
static inline uint32_t extra_data_type(const extra_data_node *node) {
    return load_unaligned<uint32_t>((const uint8_t *)node + offsetof(extra_data_node, type));
}
static inline uint32_t extra_data_len(const extra_data_node *node) {
    return load_unaligned<uint32_t>((const uint8_t *)node + offsetof(extra_data_node, len));
}
static inline const uint8_t *extra_data_payload(const extra_data_node *node) {
    return (const uint8_t *)node + offsetof(extra_data_node, data);
}

// The type decides how the data bytes are to be read. A reader can pass over a type it doesn't
// know, because next and len sit in the same place in every node.
enum : uint32_t {
    EXTRA_DATA_E820_EXTENSION = 1,
    EXTRA_DATA_PCI_ROM = 3,
    EXTRA_DATA_EFI_TABLES = 4,
    EXTRA_DATA_APPLE_PROPERTIES = 5,
    EXTRA_DATA_CC_BLOB = 7,
    EXTRA_DATA_INDIRECT = 0x80000000,
};
// Counted from the start of data, not of the node: from the node's own address the field is at 16
// + 0x10 = 0x20.
inline constexpr uint32_t EXTRA_DATA_EFI_TABLES_ADDRESS_OFFSET = 0x10;  // in the data of a type-4 node

// Data of an indirect node (type 0x80000000).
struct extra_data_indirect {
    uint32_t type;
    uint32_t reserved;
    // The length of the data at address, held apart from the len of the node, which covers only
    // what is stored in the node itself.
    uint64_t len;
    uint64_t address;
};
static_assert(sizeof(extra_data_indirect) == 24);

// Data of a type-3 node: the header, then the ROM image (node len = 0x30 + rom_size).
struct pci_rom_record {
    uint16_t vendor_id;
    uint16_t device_id;
    uint32_t reserved;
    // This is 64 bits wide but the node's len has only 32, so 0x30 + rom_size must fit in 32 bits.
    // A ROM of 0x10000 bytes gives len 0x10030 and a whole node of 0x10040 bytes.
    uint64_t rom_size;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t rom[];
};
static_assert(sizeof(pci_rom_record) == 0x30);
static_assert(offsetof(pci_rom_record, rom_size) == 0x08);
static_assert(offsetof(pci_rom_record, segment) == 0x10);
static_assert(offsetof(pci_rom_record, bus) == 0x18);
static_assert(offsetof(pci_rom_record, device) == 0x20);
static_assert(offsetof(pci_rom_record, function) == 0x28);

// ---------------------------------------------------------------- boot_param_page
struct __attribute__((packed)) boot_param_page {
    display_info_block display;              // 0x000
    uint8_t loader_area_040[0x20];           // 0x040-0x05f: kept for the kernel proper
    uint32_t speed_step_block[4];            // 0x060
    uint64_t rsdp_address;                   // 0x070
    uint8_t loader_area_078[0x48];           // 0x078-0x0bf
    // This and the next two fields carry only bits 32 to 63. Code that ignores them loses any
    // address or size of 4 GiB or more.
    uint32_t initrd_address_high;            // 0x0c0
    uint32_t initrd_size_high;               // 0x0c4
    uint32_t command_line_address_high;      // 0x0c8
    uint8_t reserved_0cc[0x70];
    // There is no high half for this one in the page, so it can only name a place below 4 GiB.
    uint32_t cc_blob_location;               // 0x13c
    uint8_t reserved_140[0x80];
    firmware_info_block firmware;            // 0x1c0
    uint32_t extended_memory_kib;            // 0x1e0
    uint32_t entry_scratch;                  // 0x1e4: the 32-bit entry's first stack slot
    uint8_t e820_count;                      // 0x1e8
    // Both EDD counts are bytes that can exceed their tables: edd_records has room for 6 records
    // and edd_signatures for 16, and loops must respect those bounds.
    uint8_t edd_record_count;                // 0x1e9
    uint8_t edd_signature_count;             // 0x1ea
    uint8_t keyboard_status_byte;            // 0x1eb
    uint8_t secure_boot_byte;                // 0x1ec
    uint8_t reserved_1ed[2];
    uint8_t clear_sentinel;                  // 0x1ef
    uint8_t reserved_1f0;
    // The header has 0x26c - 0x1f1 = 123 bytes here. If boot_header grows, reserved_26c must
    // shrink by as much, or edd_signatures and all that follows will move.
    boot_header header;                      // 0x1f1
    uint8_t reserved_26c[0x24];
    uint32_t edd_signatures[16];             // 0x290
    // 128 records of 20 bytes take 0xa00 bytes, so the table ends at 0xcd0, where the next
    // reserved area begins.
    e820_entry e820_records[E820_PAGE_RECORDS];  // 0x2d0
    uint8_t reserved_cd0[0x30];
    // 6 * 82 = 492 = 0x1ec bytes, ending at 0xeec; the last 0x114 bytes then complete the page at
    // 0x1000.
    uint8_t edd_records[6][82];              // 0xd00
    uint8_t reserved_eec[0x114];
};

// Passes the field's name as the assertion message, so a failed build says which field moved.
#define BOOT_PAGE_AT(field, off) static_assert(offsetof(boot_param_page, field) == (off), #field)
BOOT_PAGE_AT(display, 0x000);
BOOT_PAGE_AT(speed_step_block, 0x060);
BOOT_PAGE_AT(rsdp_address, 0x070);
BOOT_PAGE_AT(initrd_address_high, 0x0c0);
BOOT_PAGE_AT(initrd_size_high, 0x0c4);
BOOT_PAGE_AT(command_line_address_high, 0x0c8);
BOOT_PAGE_AT(cc_blob_location, 0x13c);
BOOT_PAGE_AT(firmware, 0x1c0);
BOOT_PAGE_AT(extended_memory_kib, 0x1e0);
BOOT_PAGE_AT(entry_scratch, 0x1e4);
BOOT_PAGE_AT(e820_count, 0x1e8);
BOOT_PAGE_AT(edd_record_count, 0x1e9);
BOOT_PAGE_AT(edd_signature_count, 0x1ea);
BOOT_PAGE_AT(keyboard_status_byte, 0x1eb);
BOOT_PAGE_AT(secure_boot_byte, 0x1ec);
BOOT_PAGE_AT(clear_sentinel, 0x1ef);
BOOT_PAGE_AT(header, TOVAN_BOOT_HEADER_OFFSET);
// The checks on nested fields also pin the inside of boot_header: loader_id must be 0x210 - 0x1f1
// = 0x1f bytes into it.
BOOT_PAGE_AT(header.loader_id, 0x210);
BOOT_PAGE_AT(header.extended_load_flags, 0x236);
BOOT_PAGE_AT(header.extra_data, 0x250);
BOOT_PAGE_AT(header.handover_entry_offset, 0x264);
BOOT_PAGE_AT(edd_signatures, 0x290);
BOOT_PAGE_AT(e820_records, 0x2d0);
BOOT_PAGE_AT(edd_records, 0xd00);
#undef BOOT_PAGE_AT
// Catches a wrong length in the final reserved area, which no offset check above would notice.
static_assert(sizeof(boot_param_page) == 4096);

// Zero is kept for "nobody filled this in", so a zeroed page can be told from one whose writer
// looked and could not find out (1).
enum : uint8_t {
    SECURE_BOOT_NOT_SET = 0,
    SECURE_BOOT_UNKNOWN = 1,
    SECURE_BOOT_DISABLED = 2,
    SECURE_BOOT_ENABLED = 3,
};

inline constexpr uint8_t BOOT_LOADER_ID_EFI_STUB = 0x21;
inline constexpr uint8_t BOOT_LOADER_ID_HANDOVER = 0xff;
// In KiB, as extended_memory_kib is: 0x8000 KiB is 32 MiB.
inline constexpr uint32_t BOOT_EFI_EXTENDED_MEMORY_KIB = 0x8000;
