// The file format of tovan: the header that boot-protocol loaders read in the first sector, the
// .compat records, the image information record and the fixed places of the regions and entries.
// Shared by the setup program, the unpacking side, the EFI stub and the host tools; only the
// compiler's own <stdint.h>/<stddef.h> are used, so it serves freestanding and host code alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- fixed places in the file
inline constexpr uint32_t TOVAN_SECTOR_SIZE = 512;
inline constexpr uint8_t TOVAN_SETUP_SECTOR_COUNT = 39;
// First byte after the setup sectors: (setup_sector_count + 1) * 512.
inline constexpr uint32_t TOVAN_PROTECTED_MODE_START = (TOVAN_SETUP_SECTOR_COUNT + 1u) * TOVAN_SECTOR_SIZE;
inline constexpr uint32_t TOVAN_BOOT_HEADER_OFFSET = 0x1f1;
inline constexpr uint32_t TOVAN_BOOT_HEADER_END = 0x26c;  // the setup program's code starts here
inline constexpr uint32_t TOVAN_SETUP_JUMP_OFFSET = 0x200;
inline constexpr uint32_t TOVAN_PE_HEADER_OFFSET = 0x40;  // e_lfanew
inline constexpr uint32_t TOVAN_SECTION_TABLE_OFFSET = 0xf8;
inline constexpr uint32_t TOVAN_HEADER_FILL_START = 0x198;  // fill bytes 0xff up to the boot header
inline constexpr uint32_t TOVAN_COMPAT_OFFSET = 0x4000;
inline constexpr uint32_t TOVAN_COMPAT_SIZE = 0x1000;
inline constexpr uint32_t TOVAN_SETUP_SECTION_OFFSET = 0x1000;
inline constexpr uint32_t TOVAN_SETUP_SECTION_SIZE = 0x3000;
inline constexpr uint32_t TOVAN_SETUP_END_MARKER = 0x5a5aaa55;
inline constexpr uint32_t TOVAN_MZ_IMAGE_MAGIC = 0x818223cd;  // u32 at 0x38
inline constexpr uint32_t TOVAN_MZ_IMAGE_MAGIC_OFFSET = 0x38;
inline constexpr uint32_t TOVAN_VERSION_STRING_BIAS = 0x200;  // version_string_offset = banner - 0x200

// Entries, as distances from the protected-mode start.
inline constexpr uint32_t TOVAN_ENTRY32_OFFSET = 0;
inline constexpr uint32_t TOVAN_ENTRY64_OFFSET = 0x200;
inline constexpr uint32_t TOVAN_HANDOVER64_DISTANCE = 0x200;  // 64-bit handover entry - 32-bit one

// ---------------------------------------------------------------- boot_header
// Bytes 0x1f1-0x26b of the file, and of the boot-parameter page's copy. Little-endian.
struct __attribute__((packed)) boot_header {
    uint8_t setup_sector_count;          // 0x1f1
    uint16_t root_readonly_flag;         // 0x1f2
    uint32_t protected_mode_paragraphs;  // 0x1f4
    uint16_t legacy_ram_size;            // 0x1f8
    uint16_t video_mode_request;         // 0x1fa
    uint16_t root_device;                // 0x1fc
    uint16_t boot_signature;             // 0x1fe
    uint16_t setup_jump;                 // 0x200: bytes eb 6a
    uint8_t header_magic[4];             // 0x202: "HdrS"
    uint16_t protocol_version;           // 0x206
    uint32_t real_mode_hook;             // 0x208
    uint16_t legacy_system_segment;      // 0x20c
    uint16_t version_string_offset;      // 0x20e
    uint8_t loader_id;                   // 0x210
    uint8_t boot_flags_byte;             // 0x211
    uint16_t setup_move_limit;           // 0x212
    uint32_t protected_mode_entry;       // 0x214
    uint32_t initrd_address;             // 0x218
    uint32_t initrd_size;                // 0x21c
    uint32_t legacy_bootsector_hook;     // 0x220
    uint16_t setup_heap_end;             // 0x224
    uint8_t loader_version_ext;          // 0x226
    uint8_t loader_type_ext;             // 0x227
    uint32_t command_line_address;       // 0x228
    uint32_t initrd_address_limit;       // 0x22c
    uint32_t load_alignment;             // 0x230
    uint8_t relocatable_flag;            // 0x234
    uint8_t minimum_alignment_log2;      // 0x235
    uint16_t extended_load_flags;        // 0x236
    uint32_t command_line_limit;         // 0x238
    uint32_t platform_subtype;           // 0x23c
    uint64_t platform_subtype_data;      // 0x240
    uint32_t compressed_payload_offset;  // 0x248
    uint32_t compressed_payload_length;  // 0x24c
    uint64_t extra_data;                 // 0x250
    uint64_t preferred_address;          // 0x258
    uint32_t boot_memory_size;           // 0x260
    uint32_t handover_entry_offset;      // 0x264
    uint32_t info_record_offset;         // 0x268
};

