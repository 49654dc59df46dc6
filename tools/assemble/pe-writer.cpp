// Appending named sections to a PE32+ image.
#include "pe-writer.h"

#include <algorithm>
#include <cstring>

#include "byte-order.h"

namespace assemble {
namespace {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kCoffHeaderEnd = 24;       // "PE\0\0" + COFF file header
constexpr uint32_t kPe32PlusFixedSize = 112;  // optional header up to the data directories

// Offsets inside the PE32+ optional header.
constexpr uint32_t kOptSizeOfInitializedData = 8;
constexpr uint32_t kOptSectionAlignment = 32;
constexpr uint32_t kOptFileAlignment = 36;
constexpr uint32_t kOptSizeOfImage = 56;
constexpr uint32_t kOptSizeOfHeaders = 60;
constexpr uint32_t kOptCheckSum = 64;
constexpr uint32_t kOptSubsystem = 68;
constexpr uint32_t kOptNumberOfRvaAndSizes = 108;
constexpr uint32_t kOptDataDirectories = 112;
constexpr uint32_t kDirCertificate = 4;
constexpr uint32_t kDirDebug = 6;
constexpr uint32_t kDebugEntrySize = 28;

using hostio::get16;
using hostio::get32;
using hostio::put16;
using hostio::put32;

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up within 64 bits; callers check the result against the 32-bit limit.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return "0x" + s;
}

bool fail(std::string *error, std::string message) {
    if (error)
        *error = std::move(message);
    return false;
}

// End of a section in memory: its VirtualSize, or its raw size when VirtualSize is 0.
uint64_t memory_end(const SectionInfo &s) {
    return uint64_t(s.virtual_address) + (s.virtual_size ? s.virtual_size : s.raw_size);
}

// Translates an RVA to a file offset through the section table; false when no section
// holds it in the file.
bool rva_to_offset(const PeInfo &info, uint32_t rva, uint32_t size, uint64_t *offset) {
    for (const SectionInfo &s : info.sections) {
        if (rva >= s.virtual_address && uint64_t(rva) + size <= uint64_t(s.virtual_address) + s.raw_size) {
            *offset = uint64_t(s.raw_pointer) + (rva - s.virtual_address);
            return true;
        }
    }
    return false;
}

}  // namespace

