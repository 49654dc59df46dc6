// Finding named sections of PE images: the unified image's own sections and profiles, add-on
// images, and the kernel boot image's `.compat` table.
#pragma once

#include "efi.h"

// The PE format's structures and values, shared with tovan and the assembler.
#include "pe-image.h"

// Offsets from the PE signature of the COFF fields read here.
inline constexpr size_t PE_MACHINE_OFFSET = PE_COFF_HEADER_OFFSET + offsetof(pe_coff_header, machine);
inline constexpr size_t PE_NUMBER_OF_SECTIONS_OFFSET = PE_COFF_HEADER_OFFSET + offsetof(pe_coff_header, section_count);
inline constexpr size_t PE_SIZE_OF_OPTIONAL_HEADER_OFFSET =
        PE_COFF_HEADER_OFFSET + offsetof(pe_coff_header, optional_header_size);
// Offsets from the optional header.
inline constexpr size_t PE_OPT_MAGIC_OFFSET = offsetof(pe32plus_fields, magic);
inline constexpr size_t PE_OPT_MAJOR_IMAGE_VERSION_OFFSET = offsetof(pe32plus_fields, major_image_version);
inline constexpr size_t PE_OPT_SIZE_OF_IMAGE_OFFSET = offsetof(pe32plus_fields, size_of_image);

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
[[nodiscard]]
EFI_STATUS pe_memory_locate_sections(const void *base, size_t image_size, const char *const names[],
                                     SectionSpan sections[]);

// Looks up names in a PE file held in memory as it lies on disk (not mapped): a header is used
// only when its file range (file_offset, file_size) lies inside the file_size bytes. No `.dtbauto`
// choice is made here. EFI_LOAD_ERROR (nothing written) when the headers fail the checks.
[[nodiscard]]
EFI_STATUS pe_file_locate_sections(const void *file, size_t file_size, bool allow_compatibility,
                                   const char *const names[], SectionSpan sections[]);

// The unified image's sections of one profile (UINT32_MAX: the base set before the first
// `.profile` header), looked up by section_names and written over sections. EFI_NOT_FOUND when the
// profile does not exist.
[[nodiscard]]
EFI_STATUS pe_locate_profile_sections(const pe_section_header section_table[], size_t n_section_table,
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
