// Appending named sections to a PE32+ image.
#include "pe-writer.h"

#include <algorithm>
#include <cstring>

#include "byte-order.h"
#include "pe-image.h"

namespace assemble {
namespace {

// Offsets of the header fields the writer reads and rewrites, from the shared PE structures.
constexpr uint32_t SECTION_HEADER_SIZE = sizeof(pe_section_header);
// The COFF_ offsets count from the PE signature, the OPT_ offsets from the start of the optional
// header and the SECTION_ offsets from the start of one section header. Each must be added to its
// own base.
constexpr uint32_t COFF_SECTION_COUNT = PE_COFF_HEADER_OFFSET + offsetof(pe_coff_header, section_count);
constexpr uint32_t COFF_MACHINE = PE_COFF_HEADER_OFFSET + offsetof(pe_coff_header, machine);
constexpr uint32_t COFF_SYMBOL_TABLE = PE_COFF_HEADER_OFFSET + offsetof(pe_coff_header, symbol_table_pointer);
constexpr uint32_t COFF_OPTIONAL_HEADER_SIZE = PE_COFF_HEADER_OFFSET + offsetof(pe_coff_header, optional_header_size);
constexpr uint32_t OPT_SIZE_OF_INITIALIZED_DATA = offsetof(pe32plus_fields, size_of_initialized_data);
constexpr uint32_t OPT_SECTION_ALIGNMENT = offsetof(pe32plus_fields, section_alignment);
constexpr uint32_t OPT_FILE_ALIGNMENT = offsetof(pe32plus_fields, file_alignment);
constexpr uint32_t OPT_SIZE_OF_IMAGE = offsetof(pe32plus_fields, size_of_image);
constexpr uint32_t OPT_SIZE_OF_HEADERS = offsetof(pe32plus_fields, size_of_headers);
constexpr uint32_t OPT_CHECK_SUM = offsetof(pe32plus_fields, checksum);
constexpr uint32_t OPT_SUBSYSTEM = offsetof(pe32plus_fields, subsystem);
constexpr uint32_t OPT_NUMBER_OF_RVA_AND_SIZES = offsetof(pe32plus_fields, rva_and_size_count);
// The directories follow the fixed fields directly, 8 bytes each: a 32-bit address, then a 32-bit
// size.
constexpr uint32_t OPT_DATA_DIRECTORIES = PE32PLUS_FIXED_SIZE;
constexpr uint32_t SECTION_VIRTUAL_SIZE = offsetof(pe_section_header, virtual_size);
constexpr uint32_t SECTION_VIRTUAL_ADDRESS = offsetof(pe_section_header, virtual_address);
constexpr uint32_t SECTION_RAW_SIZE = offsetof(pe_section_header, raw_size);
constexpr uint32_t SECTION_RAW_POINTER = offsetof(pe_section_header, raw_pointer);
constexpr uint32_t SECTION_RELOCATIONS = offsetof(pe_section_header, relocations_pointer);
constexpr uint32_t SECTION_LINE_NUMBERS = offsetof(pe_section_header, line_numbers_pointer);
constexpr uint32_t SECTION_CHARACTERISTICS = offsetof(pe_section_header, characteristics);
// A debug directory entry: 28 bytes, the file offset of its data at 24.
constexpr uint32_t DEBUG_ENTRY_SIZE = 28;
constexpr uint32_t DEBUG_ENTRY_FILE_OFFSET = 24;

using hostio::get16;
using hostio::get32;
using hostio::put16;
using hostio::put32;

// Clearing the lowest set bit leaves zero only for a power of two; zero itself needs the separate
// test.
bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up within 64 bits; callers check the result against the 32-bit limit.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Digits come out lowest first and are inserted at the front, so 0x1f adds 'f', then '1'. The
    // do-while makes zero print as "0x0".
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return "0x" + s;
}

// Returns false so that callers can set the message and leave in one statement; a null error
// pointer drops the message.
bool fail(std::string *error, std::string message) {
    if (error)
        *error = std::move(message);
    return false;
}

// End of a section in memory: its VirtualSize, or its raw size when VirtualSize is 0.
uint64_t memory_end(const section_info &s) {
    // The sum is 64-bit because two large 32-bit header fields could wrap.
    return uint64_t(s.virtual_address) + (s.virtual_size ? s.virtual_size : s.raw_size);
}

// Translates an RVA to a file offset through the section table; false when no section
// holds it in the file.
bool rva_to_offset(const pe_info &info, uint32_t rva, uint32_t size, uint64_t *offset) {
    for (const section_info &s : info.sections) {
        // The whole range has to lie in one section's raw bytes, so memory beyond the raw size is
        // not found. With address 0x1000, raw size 0x200 and raw pointer 0x400, RVA 0x1010 of size
        // 0x1c maps to offset 0x410.
        if (rva >= s.virtual_address && uint64_t(rva) + size <= uint64_t(s.virtual_address) + s.raw_size) {
            *offset = uint64_t(s.raw_pointer) + (rva - s.virtual_address);
            return true;
        }
    }
    return false;
}

}  // namespace

