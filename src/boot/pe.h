// Finding named sections of PE images: the unified image's own sections and profiles, add-on
// images, and the kernel boot image's `.compat` table.
#pragma once

#include "efi.h"

// DOS header fields read here.
#define PE_DOS_MAGIC_OFFSET 0x00
#define PE_DOS_LFANEW_OFFSET 0x3c
#define PE_DOS_HEADER_SIZE 0x40

// Offsets from the PE signature.
#define PE_MACHINE_OFFSET 0x04
#define PE_NUMBER_OF_SECTIONS_OFFSET 0x06
#define PE_SIZE_OF_OPTIONAL_HEADER_OFFSET 0x14
#define PE_OPTIONAL_HEADER_OFFSET 0x18
// Offsets from the optional header.
#define PE_OPT_MAGIC_OFFSET 0x00
#define PE_OPT_MAJOR_IMAGE_VERSION_OFFSET 0x2c
#define PE_OPT_SIZE_OF_IMAGE_OFFSET 0x38

#define PE_MACHINE_X64 0x8664
#define PE_MACHINE_I386 0x014c
#define PE_OPT_MAGIC_PE32 0x10b
#define PE_OPT_MAGIC_PE32PLUS 0x20b

// One section header (40 bytes). Byte-packed: headers are read wherever the image puts them.
struct __attribute__((packed)) pe_section_header {
    char Name[8];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

// Where one section lies. memory_size 0 means the section is absent.
struct SectionSpan {
    uint64_t memory_size;   // VirtualSize
    uint64_t memory_offset; // VirtualAddress
    uint64_t file_size;     // min(VirtualSize, SizeOfRawData)
    uint64_t file_offset;   // PointerToRawData
};

// The unified image's sections, indexes into section_names and into its section vector.
enum ImageSectionId : uint32_t {
    SECTION_TOVAN,
    SECTION_OSREL,
    SECTION_CMDLINE,
    SECTION_INITRD,
    SECTION_UCODE,
    SECTION_SPLASH,
    SECTION_DTB,
    SECTION_UNAME,
    SECTION_SBAT,
    SECTION_PCRSIG,
    SECTION_PCRPKEY,
    SECTION_PROFILE,
    SECTION_DTBAUTO,
    SECTION_HWIDS,
    SECTION_MAX,
};

// Null-terminated, indexed by ImageSectionId.
extern const char *const section_names[SECTION_MAX + 1];

// The PE signature, Machine (0x8664, or 0 with allow_compatibility), a non-zero section count and
// the optional-header Magic. Reads 0x1a bytes at pe; the caller makes sure they lie in the image.
bool verify_pe(const void *dos, const void *pe, bool allow_compatibility);

// Checks the headers of the image at base, which holds size bytes: "MZ", e_lfanew above 0x3f,
// verify_pe, and the optional header and the section table inside the size. Returns the PE header,
// or null. ret_* (each may be null) receive the section table and its count.
const uint8_t *pe_header_checked(const void *base, size_t size, bool allow_compatibility,
                                 const pe_section_header **ret_section_table, size_t *ret_n_section_table);

// The section table of an image the firmware loaded at base, image_size bytes long (its
// loaded-image ImageSize); null when the headers fail the checks.
const pe_section_header *pe_section_table_from_base(const void *base, size_t image_size, size_t *ret_n_section_table);

// Looks up names in every section header of the image loaded at base. EFI_LOAD_ERROR (nothing
// written) when its headers fail the checks.
[[nodiscard]] EFI_STATUS pe_memory_locate_sections(const void *base, size_t image_size, const char *const names[],
                                     SectionSpan sections[]);

// Looks up names in a PE file held in memory as it lies on disk (not mapped): a header is used
// only when its file range (file_offset, file_size) lies inside the file_size bytes. No `.dtbauto`
// choice is made here. EFI_LOAD_ERROR (nothing written) when the headers fail the checks.
[[nodiscard]] EFI_STATUS pe_file_locate_sections(const void *file, size_t file_size, bool allow_compatibility,
                                   const char *const names[], SectionSpan sections[]);

// The unified image's sections of one profile (UINT32_MAX: the base set before the first
// `.profile` header), looked up by section_names and written over sections. EFI_NOT_FOUND when the
// profile does not exist.
[[nodiscard]] EFI_STATUS pe_locate_profile_sections(const pe_section_header section_table[], size_t n_section_table,
                                      uint32_t profile, size_t validate_base, size_t image_size,
                                      SectionSpan sections[]);

// Fills sections[i] for every names[i] that a header satisfies; other entries stay as they were.
// validate_base is the image's address in memory (0 for none); with it, a header is used only when
// its memory range lies inside image_size bytes from there.
void pe_locate_sections(const pe_section_header section_table[], size_t n_section_table, const char *const names[],
                        size_t validate_base, size_t image_size, SectionSpan sections[]);

// The scan behind pe_locate_sections, with the hardware record that `.dtbauto` candidates are
// matched against (device_table: the `.hwids` bytes; device: the chosen record; both may be null).
void pe_locate_sections_internal(const pe_section_header section_table[], size_t n_section_table,
                                 const char *const names[], size_t validate_base, size_t image_size,
                                 const void *device_table, const void *device, SectionSpan sections[]);

// Whether the `.dtbauto` candidate at dtb (size bytes, header index in its table) applies here.
bool pe_use_this_dtb(const void *dtb, size_t size, const void *device_table, const void *device, size_t index);

// Compares an 8-byte, NUL-padded header name with a NUL-terminated name.
bool pe_section_name_equal(const char *header_name, const char *name);
