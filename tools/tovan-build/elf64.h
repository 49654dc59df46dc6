// A small reader for little-endian ELF64 x86-64 files: headers, sections, program headers,
// symbols and RELA relocations. Every offset and size is checked against the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte-order.h"
#include "file-io.h"

namespace tovan {

enum : uint32_t {
    ELF_SHT_PROGBITS = 1,
    ELF_SHT_SYMTAB = 2,
    ELF_SHT_STRTAB = 3,
    ELF_SHT_RELA = 4,
    ELF_SHT_NOBITS = 8,
    ELF_SHT_REL = 9,
    ELF_PT_LOAD = 1,
    ELF_PT_DYNAMIC = 2,
    ELF_PT_INTERP = 3,
};
inline constexpr uint64_t ELF_SHF_ALLOC = 0x2;
inline constexpr uint16_t ELF_SHN_UNDEF = 0;
inline constexpr uint16_t ELF_SHN_ABS = 0xfff1;
inline constexpr uint16_t ELF_ET_EXEC = 2;
inline constexpr uint16_t ELF_ET_DYN = 3;
inline constexpr uint16_t ELF_EM_X86_64 = 62;

struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entsize = 0;
};

struct elf_segment {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint64_t align = 0;
};

struct elf_symbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    uint16_t shndx = 0;
    uint8_t info = 0;
};

struct elf_rela {
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t symbol = 0;
    int64_t addend = 0;
};

class elf_file {
public:
    // Parses the bytes; on failure returns nothing and sets *error.
    static std::optional<elf_file> parse(std::vector<uint8_t> bytes, std::string *error);
    static std::optional<elf_file> load(const std::string &path, std::string *error);

    const std::vector<uint8_t> &bytes() const { return bytes_; }
    uint16_t type() const { return type_; }
    uint64_t entry() const { return entry_; }
    const std::vector<elf_section> &sections() const { return sections_; }
    const std::vector<elf_segment> &segments() const { return segments_; }
    const std::vector<elf_symbol> &symbols() const { return symbols_; }

    const elf_section *section(const std::string &name) const;
    // The first symbol of that name (defined symbols only).
    std::optional<uint64_t> symbol_value(const std::string &name) const;
    // The relocations of a RELA section; nothing (with *error) when it is malformed.
    std::optional<std::vector<elf_rela>> relocations(const elf_section &rela, std::string *error) const;

private:
    std::vector<uint8_t> bytes_;
    uint16_t type_ = 0;
    uint64_t entry_ = 0;
    std::vector<elf_section> sections_;
    std::vector<elf_segment> segments_;
    std::vector<elf_symbol> symbols_;
};

// Little-endian accessors over a byte vector (the caller checks the range).
using hostio::get16;
using hostio::get32;
using hostio::get64;
using hostio::put16;
using hostio::put32;
using hostio::put64;

using hostio::read_file;
using hostio::write_file;

}  // namespace tovan
