// The MZ, COFF and PE32+ headers: the layout of the published PE format and the values tovan
// uses. tovan's build writes them and its checker reads them; kelvarn-stub reads PE images (its
// own, add-ons, the kernel boot image) and the unified-image assembler rewrites them through the
// same definitions.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The DOS header: "MZ" at 0 and, at 0x3c, the file offset of the PE signature (e_lfanew).
inline constexpr size_t PE_DOS_HEADER_SIZE = 0x40;
inline constexpr size_t PE_DOS_LFANEW_OFFSET = 0x3c;

struct tovan_mz_header {
    uint8_t magic[2];     // "MZ"
    uint8_t zero[0x36];   // 0x02-0x37: no DOS program
    uint32_t image_magic; // 0x38
    uint32_t pe_offset;   // 0x3c: e_lfanew
};
static_assert(sizeof(tovan_mz_header) == PE_DOS_HEADER_SIZE);
static_assert(offsetof(tovan_mz_header, image_magic) == 0x38);
static_assert(offsetof(tovan_mz_header, pe_offset) == PE_DOS_LFANEW_OFFSET);

// The COFF file header, right after the signature "PE\0\0".
struct pe_coff_header {
    uint16_t machine;
    uint16_t section_count;
    uint32_t time_date_stamp;
    uint32_t symbol_table_pointer;
    uint32_t symbol_count;
    uint16_t optional_header_size;
    uint16_t characteristics;
};
static_assert(sizeof(pe_coff_header) == 20);

// Offsets from the signature: the COFF header, then the optional header.
inline constexpr size_t PE_COFF_HEADER_OFFSET = 4;
inline constexpr size_t PE_OPTIONAL_HEADER_OFFSET = PE_COFF_HEADER_OFFSET + sizeof(pe_coff_header);
static_assert(PE_OPTIONAL_HEADER_OFFSET == 0x18);

struct pe_data_directory {
    uint32_t rva;
    uint32_t size;
};

// Data directory indexes.
inline constexpr uint32_t PE_DIRECTORY_CERTIFICATE = 4;
inline constexpr uint32_t PE_DIRECTORY_DEBUG = 6;

// The PE32+ optional header with `directory_count` data directories.
template <uint32_t directory_count>
struct pe32plus_header {
    uint16_t magic;
    uint8_t major_linker_version;
    uint8_t minor_linker_version;
    uint32_t size_of_code;
    uint32_t size_of_initialized_data;
    uint32_t size_of_uninitialized_data;
    uint32_t address_of_entry_point;
    uint32_t base_of_code;
    uint64_t image_base;
    uint32_t section_alignment;
    uint32_t file_alignment;
    uint16_t major_os_version;
    uint16_t minor_os_version;
    uint16_t major_image_version;
    uint16_t minor_image_version;
    uint16_t major_subsystem_version;
    uint16_t minor_subsystem_version;
    uint32_t win32_version_value;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint32_t checksum;
    uint16_t subsystem;
    uint16_t dll_characteristics;
    uint64_t size_of_stack_reserve;
    uint64_t size_of_stack_commit;
    uint64_t size_of_heap_reserve;
    uint64_t size_of_heap_commit;
    uint32_t loader_flags;
    uint32_t rva_and_size_count;
    pe_data_directory directories[directory_count];
};
// For the offsets of its fields, whatever the directory count.
using pe32plus_fields = pe32plus_header<1>;
// The optional header up to its data directories.
inline constexpr size_t PE32PLUS_FIXED_SIZE = offsetof(pe32plus_fields, directories);
static_assert(offsetof(pe32plus_fields, address_of_entry_point) == 16);
static_assert(offsetof(pe32plus_fields, image_base) == 24);
static_assert(offsetof(pe32plus_fields, major_image_version) == 0x2c);
static_assert(offsetof(pe32plus_fields, size_of_image) == 56);
static_assert(offsetof(pe32plus_fields, subsystem) == 68);
static_assert(offsetof(pe32plus_fields, rva_and_size_count) == 108);
static_assert(PE32PLUS_FIXED_SIZE == 112);

inline constexpr uint32_t TOVAN_DATA_DIRECTORY_COUNT = 6;
using tovan_pe32plus_header = pe32plus_header<TOVAN_DATA_DIRECTORY_COUNT>;
static_assert(sizeof(tovan_pe32plus_header) == 0xa0);

// One section header. Byte-aligned: readers find section tables wherever an image puts them.
struct __attribute__((packed)) pe_section_header {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_pointer;
    uint32_t relocations_pointer;
    uint32_t line_numbers_pointer;
    uint16_t relocation_count;
    uint16_t line_number_count;
    uint32_t characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

// The region from "PE\0\0" to the end of tovan's section table (file 0x40-0x197).
struct tovan_pe_headers {
    uint8_t signature[4];  // "PE\0\0"
    pe_coff_header coff;
    tovan_pe32plus_header optional;
    pe_section_header sections[4];
};
static_assert(offsetof(tovan_pe_headers, coff) == PE_COFF_HEADER_OFFSET);
static_assert(offsetof(tovan_pe_headers, optional) == PE_OPTIONAL_HEADER_OFFSET);   // file 0x58
static_assert(offsetof(tovan_pe_headers, sections) == 0xb8);                        // file 0xf8
static_assert(sizeof(tovan_pe_headers) == 0x158);                                   // ends at file 0x198

inline constexpr uint16_t PE_MACHINE_X86_64 = 0x8664;
inline constexpr uint16_t PE_MACHINE_IA32 = 0x014c;
inline constexpr uint16_t PE_COFF_CHARACTERISTICS = 0x206;  // executable, line numbers and debug info stripped
inline constexpr uint16_t PE_MAGIC_PE32 = 0x10b;
inline constexpr uint16_t PE_MAGIC_PE32PLUS = 0x20b;
inline constexpr uint8_t PE_LINKER_MAJOR = 2;
inline constexpr uint8_t PE_LINKER_MINOR = 0x14;
inline constexpr uint32_t PE_SECTION_ALIGNMENT = 0x1000;
inline constexpr uint32_t PE_FILE_ALIGNMENT = 0x200;
inline constexpr uint16_t PE_IMAGE_VERSION_MAJOR = 3;
inline constexpr uint16_t PE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr uint16_t PE_DLL_NX_COMPAT = 0x100;
inline constexpr uint32_t PE_SYMBOL_COUNT = 1;

inline constexpr uint32_t PE_SECTION_DATA_READ_DISCARDABLE = 0x42000040;
inline constexpr uint32_t PE_SECTION_CODE = 0x60000020;
inline constexpr uint32_t PE_SECTION_DATA_READ_WRITE = 0xc0000040;