#define BOOT_HEADER_AT(field, off) \
    static_assert(offsetof(boot_header, field) + TOVAN_BOOT_HEADER_OFFSET == (off), #field)
BOOT_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_AT(root_readonly_flag, 0x1f2);
BOOT_HEADER_AT(protected_mode_paragraphs, 0x1f4);
BOOT_HEADER_AT(legacy_ram_size, 0x1f8);
BOOT_HEADER_AT(video_mode_request, 0x1fa);
BOOT_HEADER_AT(root_device, 0x1fc);
BOOT_HEADER_AT(boot_signature, 0x1fe);
BOOT_HEADER_AT(setup_jump, 0x200);
BOOT_HEADER_AT(header_magic, 0x202);
BOOT_HEADER_AT(protocol_version, 0x206);
BOOT_HEADER_AT(real_mode_hook, 0x208);
BOOT_HEADER_AT(legacy_system_segment, 0x20c);
BOOT_HEADER_AT(version_string_offset, 0x20e);
BOOT_HEADER_AT(loader_id, 0x210);
BOOT_HEADER_AT(boot_flags_byte, 0x211);
BOOT_HEADER_AT(setup_move_limit, 0x212);
BOOT_HEADER_AT(protected_mode_entry, 0x214);
BOOT_HEADER_AT(initrd_address, 0x218);
BOOT_HEADER_AT(initrd_size, 0x21c);
BOOT_HEADER_AT(legacy_bootsector_hook, 0x220);
BOOT_HEADER_AT(setup_heap_end, 0x224);
BOOT_HEADER_AT(loader_version_ext, 0x226);
BOOT_HEADER_AT(loader_type_ext, 0x227);
BOOT_HEADER_AT(command_line_address, 0x228);
BOOT_HEADER_AT(initrd_address_limit, 0x22c);
BOOT_HEADER_AT(load_alignment, 0x230);
BOOT_HEADER_AT(relocatable_flag, 0x234);
BOOT_HEADER_AT(minimum_alignment_log2, 0x235);
BOOT_HEADER_AT(extended_load_flags, 0x236);
BOOT_HEADER_AT(command_line_limit, 0x238);
BOOT_HEADER_AT(platform_subtype, 0x23c);
BOOT_HEADER_AT(platform_subtype_data, 0x240);
BOOT_HEADER_AT(compressed_payload_offset, 0x248);
BOOT_HEADER_AT(compressed_payload_length, 0x24c);
BOOT_HEADER_AT(extra_data, 0x250);
BOOT_HEADER_AT(preferred_address, 0x258);
BOOT_HEADER_AT(boot_memory_size, 0x260);
BOOT_HEADER_AT(handover_entry_offset, 0x264);
BOOT_HEADER_AT(info_record_offset, 0x268);
#undef BOOT_HEADER_AT
static_assert(sizeof(boot_header) == 0x7b);
static_assert(TOVAN_BOOT_HEADER_OFFSET + sizeof(boot_header) == TOVAN_BOOT_HEADER_END);

// Values this image carries. The fields computed from the link (paragraphs, payload place and
// length, boot memory size, handover and info-record offsets, version string) are written by the
// build; the loader fields are 0 in the file.
inline constexpr uint16_t BOOT_SIGNATURE = 0xaa55;
inline constexpr uint16_t BOOT_SETUP_JUMP = 0x6aeb;  // bytes eb 6a: jmp 0x26c
inline constexpr uint8_t BOOT_HEADER_MAGIC[4] = { 'H', 'd', 'r', 'S' };
inline constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020f;
inline constexpr uint16_t BOOT_ROOT_READONLY = 1;
inline constexpr uint16_t BOOT_VIDEO_MODE_NORMAL = 0xffff;
inline constexpr uint16_t BOOT_VIDEO_MODE_EXTENDED = 0xfffe;
inline constexpr uint16_t BOOT_VIDEO_MODE_ASK = 0xfffd;
inline constexpr uint16_t BOOT_LEGACY_SYSTEM_SEGMENT = 0x1000;
inline constexpr uint8_t BOOT_FLAG_LOADED_HIGH = 0x01;
inline constexpr uint8_t BOOT_FLAG_RANDOM_PLACEMENT = 0x02;
inline constexpr uint8_t BOOT_FLAG_SETUP_HEAP_USABLE = 0x80;
inline constexpr uint16_t BOOT_SETUP_MOVE_LIMIT = 0x8000;
inline constexpr uint32_t BOOT_PROTECTED_MODE_ENTRY = 0x100000;
inline constexpr uint16_t BOOT_SETUP_HEAP_END = 0x5c00;
inline constexpr uint32_t BOOT_INITRD_ADDRESS_LIMIT = 0x7fffffff;
inline constexpr uint32_t BOOT_LOAD_ALIGNMENT = 0x200000;
inline constexpr uint8_t BOOT_RELOCATABLE = 1;
inline constexpr uint8_t BOOT_MINIMUM_ALIGNMENT_LOG2 = 21;
inline constexpr uint16_t BOOT_EXTENDED_LOAD_FLAGS = 0x007f;
inline constexpr uint16_t BOOT_XLF_ABOVE_4G = 0x0002;
inline constexpr uint16_t BOOT_XLF_EFI_HANDOVER = 0x0008;
inline constexpr uint16_t BOOT_XLF_MEM_ENCRYPT = 0x0080;
inline constexpr uint32_t BOOT_COMMAND_LINE_LIMIT = 0x7ff;
inline constexpr uint64_t BOOT_PREFERRED_ADDRESS = 0x1000000;  // where the kernel proper is linked (16 MiB)

// The least of boot_memory_size beyond the image extent: the copy's page-table area then lies at
// least this far above the running image's, room for the 32-bit entry's six tables to move there.
inline constexpr uint64_t BOOT_MEMORY_ROOM_PAST_IMAGE = 0x6000;

// boot_memory_size: memory the boot-protocol path needs from the load address while it unpacks in
// place. The decompressed data plus a margin must end below the end of the compressed input in the
// copy that the entry code moves to the top of the region. `image_end` and `payload_end` count from
// the protected-mode start. The build writes it into the header; the image computes it from its own
// constants, since a loader's copy of the header may stop short of it.
constexpr uint32_t boot_memory_size_from(uint64_t output_length, uint64_t kernel_memory_size, uint64_t image_end,
                                         uint64_t payload_end) {
    const uint64_t with_margin = output_length + (output_length >> 8) + 0x20000;
    const uint64_t larger = output_length > kernel_memory_size ? output_length : kernel_memory_size;
    const uint64_t needed = (larger + 0x1fffff) & ~UINT64_C(0x1fffff);
    const uint64_t size = (((with_margin > needed ? with_margin : needed) + image_end - payload_end) + 0xfff) &
                          ~UINT64_C(0xfff);
    return uint32_t(size > image_end + BOOT_MEMORY_ROOM_PAST_IMAGE ? size : image_end + BOOT_MEMORY_ROOM_PAST_IMAGE);
}

// ---------------------------------------------------------------- .compat
// Records at the start of the .compat section, ended by a type byte 0.
struct __attribute__((packed)) compat_entry {
    uint8_t type;      // 1: entry point for another machine
    uint8_t size;      // bytes of the record
    uint16_t machine;  // PE machine code
    uint32_t entry;    // RVA
};
static_assert(sizeof(compat_entry) == 8);
static_assert(offsetof(compat_entry, machine) == 2 && offsetof(compat_entry, entry) == 4);
inline constexpr uint8_t COMPAT_TYPE_ENTRY = 1;
inline constexpr uint8_t COMPAT_TYPE_END = 0;

// ---------------------------------------------------------------- image_info_record
struct image_info_record {
    uint8_t magic[4];  // "KToP"
    uint32_t header_size;
    uint32_t total_size;
    uint32_t extra_data_type_limit;
};
static_assert(sizeof(image_info_record) == 16);
static_assert(offsetof(image_info_record, header_size) == 4);
static_assert(offsetof(image_info_record, total_size) == 8);
static_assert(offsetof(image_info_record, extra_data_type_limit) == 12);
inline constexpr uint8_t IMAGE_INFO_MAGIC[4] = { 'K', 'T', 'o', 'P' };
inline constexpr uint32_t IMAGE_INFO_EXTRA_DATA_TYPE_LIMIT = 0x8000000a;

// ---------------------------------------------------------------- compressed payload
// One zstd frame (content checksum, no content size, 128 MiB window), then a u32 size trailer.
inline constexpr uint32_t PAYLOAD_TRAILER_SIZE = 4;
inline constexpr uint8_t PAYLOAD_WINDOW_DESCRIPTOR = 0x88;
inline constexpr uint32_t PAYLOAD_WINDOW_LOG = 27;
// Where the kernel proper is linked: its first byte at virtual 0xffffffff81000000, physical 16 MiB.
// A relocation entry sign-extended plus this bias is the place's offset in the laid-out image.
inline constexpr uint64_t KERNEL_LINK_VIRTUAL_BASE = UINT64_C(0xffffffff81000000);
inline constexpr uint64_t KERNEL_LINK_PHYSICAL_BASE = UINT64_C(0x1000000);
inline constexpr uint64_t KERNEL_RELOCATION_BIAS = 0x7f000000;