bool valid_section_name(const std::string &name) {
    // Eight bytes is the width of the name field in a section header.
    if (name.empty() || name.size() > 8)
        return false;
    // The bounds leave out space and DEL. Bytes of 0x80 and up fail as well, whether char is
    // signed or not.
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

uint32_t pe_checksum(const std::vector<uint8_t> &image, size_t checksum_offset) {
    // The checksum field counts as zero wherever it lies: the PE header need not start on an even
    // offset, so its bytes may straddle two of the 16-bit words summed.
    auto byte = [&](size_t i) -> uint32_t {
        // The subtraction is unsigned: for an index before the field it wraps to a huge value, so
        // one comparison tests both ends. With the field at 0xd8, only 0xd8 to 0xdb give 0 to 3.
        return i - checksum_offset < 4 ? 0 : image[i];
    };
    uint64_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        // Words are little-endian. In a file of odd length the last byte forms a word with a zero
        // high byte.
        uint32_t word = byte(i);
        if (i + 1 < image.size())
            word |= byte(i + 1) << 8;
        sum += word;
        // Folds the carry back into the low 16 bits, so 0xffff + 2 = 0x10001 becomes 2.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    // The file length is added after the folding, so the result may need more than 16 bits.
    return uint32_t(sum + image.size());
}

bool parse_pe(const std::vector<uint8_t> &image, pe_info *info, std::string *error) {
    // Filled locally and moved to *info only at the end, so a failed parse leaves the caller's
    // structure alone. The accessors don't check ranges, so each check below has to stay ahead of
    // the reads that depend on it.
    pe_info pe;
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
        return fail(error, "not a PE image: no MZ header");
    pe.pe_offset = get32(image, 0x3c);
    // Widened to 64 bits so that an offset near 4 GiB can't wrap past the test. The lower bound
    // keeps the PE header clear of the 0x40-byte DOS header.
    if (pe.pe_offset < 0x40 || uint64_t(pe.pe_offset) + PE_OPTIONAL_HEADER_OFFSET > image.size())
        return fail(error, "not a PE image: PE header offset " + hex(pe.pe_offset) + " out of range");
    if (std::memcmp(&image[pe.pe_offset], "PE\0\0", 4) != 0)
        return fail(error, "not a PE image: no PE signature");
    pe.machine = get16(image, pe.pe_offset + COFF_MACHINE);
    pe.number_of_sections = get16(image, pe.pe_offset + COFF_SECTION_COUNT);
    pe.size_of_optional_header = get16(image, pe.pe_offset + COFF_OPTIONAL_HEADER_SIZE);
    if (pe.machine != PE_MACHINE_X86_64)
        return fail(error, "not an x86-64 image (machine " + hex(pe.machine) + ")");
    pe.optional_offset = pe.pe_offset + PE_OPTIONAL_HEADER_OFFSET;
    // Makes the fixed fields readable; the reads down to the subsystem and directory count rely on
    // it.
    if (pe.size_of_optional_header < PE32PLUS_FIXED_SIZE ||
        uint64_t(pe.optional_offset) + pe.size_of_optional_header > image.size())
        return fail(error, "optional header too small or truncated");
    if (get16(image, pe.optional_offset) != PE_MAGIC_PE32PLUS)
        return fail(error, "not a PE32+ image");
    const uint32_t o = pe.optional_offset;
    pe.size_of_initialized_data = get32(image, o + OPT_SIZE_OF_INITIALIZED_DATA);
    pe.section_alignment = get32(image, o + OPT_SECTION_ALIGNMENT);
    pe.file_alignment = get32(image, o + OPT_FILE_ALIGNMENT);
    pe.size_of_image = get32(image, o + OPT_SIZE_OF_IMAGE);
    pe.size_of_headers = get32(image, o + OPT_SIZE_OF_HEADERS);
    pe.checksum = get32(image, o + OPT_CHECK_SUM);
    pe.subsystem = get16(image, o + OPT_SUBSYSTEM);
    pe.number_of_rva_and_sizes = get32(image, o + OPT_NUMBER_OF_RVA_AND_SIZES);
    // append_sections rounds with these alignments, so zero or an odd value must not get through.
    if (!power_of_two(pe.file_alignment) || pe.file_alignment < 512 || pe.file_alignment > 0x10000)
        return fail(error, "bad FileAlignment " + hex(pe.file_alignment));
    if (!power_of_two(pe.section_alignment) || pe.section_alignment < pe.file_alignment)
        return fail(error, "bad SectionAlignment " + hex(pe.section_alignment));
    // The directory count comes from the file and is checked against the declared header size.
    // With 112 fixed bytes, 16 directories end at 240.
    uint64_t dirs_end = uint64_t(OPT_DATA_DIRECTORIES) + uint64_t(pe.number_of_rva_and_sizes) * 8;
    if (dirs_end > pe.size_of_optional_header)
        return fail(error, "data directories overrun the optional header");
    // A directory exists only when the count exceeds its index. Otherwise both certificate fields
    // stay 0, which append_sections takes as unsigned.
    if (pe.number_of_rva_and_sizes > PE_DIRECTORY_CERTIFICATE) {
        pe.certificate_offset = get32(image, o + OPT_DATA_DIRECTORIES + 8 * PE_DIRECTORY_CERTIFICATE);
        pe.certificate_size = get32(image, o + OPT_DATA_DIRECTORIES + 8 * PE_DIRECTORY_CERTIFICATE + 4);
    }
    pe.section_table_offset = o + pe.size_of_optional_header;
    // The table starts after the declared optional header size, not after the last directory, and
    // must fit in both the file and SizeOfHeaders.
    uint64_t table_end = uint64_t(pe.section_table_offset) + uint64_t(pe.number_of_sections) * SECTION_HEADER_SIZE;
    if (table_end > image.size() || table_end > pe.size_of_headers)
        return fail(error, "section table overruns the headers");
    if (pe.size_of_headers > image.size())
        return fail(error, "SizeOfHeaders " + hex(pe.size_of_headers) + " exceeds the file");
    for (uint32_t i = 0; i < pe.number_of_sections; i++) {
        size_t h = pe.section_table_offset + size_t(i) * SECTION_HEADER_SIZE;
        section_info s;
        // A name of exactly 8 characters has no terminating NUL in the header, hence the bounded
        // length.
        s.name.assign(reinterpret_cast<const char *>(&image[h]), strnlen(reinterpret_cast<const char *>(&image[h]), 8));
        s.virtual_size = get32(image, h + SECTION_VIRTUAL_SIZE);
        s.virtual_address = get32(image, h + SECTION_VIRTUAL_ADDRESS);
        s.raw_size = get32(image, h + SECTION_RAW_SIZE);
        s.raw_pointer = get32(image, h + SECTION_RAW_POINTER);
        s.characteristics = get32(image, h + SECTION_CHARACTERISTICS);
        // The raw pointer is not checked for a section without raw data; later code also ignores
        // it when the raw size is 0.
        if (s.raw_size != 0 && uint64_t(s.raw_pointer) + s.raw_size > image.size())
            return fail(error, "section " + s.name + ": raw data beyond the end of the file");
        // Keeps raw data behind the headers, so that append_sections can open a gap between the
        // two.
        if (s.raw_size != 0 && s.raw_pointer < pe.size_of_headers)
            return fail(error, "section " + s.name + ": raw data overlaps the headers");
        pe.sections.push_back(std::move(s));
    }
    *info = std::move(pe);
    return true;
}

bool check_layout(const std::vector<new_section> &sections, bool addon, std::string *error) {
    // Stricter than append_sections, which checks names but accepts empty data. A caller that
    // skips this function gets no check for empty sections or add-on rules.
    for (const new_section &s : sections) {
        if (!valid_section_name(s.name))
            return fail(error, "bad section name \"" + s.name + "\": 1 to 8 printable ASCII characters");
        if (s.data.empty())
            return fail(error, "section " + s.name + " has no contents (a section of size 0 counts as absent)");
        if (addon && (s.name == ".tovan" || s.name == ".profile"))
            return fail(error, "an add-on carries no " + s.name + " section");
    }
    return true;
}

bool append_sections(std::vector<uint8_t> &image_in, const std::vector<new_section> &sections,
                     std::string *error, std::vector<std::string> *notes) {
    pe_info pe;
    if (!parse_pe(image_in, &pe, error))
        return false;
    for (const new_section &s : sections) {
        if (!valid_section_name(s.name))
            return fail(error, "bad section name \"" + s.name + "\": 1 to 8 printable ASCII characters");
    }
    // The section count is a 16-bit field in the COFF header.
    if (pe.number_of_sections + sections.size() > 0xffff)
        return fail(error, "too many sections");

    // All edits go to this copy, so the error returns below can leave at any point without undoing
    // anything.
    std::vector<uint8_t> image = image_in;
    const uint32_t o = pe.optional_offset;
    const uint32_t fa = pe.file_alignment, sa = pe.section_alignment;

    // A signature covers the old layout only: drop it (it sits at the end of the file).
    if (pe.certificate_offset != 0 || pe.certificate_size != 0) {
        // Any nonzero field counts as a signature, so a half-filled directory entry is refused
        // here if it points into the headers or past the end.
        if (pe.certificate_offset < pe.size_of_headers ||
            uint64_t(pe.certificate_offset) + pe.certificate_size > image.size())
            return fail(error, "certificate table out of range");
        // The resize below cuts everything from the certificate offset on, so no section may have
        // raw data beyond that point.
        for (const section_info &s : pe.sections)
            if (s.raw_size && uint64_t(s.raw_pointer) + s.raw_size > pe.certificate_offset)
                return fail(error, "certificate table is not at the end of the file");
        image.resize(pe.certificate_offset);
        // Both halves of the directory entry are cleared, since the bytes they described are gone.
        put32(image, o + OPT_DATA_DIRECTORIES + 8 * PE_DIRECTORY_CERTIFICATE, 0);
        put32(image, o + OPT_DATA_DIRECTORIES + 8 * PE_DIRECTORY_CERTIFICATE + 4, 0);
        if (notes)
            notes->push_back("removed the input's signature: sign the output image instead");
    }

    // Header room for the new section headers.
    const uint64_t table_end =
        uint64_t(pe.section_table_offset) + uint64_t(pe.number_of_sections) * SECTION_HEADER_SIZE;
    const uint64_t needed = table_end + uint64_t(sections.size()) * SECTION_HEADER_SIZE;
    // Starts at the file size so that an image whose sections hold no raw data still has a limit.
    uint64_t first_raw = image.size();
    uint64_t first_va = UINT64_MAX;
    for (const section_info &s : pe.sections) {
        if (s.raw_size)
            first_raw = std::min<uint64_t>(first_raw, s.raw_pointer);
        first_va = std::min<uint64_t>(first_va, s.virtual_address);
    }
    // New headers may use space only up to the declared header size or the first raw data,
    // whichever comes first. This is at most the file size, so the scan below stays in range.
    const uint64_t room = std::min<uint64_t>(pe.size_of_headers, first_raw);
    // The new headers will overwrite these bytes. Anything nonzero may be data that some other
    // field points to, so it is refused.
    for (uint64_t i = table_end; i < std::min<uint64_t>(needed, room); i++)
        if (image[i] != 0)
            return fail(error, "header bytes after the section table are in use (at " + hex(i) + ")");
    // With the table ending at 0x3e0, two more headers of 40 bytes need 0x430. If room is 0x400
    // and the file alignment 0x200, the headers grow to 0x600.
    if (needed > room) {
        const uint64_t new_headers = align_up(needed, fa);
        // Growing the headers must not reach the first section in memory, because existing
        // addresses are never changed. Headers of 0x600 bytes fit below a first section at 0x1000
        // with a section alignment of 0x1000.
        if (first_va != UINT64_MAX && align_up(new_headers, sa) > first_va)
            return fail(error, "no room for " + std::to_string(sections.size()) +
                                   " more section headers: the headers would need " + hex(new_headers) +
                                   " bytes but the first section starts at RVA " + hex(first_va));
        // Move every section's raw data up by a whole number of file-alignment units.
        const uint64_t shift = new_headers > first_raw ? align_up(new_headers - first_raw, fa) : 0;
        if (shift) {
            if (image.size() + shift > UINT32_MAX)
                return fail(error, "image too large");
            // Only file offsets at or after first_raw change; the header offsets computed earlier
            // stay valid because they lie below it. In the example above, 0x200 zero bytes go in
            // at 0x400.
            image.insert(image.begin() + ptrdiff_t(first_raw), size_t(shift), uint8_t(0));
            for (uint32_t i = 0; i < pe.number_of_sections; i++) {
                size_t h = pe.section_table_offset + size_t(i) * SECTION_HEADER_SIZE;
                section_info &s = pe.sections[i];
                // Updates the parsed copy together with the header bytes, since the debug lookup
                // and the file_end calculation below read pe.sections.
                if (s.raw_size) {
                    s.raw_pointer += uint32_t(shift);
                    put32(image, h + SECTION_RAW_POINTER, s.raw_pointer);
                }
                // These fields are file offsets too. An unused field holds 0, which is below
                // first_raw and stays 0.
                for (size_t field : {size_t(SECTION_RELOCATIONS), size_t(SECTION_LINE_NUMBERS)}) {
                    uint32_t v = get32(image, h + field);
                    if (v >= first_raw)
                        put32(image, h + field, v + uint32_t(shift));
                }
            }
            uint32_t symbols = get32(image, pe.pe_offset + COFF_SYMBOL_TABLE);
            if (symbols >= first_raw)
                put32(image, pe.pe_offset + COFF_SYMBOL_TABLE, symbols + uint32_t(shift));
            // Debug directory entries hold file offsets of their data.
            if (pe.number_of_rva_and_sizes > PE_DIRECTORY_DEBUG) {
                uint32_t rva = get32(image, o + OPT_DATA_DIRECTORIES + 8 * PE_DIRECTORY_DEBUG);
                uint32_t size = get32(image, o + OPT_DATA_DIRECTORIES + 8 * PE_DIRECTORY_DEBUG + 4);
                uint64_t at;
                // Has to run after the raw pointers were shifted: the lookup then gives the
                // directory's place in the moved image.
                if (rva && size && rva_to_offset(pe, rva, size, &at)) {
                    // Steps through whole entries only; a remainder shorter than 28 bytes is left
                    // alone.
                    for (uint32_t e = 0; e + DEBUG_ENTRY_SIZE <= size; e += DEBUG_ENTRY_SIZE) {
                        uint32_t ptr = get32(image, at + e + DEBUG_ENTRY_FILE_OFFSET);
                        if (ptr >= first_raw)
                            put32(image, at + e + DEBUG_ENTRY_FILE_OFFSET, ptr + uint32_t(shift));
                    }
                }
            }
        }
        pe.size_of_headers = uint32_t(new_headers);
        put32(image, o + OPT_SIZE_OF_HEADERS, pe.size_of_headers);
        if (notes)
            notes->push_back("grew the headers to " + hex(new_headers) + " bytes");
    }

    // Where the new sections go.
    uint64_t file_end = image.size();
    // Starting from SizeOfImage and the file size keeps new sections behind everything present,
    // including data after the last section's raw bytes.
    uint64_t va_end = pe.size_of_image;
    for (const section_info &s : pe.sections) {
        if (s.raw_size)
            file_end = std::max<uint64_t>(file_end, uint64_t(s.raw_pointer) + s.raw_size);
        va_end = std::max<uint64_t>(va_end, memory_end(s));
    }
    uint64_t initialized = pe.size_of_initialized_data;
    uint32_t index = pe.number_of_sections;
    for (const new_section &s : sections) {
        // With both alignments as above, file_end 0x2a00, va_end 0x7000 and 0x123 bytes of data,
        // the section gets file offset 0x2a00, raw size 0x200 and address 0x7000. The next one
        // then starts at 0x2c00 in the file and at 0x8000 in memory.
        const uint64_t raw_pointer = align_up(file_end, fa);
        const uint64_t raw_size = align_up(s.data.size(), fa);
        const uint64_t va = align_up(va_end, sa);
        // Checked before the resize and the 32-bit casts below, which would otherwise drop high
        // bits.
        if (raw_pointer + raw_size > UINT32_MAX || va + s.data.size() > UINT32_MAX || s.data.size() > UINT32_MAX)
            return fail(error, "image too large with section " + s.name);
        // Zero-fills the gap up to the aligned start; the second resize pads the data to its raw
        // size.
        image.resize(size_t(raw_pointer), 0);
        image.insert(image.end(), s.data.begin(), s.data.end());
        image.resize(size_t(raw_pointer + raw_size), 0);

        size_t h = pe.section_table_offset + size_t(index) * SECTION_HEADER_SIZE;
        // Clearing the header first gives a short name its NUL padding and zeroes the relocation
        // and line-number fields.
        std::memset(&image[h], 0, SECTION_HEADER_SIZE);
        std::memcpy(&image[h], s.name.data(), s.name.size());
        // The exact length goes into VirtualSize, so a reader can tell the contents from the
        // padding counted in the raw size.
        put32(image, h + SECTION_VIRTUAL_SIZE, uint32_t(s.data.size()));
        put32(image, h + SECTION_VIRTUAL_ADDRESS, uint32_t(va));
        put32(image, h + SECTION_RAW_SIZE, uint32_t(raw_size));
        put32(image, h + SECTION_RAW_POINTER, uint32_t(raw_pointer));
        put32(image, h + SECTION_CHARACTERISTICS, s.characteristics);
        index++;

        file_end = raw_pointer + raw_size;
        // Left unrounded: the next pass, or the SizeOfImage calculation after the loop, does the
        // aligning.
        va_end = va + s.data.size();
        // 0x40 is the initialised-data flag. The header total counts the padded file size of such
        // sections, not their exact length.
        if (s.characteristics & 0x40)
            initialized += raw_size;
    }
    const uint64_t size_of_image = align_up(va_end, sa);
    if (size_of_image > UINT32_MAX || initialized > UINT32_MAX)
        return fail(error, "image too large");
    put16(image, pe.pe_offset + COFF_SECTION_COUNT, uint16_t(index));
    put32(image, o + OPT_SIZE_OF_IMAGE, uint32_t(size_of_image));
    put32(image, o + OPT_SIZE_OF_INITIALIZED_DATA, uint32_t(initialized));
    // Must be the last write, because the sum covers all the other bytes, including the header
    // fields just set.
    put32(image, o + OPT_CHECK_SUM, pe_checksum(image, o + OPT_CHECK_SUM));
    // The caller's image changes only here, once nothing can fail any more.
    image_in = std::move(image);
    return true;
}

}  // namespace assemble
