// Appending named sections to a PE32+ image: the writing half of the unified-image assembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace assemble {

// Section flags of every appended section: initialised, read-only data.
inline constexpr uint32_t DATA_SECTION_FLAGS = 0x40000040;

struct new_section {
    std::string name;  // 1 to 8 printable ASCII bytes
    std::vector<uint8_t> data;
    uint32_t characteristics = DATA_SECTION_FLAGS;
};

// One section header as found in an image.
struct section_info {
    std::string name;
    uint32_t virtual_size = 0;
    uint32_t virtual_address = 0;
    uint32_t raw_size = 0;
    uint32_t raw_pointer = 0;
    uint32_t characteristics = 0;
};

// The header fields the writer reads and maintains.
struct pe_info {
    uint32_t pe_offset = 0;            // e_lfanew
    uint16_t machine = 0;
    uint16_t number_of_sections = 0;
    uint16_t size_of_optional_header = 0;
    uint32_t optional_offset = 0;      // pe_offset + 24
    uint32_t section_table_offset = 0;
    uint32_t size_of_initialized_data = 0;
    uint32_t section_alignment = 0;
    uint32_t file_alignment = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint32_t checksum = 0;
    uint16_t subsystem = 0;
    uint32_t number_of_rva_and_sizes = 0;
    uint32_t certificate_offset = 0;   // data directory 4 (a file offset), 0 when unsigned
    uint32_t certificate_size = 0;
    std::vector<section_info> sections;
};

// Reads and checks the headers of an x86-64 PE32+ image. On failure returns false and
// says why in *error.
bool parse_pe(const std::vector<uint8_t> &image, pe_info *info, std::string *error);

// The PE image checksum of `image`, with the 4 bytes at `checksum_offset` counted as zero.
uint32_t pe_checksum(const std::vector<uint8_t> &image, size_t checksum_offset);

// A section name the writer accepts: 1 to 8 printable ASCII bytes.
bool valid_section_name(const std::string &name);

// Appends `sections` in order: each starts at the next SectionAlignment boundary in memory
// and the next FileAlignment boundary in the file. Grows the headers (moving the raw data of
// the existing sections) when the new section headers do not fit, removes a signature the
// input carries (its notes say so), updates NumberOfSections, SizeOfImage and
// SizeOfInitializedData and recomputes the checksum. On failure returns false, says why in
// *error and leaves `image` as it was.
bool append_sections(std::vector<uint8_t> &image, const std::vector<new_section> &sections,
                     std::string *error, std::vector<std::string> *notes = nullptr);

// Checks what one output will hold: in add-on mode no `.tovan` and no `.profile` section.
bool check_layout(const std::vector<new_section> &sections, bool addon, std::string *error);

}  // namespace assemble