bool valid_section_name(const std::string &name) {
    if (name.empty() || name.size() > 8)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

uint32_t pe_checksum(const std::vector<uint8_t> &image, size_t checksum_offset) {
    // The checksum field counts as zero wherever it lies: the PE header need not start on an even
    // offset, so its bytes may straddle two of the 16-bit words summed.
    auto byte = [&](size_t i) -> uint32_t {
        return i - checksum_offset < 4 ? 0 : image[i];
    };
    uint64_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        uint32_t word = byte(i);
        if (i + 1 < image.size())
            word |= byte(i + 1) << 8;
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return uint32_t(sum + image.size());
}

bool parse_pe(const std::vector<uint8_t> &image, PeInfo *info, std::string *error) {
    PeInfo pe;
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
        return fail(error, "not a PE image: no MZ header");
    pe.pe_offset = get32(image, 0x3c);
    if (pe.pe_offset < 0x40 || uint64_t(pe.pe_offset) + kCoffHeaderEnd > image.size())
        return fail(error, "not a PE image: PE header offset " + hex(pe.pe_offset) + " out of range");
    if (std::memcmp(&image[pe.pe_offset], "PE\0\0", 4) != 0)
        return fail(error, "not a PE image: no PE signature");
    pe.machine = get16(image, pe.pe_offset + 4);
    pe.number_of_sections = get16(image, pe.pe_offset + 6);
    pe.size_of_optional_header = get16(image, pe.pe_offset + 20);
    if (pe.machine != kMachineX64)
        return fail(error, "not an x86-64 image (machine " + hex(pe.machine) + ")");
    pe.optional_offset = pe.pe_offset + kCoffHeaderEnd;
    if (pe.size_of_optional_header < kPe32PlusFixedSize ||
        uint64_t(pe.optional_offset) + pe.size_of_optional_header > image.size())
        return fail(error, "optional header too small or truncated");
    if (get16(image, pe.optional_offset) != kMagicPe32Plus)
        return fail(error, "not a PE32+ image");
    const uint32_t o = pe.optional_offset;
    pe.size_of_initialized_data = get32(image, o + kOptSizeOfInitializedData);
    pe.section_alignment = get32(image, o + kOptSectionAlignment);
    pe.file_alignment = get32(image, o + kOptFileAlignment);
    pe.size_of_image = get32(image, o + kOptSizeOfImage);
    pe.size_of_headers = get32(image, o + kOptSizeOfHeaders);
    pe.checksum = get32(image, o + kOptCheckSum);
    pe.subsystem = get16(image, o + kOptSubsystem);
    pe.number_of_rva_and_sizes = get32(image, o + kOptNumberOfRvaAndSizes);
    if (!power_of_two(pe.file_alignment) || pe.file_alignment < 512 || pe.file_alignment > 0x10000)
        return fail(error, "bad FileAlignment " + hex(pe.file_alignment));
    if (!power_of_two(pe.section_alignment) || pe.section_alignment < pe.file_alignment)
        return fail(error, "bad SectionAlignment " + hex(pe.section_alignment));
    uint64_t dirs_end = uint64_t(kOptDataDirectories) + uint64_t(pe.number_of_rva_and_sizes) * 8;
    if (dirs_end > pe.size_of_optional_header)
        return fail(error, "data directories overrun the optional header");
    if (pe.number_of_rva_and_sizes > kDirCertificate) {
        pe.certificate_offset = get32(image, o + kOptDataDirectories + 8 * kDirCertificate);
        pe.certificate_size = get32(image, o + kOptDataDirectories + 8 * kDirCertificate + 4);
    }
    pe.section_table_offset = o + pe.size_of_optional_header;
    uint64_t table_end = uint64_t(pe.section_table_offset) + uint64_t(pe.number_of_sections) * kSectionHeaderSize;
    if (table_end > image.size() || table_end > pe.size_of_headers)
        return fail(error, "section table overruns the headers");
    if (pe.size_of_headers > image.size())
        return fail(error, "SizeOfHeaders " + hex(pe.size_of_headers) + " exceeds the file");
    for (uint32_t i = 0; i < pe.number_of_sections; i++) {
        size_t h = pe.section_table_offset + size_t(i) * kSectionHeaderSize;
        SectionInfo s;
        s.name.assign(reinterpret_cast<const char *>(&image[h]), strnlen(reinterpret_cast<const char *>(&image[h]), 8));
        s.virtual_size = get32(image, h + 8);
        s.virtual_address = get32(image, h + 12);
        s.raw_size = get32(image, h + 16);
        s.raw_pointer = get32(image, h + 20);
        s.characteristics = get32(image, h + 36);
        if (s.raw_size != 0 && uint64_t(s.raw_pointer) + s.raw_size > image.size())
            return fail(error, "section " + s.name + ": raw data beyond the end of the file");
        if (s.raw_size != 0 && s.raw_pointer < pe.size_of_headers)
            return fail(error, "section " + s.name + ": raw data overlaps the headers");
        pe.sections.push_back(std::move(s));
    }
    *info = std::move(pe);
    return true;
}

bool check_layout(const std::vector<NewSection> &sections, bool addon, std::string *error) {
    for (const NewSection &s : sections) {
        if (!valid_section_name(s.name))
            return fail(error, "bad section name \"" + s.name + "\": 1 to 8 printable ASCII characters");
        if (s.data.empty())
            return fail(error, "section " + s.name + " has no contents (a section of size 0 counts as absent)");
        if (addon && (s.name == ".tovan" || s.name == ".profile"))
            return fail(error, "an add-on carries no " + s.name + " section");
    }
    return true;
}

bool append_sections(std::vector<uint8_t> &image_in, const std::vector<NewSection> &sections,
                     std::string *error, std::vector<std::string> *notes) {
    PeInfo pe;
    if (!parse_pe(image_in, &pe, error))
        return false;
    for (const NewSection &s : sections) {
        if (!valid_section_name(s.name))
            return fail(error, "bad section name \"" + s.name + "\": 1 to 8 printable ASCII characters");
    }
    if (pe.number_of_sections + sections.size() > 0xffff)
        return fail(error, "too many sections");

    std::vector<uint8_t> image = image_in;
    const uint32_t o = pe.optional_offset;
    const uint32_t fa = pe.file_alignment, sa = pe.section_alignment;

    // A signature covers the old layout only: drop it (it sits at the end of the file).
    if (pe.certificate_offset != 0 || pe.certificate_size != 0) {
        if (pe.certificate_offset < pe.size_of_headers ||
            uint64_t(pe.certificate_offset) + pe.certificate_size > image.size())
            return fail(error, "certificate table out of range");
        for (const SectionInfo &s : pe.sections)
            if (s.raw_size && uint64_t(s.raw_pointer) + s.raw_size > pe.certificate_offset)
                return fail(error, "certificate table is not at the end of the file");
        image.resize(pe.certificate_offset);
        put32(image, o + kOptDataDirectories + 8 * kDirCertificate, 0);
        put32(image, o + kOptDataDirectories + 8 * kDirCertificate + 4, 0);
        if (notes)
            notes->push_back("removed the input's signature: sign the output image instead");
    }

    // Header room for the new section headers.
    const uint64_t table_end = uint64_t(pe.section_table_offset) + uint64_t(pe.number_of_sections) * kSectionHeaderSize;
    const uint64_t needed = table_end + uint64_t(sections.size()) * kSectionHeaderSize;
    uint64_t first_raw = image.size();
    uint64_t first_va = UINT64_MAX;
    for (const SectionInfo &s : pe.sections) {
        if (s.raw_size)
            first_raw = std::min<uint64_t>(first_raw, s.raw_pointer);
        first_va = std::min<uint64_t>(first_va, s.virtual_address);
    }
    const uint64_t room = std::min<uint64_t>(pe.size_of_headers, first_raw);
    for (uint64_t i = table_end; i < std::min<uint64_t>(needed, room); i++)
        if (image[i] != 0)
            return fail(error, "header bytes after the section table are in use (at " + hex(i) + ")");
    if (needed > room) {
        const uint64_t new_headers = align_up(needed, fa);
        if (first_va != UINT64_MAX && align_up(new_headers, sa) > first_va)
            return fail(error, "no room for " + std::to_string(sections.size()) +
                                   " more section headers: the headers would need " + hex(new_headers) +
                                   " bytes but the first section starts at RVA " + hex(first_va));
        // Move every section's raw data up by a whole number of file-alignment units.
        const uint64_t shift = new_headers > first_raw ? align_up(new_headers - first_raw, fa) : 0;
        if (shift) {
            if (image.size() + shift > UINT32_MAX)
                return fail(error, "image too large");
            image.insert(image.begin() + ptrdiff_t(first_raw), size_t(shift), uint8_t(0));
            for (uint32_t i = 0; i < pe.number_of_sections; i++) {
                size_t h = pe.section_table_offset + size_t(i) * kSectionHeaderSize;
                SectionInfo &s = pe.sections[i];
                if (s.raw_size) {
                    s.raw_pointer += uint32_t(shift);
                    put32(image, h + 20, s.raw_pointer);
                }
                for (size_t field : {size_t(24), size_t(28)}) {  // relocations, line numbers
                    uint32_t v = get32(image, h + field);
                    if (v >= first_raw)
                        put32(image, h + field, v + uint32_t(shift));
                }
            }
            uint32_t symbols = get32(image, pe.pe_offset + 12);
            if (symbols >= first_raw)
                put32(image, pe.pe_offset + 12, symbols + uint32_t(shift));
            // Debug directory entries hold file offsets of their data.
            if (pe.number_of_rva_and_sizes > kDirDebug) {
                uint32_t rva = get32(image, o + kOptDataDirectories + 8 * kDirDebug);
                uint32_t size = get32(image, o + kOptDataDirectories + 8 * kDirDebug + 4);
                uint64_t at;
                if (rva && size && rva_to_offset(pe, rva, size, &at)) {
                    for (uint32_t e = 0; e + kDebugEntrySize <= size; e += kDebugEntrySize) {
                        uint32_t ptr = get32(image, at + e + 24);
                        if (ptr >= first_raw)
                            put32(image, at + e + 24, ptr + uint32_t(shift));
                    }
                }
            }
        }
        pe.size_of_headers = uint32_t(new_headers);
        put32(image, o + kOptSizeOfHeaders, pe.size_of_headers);
        if (notes)
            notes->push_back("grew the headers to " + hex(new_headers) + " bytes");
    }

    // Where the new sections go.
    uint64_t file_end = image.size();
    uint64_t va_end = pe.size_of_image;
    for (const SectionInfo &s : pe.sections) {
        if (s.raw_size)
            file_end = std::max<uint64_t>(file_end, uint64_t(s.raw_pointer) + s.raw_size);
        va_end = std::max<uint64_t>(va_end, memory_end(s));
    }
    uint64_t initialized = pe.size_of_initialized_data;
    uint32_t index = pe.number_of_sections;
    for (const NewSection &s : sections) {
        const uint64_t raw_pointer = align_up(file_end, fa);
        const uint64_t raw_size = align_up(s.data.size(), fa);
        const uint64_t va = align_up(va_end, sa);
        if (raw_pointer + raw_size > UINT32_MAX || va + s.data.size() > UINT32_MAX || s.data.size() > UINT32_MAX)
            return fail(error, "image too large with section " + s.name);
        image.resize(size_t(raw_pointer), 0);
        image.insert(image.end(), s.data.begin(), s.data.end());
        image.resize(size_t(raw_pointer + raw_size), 0);

        size_t h = pe.section_table_offset + size_t(index) * kSectionHeaderSize;
        std::memset(&image[h], 0, kSectionHeaderSize);
        std::memcpy(&image[h], s.name.data(), s.name.size());
        put32(image, h + 8, uint32_t(s.data.size()));
        put32(image, h + 12, uint32_t(va));
        put32(image, h + 16, uint32_t(raw_size));
        put32(image, h + 20, uint32_t(raw_pointer));
        put32(image, h + 36, s.characteristics);
        index++;

        file_end = raw_pointer + raw_size;
        va_end = va + s.data.size();
        if (s.characteristics & 0x40)
            initialized += raw_size;
    }
    const uint64_t size_of_image = align_up(va_end, sa);
    if (size_of_image > UINT32_MAX || initialized > UINT32_MAX)
        return fail(error, "image too large");
    put16(image, pe.pe_offset + 6, uint16_t(index));
    put32(image, o + kOptSizeOfImage, uint32_t(size_of_image));
    put32(image, o + kOptSizeOfInitializedData, uint32_t(initialized));
    put32(image, o + kOptCheckSum, pe_checksum(image, o + kOptCheckSum));
    image_in = std::move(image);
    return true;
}

}  // namespace assemble
