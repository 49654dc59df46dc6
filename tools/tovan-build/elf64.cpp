/*
 * Parses a little-endian x86-64 ELF64 file into segments, sections and symbols, and answers
 * lookups on them. load reads the file and hands the bytes to parse, which checks each table's
 * range before reading it, because the byte accessors don't. The object keeps the raw bytes, and
 * relocations are decoded from them on request. Failures give an empty optional and a message in
 * *error.
 */
#include "elf64.h"

#include <cstring>

namespace tovan {

// Written with a subtraction because off + len could wrap for huge 64-bit values taken from the
// file.
static bool in_range(const std::vector<uint8_t> &b, uint64_t off, uint64_t len) {
    return off <= b.size() && len <= b.size() - off;
}

static std::string string_at(const std::vector<uint8_t> &b, const elf_section &strtab, uint32_t index) {
    std::string s;
    // A NOBITS table has no bytes in the file (its range is not checked): it holds no names.
    if (strtab.type == ELF_SHT_NOBITS)
        return s;
    // Stops at the end of the table even without a NUL; an index past the end gives an empty
    // string.
    for (uint64_t i = index; i < strtab.size; i++) {
        uint8_t c = b[strtab.offset + i];
        if (c == 0)
            break;
        s.push_back(char(c));
    }
    return s;
}

std::optional<elf_file> elf_file::load(const std::string &path, std::string *error) {
    std::vector<uint8_t> b;
    if (!read_file(path, &b, error))
        return std::nullopt;
    auto f = parse(std::move(b), error);
    // Adds the path to parse's message only; the one from read_file already names it.
    if (!f)
        *error = path + ": " + *error;
    return f;
}

std::optional<elf_file> elf_file::parse(std::vector<uint8_t> bytes, std::string *error) {
    elf_file f;
    f.bytes_ = std::move(bytes);
    const auto &b = f.bytes_;
    if (b.size() < 64 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) {
        *error = "not an ELF file";
        return std::nullopt;
    }
    // Byte 4 is the class (2 for 64-bit) and byte 5 the data encoding (1 for little-endian).
    if (b[4] != 2 || b[5] != 1) {
        *error = "not a little-endian ELF64 file";
        return std::nullopt;
    }
    if (get16(b, 0x12) != ELF_EM_X86_64) {
        *error = "not an x86-64 ELF file";
        return std::nullopt;
    }
    f.type_ = get16(b, 0x10);
    f.entry_ = get64(b, 0x18);
    uint64_t phoff = get64(b, 0x20), shoff = get64(b, 0x28);
    uint16_t phentsize = get16(b, 0x36), phnum = get16(b, 0x38);
    uint16_t shentsize = get16(b, 0x3a), shnum = get16(b, 0x3c), shstrndx = get16(b, 0x3e);

    if (phnum != 0) {
        if (phentsize != 56) {
            *error = "program-header entry size is " + std::to_string(phentsize) + ", not 56";
            return std::nullopt;
        }
        if (!in_range(b, phoff, uint64_t(phnum) * 56)) {
            *error = "program-header table outside the file";
            return std::nullopt;
        }
        // Only the bytes in the file are checked; memsz is stored as found and may be larger than
        // filesz.
        for (uint16_t i = 0; i < phnum; i++) {
            uint64_t p = phoff + uint64_t(i) * 56;
            elf_segment s;
            s.type = get32(b, p);
            s.flags = get32(b, p + 4);
            s.offset = get64(b, p + 8);
            s.vaddr = get64(b, p + 0x10);
            s.paddr = get64(b, p + 0x18);
            s.filesz = get64(b, p + 0x20);
            s.memsz = get64(b, p + 0x28);
            s.align = get64(b, p + 0x30);
            if (!in_range(b, s.offset, s.filesz)) {
                *error = "segment outside the file";
                return std::nullopt;
            }
            f.segments_.push_back(s);
        }
    }
    if (shnum != 0) {
        // The last test also makes the sections_[shstrndx] access below valid.
        if (shentsize != 64 || !in_range(b, shoff, uint64_t(shnum) * 64) || shstrndx >= shnum) {
            *error = "section-header table outside the file";
            return std::nullopt;
        }
        for (uint16_t i = 0; i < shnum; i++) {
            uint64_t p = shoff + uint64_t(i) * 64;
            elf_section s;
            // The name table may come later in the list, so the numeric index is kept here as
            // decimal text until all sections are read.
            s.name = std::to_string(get32(b, p));  // resolved below
            s.type = get32(b, p + 4);
            s.flags = get64(b, p + 8);
            s.addr = get64(b, p + 0x10);
            s.offset = get64(b, p + 0x18);
            s.size = get64(b, p + 0x20);
            s.link = get32(b, p + 0x28);
            s.info = get32(b, p + 0x2c);
            s.entsize = get64(b, p + 0x38);
            if (s.type != ELF_SHT_NOBITS && !in_range(b, s.offset, s.size)) {
                *error = "section outside the file";
                return std::nullopt;
            }
            f.sections_.push_back(s);
        }
        // A copy, so the lookups don't depend on an element that the loop itself renames.
        const elf_section names = f.sections_[shstrndx];
        for (auto &s : f.sections_)
            s.name = string_at(b, names, uint32_t(std::stoul(s.name)));
        for (const auto &s : f.sections_) {
            if (s.type != ELF_SHT_SYMTAB)
                continue;
            // The link field holds the index of the string table with the symbol names; 24 is the
            // size of an ELF64 symbol.
            if (s.link >= f.sections_.size() || s.entsize != 24) {
                *error = "malformed symbol table";
                return std::nullopt;
            }
            const elf_section &str = f.sections_[s.link];
            // The null symbol at index 0 is kept, so positions in symbols_ match ELF symbol
            // numbers.
            for (uint64_t p = s.offset; p + 24 <= s.offset + s.size; p += 24) {
                elf_symbol sym;
                sym.name = string_at(b, str, get32(b, p));
                sym.info = b[p + 4];
                sym.shndx = get16(b, p + 6);
                sym.value = get64(b, p + 8);
                sym.size = get64(b, p + 16);
                f.symbols_.push_back(sym);
            }
            // Only the first symbol table is read.
            break;
        }
    }
    return f;
}

const elf_section *elf_file::section(const std::string &name) const {
    // The first match wins. The pointer refers into sections_, so it must not outlive this object.
    for (const auto &s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::optional<uint64_t> elf_file::symbol_value(const std::string &name) const {
    // Undefined entries are skipped, so a mere reference doesn't hide a definition further on.
    for (const auto &s : symbols_)
        if (s.name == name && s.shndx != ELF_SHN_UNDEF)
            return s.value;
    return std::nullopt;
}

std::optional<std::vector<elf_rela>> elf_file::relocations(const elf_section &rela, std::string *error) const {
    // The section should come from this same object: its range was checked by parse against these
    // bytes and isn't checked again here.
    if (rela.type != ELF_SHT_RELA || rela.entsize != 24 || rela.size % 24 != 0) {
        *error = "malformed relocation section " + rela.name;
        return std::nullopt;
    }
    std::vector<elf_rela> out;
    for (uint64_t p = rela.offset; p < rela.offset + rela.size; p += 24) {
        elf_rela r;
        r.offset = get64(bytes_, p);
        // The high half is the symbol index and the low half the type: 0x0000000500000002 means
        // symbol 5, type 2.
        uint64_t info = get64(bytes_, p + 8);
        r.type = uint32_t(info);
        r.symbol = uint32_t(info >> 32);
        r.addend = int64_t(get64(bytes_, p + 16));
        out.push_back(r);
    }
    return out;
}

}  // namespace tovan
