// Byte-level checks of the section writer of kelvarn-assemble.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pe-writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t rd32(const Bytes &b, size_t off) {
    return uint32_t(b[off]) | (uint32_t(b[off + 1]) << 8) | (uint32_t(b[off + 2]) << 16) | (uint32_t(b[off + 3]) << 24);
}
uint16_t rd16(const Bytes &b, size_t off) { return uint16_t(b[off] | (b[off + 1] << 8)); }
void wr32(Bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}
void wr16(Bytes &b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// A small PE32+ image built by hand: PE header at 0x80, a 240-byte optional header, the
// given section alignment, file alignment 0x200, and `n_sections` sections of one
// file-alignment unit each, filled with the byte 0xA0 + index.
struct Layout {
    uint32_t section_alignment = 0x1000;
    uint32_t size_of_headers = 0x200;
    uint32_t first_va = 0x1000;
    int n_sections = 2;
    bool with_debug_dir = false;
};
constexpr uint32_t kPe = 0x80, kOpt = kPe + 24, kTable = kOpt + 240;

Bytes make_pe(const Layout &l) {
    const uint32_t fa = 0x200;
    Bytes b(l.size_of_headers + size_t(l.n_sections) * fa, 0);
    b[0] = 'M';
    b[1] = 'Z';
    wr32(b, 0x3c, kPe);
    std::memcpy(&b[kPe], "PE\0\0", 4);
    wr16(b, kPe + 4, 0x8664);
    wr16(b, kPe + 6, uint16_t(l.n_sections));
    wr16(b, kPe + 20, 240);
    wr16(b, kOpt, 0x20b);
    wr32(b, kOpt + 8, uint32_t(l.n_sections) * fa);  // SizeOfInitializedData
    wr32(b, kOpt + 16, l.first_va);                  // entry point
    wr32(b, kOpt + 32, l.section_alignment);
    wr32(b, kOpt + 36, fa);
    wr32(b, kOpt + 56, l.first_va + uint32_t(l.n_sections) * l.section_alignment);
    wr32(b, kOpt + 60, l.size_of_headers);
    wr16(b, kOpt + 68, 10);
    wr32(b, kOpt + 108, 16);
    for (int i = 0; i < l.n_sections; i++) {
        size_t h = kTable + size_t(i) * 40;
        std::string name = ".s" + std::to_string(i);
        std::memcpy(&b[h], name.data(), name.size());
        wr32(b, h + 8, fa);
        wr32(b, h + 12, l.first_va + uint32_t(i) * l.section_alignment);
        wr32(b, h + 16, fa);
        wr32(b, h + 20, l.size_of_headers + uint32_t(i) * fa);
        wr32(b, h + 36, 0x40000040);
        std::memset(&b[l.size_of_headers + size_t(i) * fa], 0xA0 + i, fa);
    }
    if (l.with_debug_dir) {
        // One debug entry at the start of section 0, pointing at data 0x40 bytes into it.
        wr32(b, kOpt + 112 + 6 * 8, l.first_va);
        wr32(b, kOpt + 112 + 6 * 8 + 4, 28);
        size_t e = l.size_of_headers;
        std::memset(&b[e], 0, 28);
        wr32(b, e + 16, 8);
        wr32(b, e + 20, l.first_va + 0x40);
        wr32(b, e + 24, l.size_of_headers + 0x40);
    }
    return b;
}

assemble::new_section sec(const std::string &name, size_t size, uint8_t fill) {
    return assemble::new_section{name, Bytes(size, fill)};
}

TEST(PeWriter, AppendsSectionsAlignedAndUpdatesHeaders) {
    Layout l;
    l.size_of_headers = 0x400;
    Bytes image = make_pe(l);
    const Bytes original = image;
    std::vector<assemble::new_section> add = {sec(".cmdline", 7, 'c'), sec(".tovan", 0x1234, 't'),
                                             sec(".profile", 1, 'p'), sec(".dtbauto", 0x200, 'd')};
    std::string error;
    ASSERT_TRUE(assemble::append_sections(image, add, &error)) << error;

    assemble::pe_info pe;
    ASSERT_TRUE(assemble::parse_pe(image, &pe, &error)) << error;
    ASSERT_EQ(pe.number_of_sections, 6);
    EXPECT_EQ(pe.size_of_headers, 0x400u);  // there was room: nothing moved
    EXPECT_TRUE(std::equal(original.begin() + 0x400, original.end(), image.begin() + 0x400));

    struct Want { const char *raw_name; uint32_t va, vsize, raw_ptr, raw_size; };
    const Want want[] = {
        {".cmdline", 0x3000, 7, 0x800, 0x200},
        {".tovan\0\0", 0x4000, 0x1234, 0xa00, 0x1400},
        {".profile", 0x6000, 1, 0x1e00, 0x200},
        {".dtbauto", 0x7000, 0x200, 0x2000, 0x200},
    };
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(add[i].name);
        size_t h = kTable + (i + 2) * 40;
        EXPECT_EQ(0, std::memcmp(&image[h], want[i].raw_name, 8));  // 8-character names carry no NUL
        EXPECT_EQ(rd32(image, h + 8), want[i].vsize);
        EXPECT_EQ(rd32(image, h + 12), want[i].va);
        EXPECT_EQ(rd32(image, h + 16), want[i].raw_size);
        EXPECT_EQ(rd32(image, h + 20), want[i].raw_ptr);
        EXPECT_EQ(rd32(image, h + 36), 0x40000040u);
        EXPECT_EQ(Bytes(image.begin() + want[i].raw_ptr, image.begin() + want[i].raw_ptr + want[i].vsize), add[i].data);
        // Padding up to the raw size is zero.
        for (uint32_t k = want[i].vsize; k < want[i].raw_size; k++)
            ASSERT_EQ(image[want[i].raw_ptr + k], 0) << k;
    }
    EXPECT_EQ(image.size(), 0x2200u);
    EXPECT_EQ(pe.size_of_image, 0x8000u);
    EXPECT_EQ(pe.size_of_initialized_data, 0x400u + 0x200 + 0x1400 + 0x200 + 0x200);
    EXPECT_NE(pe.checksum, 0u);
    EXPECT_EQ(pe.checksum, assemble::pe_checksum(image, kOpt + 64));
}

