// The build tool's ELF reader on files built here byte by byte: the section-header table's
// bounds, the names-table index among them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf64.h"

using namespace tovan;

namespace {

void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// An x86-64 ELF64 header, then `shnum` section headers: section 0 a string table holding ".names",
// the others empty program-bits sections.
std::vector<uint8_t> elf_with_sections(uint16_t shnum, uint16_t shstrndx) {
    const size_t shoff = 64, names = shoff + 64 * size_t(shnum);
    std::vector<uint8_t> b(names + 8, 0);
    std::memcpy(b.data(), "\x7f" "ELF\x02\x01\x01", 7);
    put(b, 0x10, ELF_ET_EXEC, 2);
    put(b, 0x12, ELF_EM_X86_64, 2);
    put(b, 0x28, shoff, 8);
    put(b, 0x34, 64, 2);          // header size
    put(b, 0x3a, 64, 2);          // section-header entry size
    put(b, 0x3c, shnum, 2);
    put(b, 0x3e, shstrndx, 2);
    for (uint16_t i = 0; i < shnum; i++) {
        const size_t s = shoff + 64 * size_t(i);
        put(b, s, 1, 4);          // name: ".names" at 1 of the string table
        put(b, s + 4, i == 0 ? ELF_SHT_STRTAB : ELF_SHT_PROGBITS, 4);
        put(b, s + 0x18, i == 0 ? names : 0, 8);
        put(b, s + 0x20, i == 0 ? 8 : 0, 8);
    }
    std::memcpy(&b[names], "\0.names", 8);
    return b;
}

TEST(ElfReader, NamesTableIndexMustNameASection) {
    std::string error;
    auto good = elf_file::parse(elf_with_sections(1, 0), &error);
    ASSERT_TRUE(good) << error;
    ASSERT_EQ(good->sections().size(), 1u);
    EXPECT_EQ(good->sections()[0].name, ".names");

    // e_shstrndx equal to e_shnum names the entry just past the table.
    for (uint16_t shnum : { 1, 3 }) {
        error.clear();
        EXPECT_FALSE(elf_file::parse(elf_with_sections(shnum, shnum), &error)) << shnum;
        EXPECT_EQ(error, "section-header table outside the file") << shnum;
    }
}

} // namespace
