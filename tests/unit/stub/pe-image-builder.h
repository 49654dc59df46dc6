// Builds small PE32+ images in memory for the stub's unit tests. Every section's VirtualAddress
// equals its file offset, so the buffer serves both as the file and as the image the firmware
// would have mapped.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pe_builder {

struct Section {
    std::string name;                 // up to 8 bytes, NUL-padded
    std::vector<uint8_t> data;
    std::optional<uint32_t> virtual_size;      // default: data size
    std::optional<uint32_t> virtual_address;   // default: laid out after the previous section;
                                               // an explicit one does not grow the buffer
    std::optional<uint32_t> raw_size;          // default: data size
};

struct Spec {
    uint16_t machine = 0x8664;
    uint16_t magic = 0x20b;
    uint16_t major_image_version = 1;
    uint32_t lfanew = 0x80;
    std::optional<uint32_t> size_of_image;     // default: the buffer's size
    std::optional<uint16_t> number_of_sections; // default: sections.size()
    std::vector<Section> sections;
};

inline Section section(std::string name, std::string_view text) {
    return Section{ std::move(name), std::vector<uint8_t>(text.begin(), text.end()) };
}
inline Section section(std::string name, std::vector<uint8_t> data) {
    return Section{ std::move(name), std::move(data) };
}

inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
    std::memcpy(b.data() + off, &v, 2);
}
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}

constexpr size_t kOptionalHeaderSize = 0xf0; // PE32+ with 16 data directories
constexpr size_t kAlign = 0x200;

inline size_t align_up(size_t v) {
    return (v + kAlign - 1) / kAlign * kAlign;
}

// The optional header's offset in a built image.
inline size_t optional_header_offset(const Spec &s) {
    return s.lfanew + 0x18;
}
inline size_t section_table_offset(const Spec &s) {
    return optional_header_offset(s) + kOptionalHeaderSize;
}

inline std::vector<uint8_t> build(const Spec &s) {
    size_t headers = align_up(section_table_offset(s) + 40 * s.sections.size());
    size_t end = headers;
    std::vector<size_t> offsets;
    for (const Section &sec : s.sections) {
        size_t off = sec.virtual_address ? *sec.virtual_address : end;
        offsets.push_back(off);
        // A section placed by the test does not grow the buffer: it may lie outside on purpose.
        if (!sec.virtual_address)
            end = align_up(off + std::max<size_t>(sec.data.size(), 1));
    }

    std::vector<uint8_t> b(end, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3c, s.lfanew);

    size_t pe = s.lfanew;
    std::memcpy(b.data() + pe, "PE\0\0", 4);
    put16(b, pe + 4, s.machine);
    put16(b, pe + 6, s.number_of_sections ? *s.number_of_sections : (uint16_t)s.sections.size());
    put16(b, pe + 0x14, kOptionalHeaderSize);
    put16(b, pe + 0x16, 0x22);

    size_t opt = optional_header_offset(s);
    put16(b, opt + 0x00, s.magic);
    put16(b, opt + 0x2c, s.major_image_version);
    put32(b, opt + 0x38, s.size_of_image ? *s.size_of_image : (uint32_t)end);
    put32(b, opt + 0x3c, (uint32_t)headers);
    put16(b, opt + 0x44, 10); // EFI application

    size_t table = section_table_offset(s);
    for (size_t i = 0; i < s.sections.size(); i++) {
        const Section &sec = s.sections[i];
        size_t h = table + 40 * i;
        std::memcpy(b.data() + h, sec.name.data(), std::min<size_t>(sec.name.size(), 8));
        put32(b, h + 8, sec.virtual_size ? *sec.virtual_size : (uint32_t)sec.data.size());
        put32(b, h + 12, (uint32_t)offsets[i]);
        put32(b, h + 16, sec.raw_size ? *sec.raw_size : (uint32_t)sec.data.size());
        put32(b, h + 20, (uint32_t)offsets[i]);
        if (offsets[i] + sec.data.size() <= b.size())
            std::memcpy(b.data() + offsets[i], sec.data.data(), sec.data.size());
    }
    return b;
}

// A `.compat` record.
inline std::vector<uint8_t> compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
    std::vector<uint8_t> r(size < 8 ? 8 : size, 0);
    r[0] = type;
    r[1] = size;
    std::memcpy(r.data() + 2, &machine, 2);
    std::memcpy(r.data() + 4, &entry, 4);
    r.resize(size);
    return r;
}

} // namespace pe_builder