TEST(PeWriter, AppendsAfterUninitialisedTailAndAnyVirtualSize) {
    // A last section larger in memory than in the file (.bss-like): the next section starts
    // past its memory end.
    Layout l;
    l.size_of_headers = 0x400;
    Bytes image = make_pe(l);
    wr32(image, kTable + 40 + 8, 0x2345);  // section 1: VirtualSize 0x2345 at 0x2000
    wr32(image, kOpt + 56, 0x5000);
    std::string error;
    ASSERT_TRUE(assemble::append_sections(image, {sec(".osrel", 3, 'o')}, &error)) << error;
    EXPECT_EQ(rd32(image, kTable + 80 + 12), 0x5000u);
    EXPECT_EQ(rd32(image, kOpt + 56), 0x6000u);
}

TEST(PeWriter, GrowsFullHeadersByMovingRawData) {
    Layout l;  // SizeOfHeaders 0x200: room for one more header past the table at 0x1d8
    l.with_debug_dir = true;
    Bytes image = make_pe(l);
    const Bytes original = image;
    std::vector<assemble::new_section> add;
    for (int i = 0; i < 12; i++)
        add.push_back(sec(".x" + std::to_string(i), 16, uint8_t(i)));
    std::string error;
    std::vector<std::string> notes;
    ASSERT_TRUE(assemble::append_sections(image, add, &error, &notes)) << error;
    ASSERT_EQ(notes.size(), 1u);

    assemble::pe_info pe;
    ASSERT_TRUE(assemble::parse_pe(image, &pe, &error)) << error;
    // 14 headers end at 0x188 + 14 * 40 = 0x3b8: one more file-alignment unit.
    EXPECT_EQ(pe.size_of_headers, 0x400u);
    ASSERT_EQ(pe.sections.size(), 14u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(pe.sections[i].raw_pointer, 0x400u + uint32_t(i) * 0x200);
        EXPECT_EQ(pe.sections[i].virtual_address, 0x1000u + uint32_t(i) * 0x1000);  // memory untouched
        // Section 0 starts with the debug entry, whose file pointer (bytes 24-27) moves.
        const int skip = i == 0 ? 28 : 0;
        EXPECT_TRUE(std::equal(original.begin() + 0x200 + i * 0x200 + skip, original.begin() + 0x400 + i * 0x200,
                               image.begin() + pe.sections[i].raw_pointer + skip));
    }
    // The debug entry's file pointer follows its data.
    EXPECT_EQ(rd32(image, pe.sections[0].raw_pointer + 24), 0x440u);
    EXPECT_EQ(pe.sections[2].raw_pointer, 0x800u);
    EXPECT_EQ(pe.sections[13].virtual_address, 0x3000u + 11 * 0x1000);
    EXPECT_EQ(pe.checksum, assemble::pe_checksum(image, kOpt + 64));
}

TEST(PeWriter, RefusesWhenHeadersCannotGrow) {
    // Sections packed right after the headers in memory: the headers cannot grow.
    Layout l;
    l.section_alignment = 0x200;
    l.first_va = 0x200;
    Bytes image = make_pe(l);
    const Bytes original = image;
    std::vector<assemble::new_section> add(3, sec(".x", 1, 1));
    std::string error;
    EXPECT_FALSE(assemble::append_sections(image, add, &error));
    EXPECT_NE(error.find("no room for 3 more section headers"), std::string::npos) << error;
    EXPECT_EQ(image, original);
    // One still fits in the existing header room.
    add.resize(1);
    EXPECT_TRUE(assemble::append_sections(image, add, &error)) << error;
}

TEST(PeWriter, RemovesSignatureAtEnd) {
    Layout l;
    l.size_of_headers = 0x400;
    Bytes image = make_pe(l);
    const size_t unsigned_size = image.size();
    image.resize(unsigned_size + 0x100, 0x5a);
    wr32(image, kOpt + 112 + 4 * 8, uint32_t(unsigned_size));
    wr32(image, kOpt + 112 + 4 * 8 + 4, 0x100);
    std::string error;
    std::vector<std::string> notes;
    ASSERT_TRUE(assemble::append_sections(image, {sec(".uname", 5, 'u')}, &error, &notes)) << error;
    EXPECT_EQ(rd32(image, kOpt + 112 + 4 * 8), 0u);
    EXPECT_EQ(rd32(image, kOpt + 112 + 4 * 8 + 4), 0u);
    EXPECT_EQ(image.size(), unsigned_size + 0x200);  // the signature bytes are gone
    EXPECT_EQ(rd32(image, kTable + 80 + 20), unsigned_size);
    ASSERT_EQ(notes.size(), 1u);
}

TEST(PeWriter, RejectsBadInputs) {
    Layout l;
    l.size_of_headers = 0x400;
    struct Case {
        const char *what;
        void (*spoil)(Bytes &);
        const char *message;
    };
    const Case cases[] = {
        {"no MZ", [](Bytes &b) { b[0] = 'X'; }, "no MZ"},
        {"PE offset past the end", [](Bytes &b) { wr32(b, 0x3c, 0x10000); }, "out of range"},
        {"no PE signature", [](Bytes &b) { b[kPe] = 'X'; }, "no PE signature"},
        {"i386", [](Bytes &b) { wr16(b, kPe + 4, 0x14c); }, "not an x86-64 image"},
        {"PE32", [](Bytes &b) { wr16(b, kOpt, 0x10b); }, "not a PE32+"},
        {"odd file alignment", [](Bytes &b) { wr32(b, kOpt + 36, 0x300); }, "FileAlignment"},
        {"section past the end", [](Bytes &b) { wr32(b, kTable + 40 + 16, 0x10000); }, "beyond the end"},
        {"section table overruns", [](Bytes &b) { wr16(b, kPe + 6, 40); }, "section table"},
        {"data after the table", [](Bytes &b) { b[kTable + 80 + 3] = 1; }, "in use"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = make_pe(l);
        c.spoil(image);
        const Bytes before = image;
        std::string error;
        EXPECT_FALSE(assemble::append_sections(image, {sec(".cmdline", 1, 'x')}, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(image, before);
    }
}

TEST(PeWriter, SectionNamesAndLayoutRules) {
    struct Case {
        std::vector<assemble::new_section> sections;
        bool addon;
        bool ok;
    };
    const Case cases[] = {
        {{sec(".dtbauto", 1, 0), sec("x", 1, 0)}, false, true},
        {{sec(".toolong9", 1, 0)}, false, false},
        {{sec("", 1, 0)}, false, false},
        {{sec(".a b", 1, 0)}, false, false},
        {{sec(".cmdline", 0, 0)}, false, false},  // empty contents would read as absent
        {{sec(".tovan", 1, 0), sec(".profile", 1, 0)}, false, true},
        {{sec(".cmdline", 1, 0), sec(".initrd", 1, 0), sec(".ucode", 1, 0)}, true, true},
        {{sec(".tovan", 1, 0)}, true, false},
        {{sec(".cmdline", 1, 0), sec(".profile", 1, 0)}, true, false},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(assemble::check_layout(c.sections, c.addon, &error), c.ok)
            << c.sections[0].name << " addon=" << c.addon << ": " << error;
    }
    Layout l;
    l.size_of_headers = 0x400;
    Bytes image = make_pe(l);
    std::string error;
    EXPECT_FALSE(assemble::append_sections(image, {sec("123456789", 1, 0)}, &error));
}

}  // namespace

// The checksum treats its own four bytes as zero wherever they lie, also when the PE header sits
// at an odd offset so that the field straddles two summed words, and for odd file lengths.
TEST(PeWriter, ChecksumIgnoresItsOwnFieldAtAnyOffset) {
    auto reference = [](Bytes b, size_t field) {
        const size_t length = b.size();
        std::memset(&b[field], 0, 4);
        b.push_back(0);  // an odd last byte is the low half of a word
        uint64_t sum = 0;
        for (size_t i = 0; i < length; i += 2) {
            sum += rd16(b, i);
            sum = (sum & 0xffff) + (sum >> 16);
        }
        return uint32_t((sum & 0xffff) + (sum >> 16) + length);
    };
    for (size_t field : {size_t(0xd8), size_t(0xd5), size_t(0x131)}) {
        for (size_t length : {size_t(0x400), size_t(0x22b)}) {
            Bytes b(length);
            for (size_t i = 0; i < length; i++)
                b[i] = uint8_t(i * 37 + 11);
            const uint32_t want = reference(b, field);
            EXPECT_EQ(assemble::pe_checksum(b, field), want) << std::hex << field << " " << length;
            wr32(b, field, 0xdeadbeef);
            EXPECT_EQ(assemble::pe_checksum(b, field), want) << std::hex << field << " " << length;
        }
    }
}
