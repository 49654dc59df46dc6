// The build tool's ELF64 reader, kernel checks and relocation lists on fuzzer bytes, as the
// kernel proper's file would reach them. Bytes are refused with an error or give a file whose
// tables lie inside it; accepted kernel constants keep the layout the checks promise; every
// relocation site in the lists lies inside the kernel's initialised bytes and inside the file
// bytes of one loadable segment; the relocation tail is the lists as the unpacking side reads them;
// an accepted layout moves in place.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot-header.h"
#include "elf64.h"
#include "kernel-payload.h"
#include "fuzz-support.h"

using namespace tovan;

namespace {

bool inside(uint64_t size, uint64_t off, uint64_t len) {
    return off <= size && len <= size - off;
}

void check_file(const elf_file &elf, const std::vector<uint8_t> &input) {
    CHECK(elf.bytes() == input);
    uint64_t n = input.size();
    for (const elf_segment &s : elf.segments())
        CHECK(inside(n, s.offset, s.filesz));
    for (const elf_section &s : elf.sections()) {
        if (s.type != ELF_SHT_NOBITS)
            CHECK(inside(n, s.offset, s.size));
        CHECK(s.name.find('\0') == std::string::npos);
    }
    for (const elf_symbol &s : elf.symbols())
        CHECK(s.name.find('\0') == std::string::npos);

    for (const elf_section &s : elf.sections()) {
        std::string err;
        auto relas = elf.relocations(s, &err);
        if (!relas) {
            CHECK(!err.empty());
            continue;
        }
        CHECK(s.type == ELF_SHT_RELA && s.entsize == 24 && relas->size() == s.size / 24);
    }
}

void check_constants(const elf_file &elf, const kernel_constant_values &k) {
    CHECK(elf.type() == ELF_ET_EXEC);
    CHECK(*elf.symbol_value("_text") == KERNEL_LINK_VIRTUAL_BASE);
    CHECK(k.text_size <= k.memory_size);
    CHECK(k.init_text_offset <= k.memory_size && k.init_text_size <= k.memory_size - k.init_text_offset);
    CHECK(k.relocation_limit <= k.memory_size);

    bool first = true, entry_ok = false;
    for (const elf_segment &s : elf.segments()) {
        CHECK(s.type != ELF_PT_DYNAMIC && s.type != ELF_PT_INTERP);
        if (s.type != ELF_PT_LOAD)
            continue;
        CHECK(s.align % 0x200000 == 0 && s.paddr % 0x200000 == 0);
        CHECK(s.vaddr - s.paddr == KERNEL_LINK_VIRTUAL_BASE - KERNEL_LINK_PHYSICAL_BASE);
        if (first)
            CHECK(s.paddr == KERNEL_LINK_PHYSICAL_BASE);
        first = false;
        if ((s.flags & 1) && elf.entry() >= s.paddr && elf.entry() - s.paddr < s.filesz)
            entry_ok = true;
    }
    CHECK(!first && entry_ok);
}

// A site of `width` bytes at virtual address a: in the kernel's initialised bytes and in the
// file bytes of one loadable segment.
bool site_loaded(const elf_file &elf, const kernel_constant_values &k, uint64_t a, uint64_t width) {
    if (a < KERNEL_LINK_VIRTUAL_BASE || !inside(k.relocation_limit, a - KERNEL_LINK_VIRTUAL_BASE, width))
        return false;
    for (const elf_segment &s : elf.segments())
        if (s.type == ELF_PT_LOAD && a >= s.vaddr && inside(s.filesz, a - s.vaddr, width))
            return true;
    return false;
}

void check_lists(const elf_file &elf, const kernel_constant_values &k, const relocation_list_set &l) {
    for (auto [list, width] : { std::pair{ &l.list64, 8u }, std::pair{ &l.list32, 4u } }) {
        CHECK(std::is_sorted(list->begin(), list->end()));
        CHECK(std::adjacent_find(list->begin(), list->end()) == list->end());
        for (uint32_t e : *list) {
            // The lists keep the low half; every site lies in the top 2 GiB, so the high half is all ones.
            uint64_t a = UINT64_C(0xffffffff00000000) | e;
            if (!site_loaded(elf, k, a, width)) {
                fprintf(stderr, "site 0x%llx (%u bytes) outside the loaded bytes\n", (unsigned long long)a, width);
                abort();
            }
        }
    }

    std::vector<uint8_t> tail = relocation_tail(l);
    CHECK(tail.size() == (l.list64.size() + l.list32.size() + 2) * 4);
    CHECK(get32(tail, 0) == 0);
    for (size_t i = 0; i < l.list64.size(); i++)
        CHECK(get32(tail, 4 + 4 * i) == l.list64[i]);
    size_t sep = 4 + 4 * l.list64.size();
    CHECK(get32(tail, sep) == 0);
    for (size_t i = 0; i < l.list32.size(); i++)
        CHECK(get32(tail, sep + 4 + 4 * i) == l.list32[i]);
}

// A layout the payload step accepts moves in place as the unpacking side moves it: each segment,
// when its turn comes, still finds its own file bytes, and the relocation lists are where they
// were written once every segment has moved. (Simulated for layouts that fit 1 MiB.)
void check_in_place(const elf_file &elf, const relocation_list_set &l) {
    const std::vector<uint8_t> tail = relocation_tail(l);
    std::string err;
    if (!check_in_place_layout(elf, tail.size(), &err)) {
        CHECK(!err.empty());
        return;
    }
    std::vector<uint8_t> data = elf.bytes();
    data.insert(data.end(), tail.begin(), tail.end());
    uint64_t end = data.size();
    for (const auto &s : elf.segments()) {
        if (s.type != ELF_PT_LOAD)
            continue;
        if (s.paddr < KERNEL_LINK_PHYSICAL_BASE || s.paddr - KERNEL_LINK_PHYSICAL_BASE > (1 << 20) || s.filesz > (1 << 20))
            return;
        end = std::max(end, s.paddr - KERNEL_LINK_PHYSICAL_BASE + s.filesz);
    }
    if (end > (1 << 20))
        return;
    std::vector<uint8_t> buffer(data);
    buffer.resize(end);
    for (const auto &s : elf.segments()) {
        if (s.type != ELF_PT_LOAD)
            continue;
        CHECK(std::equal(buffer.begin() + long(s.offset), buffer.begin() + long(s.offset + s.filesz),
                         data.begin() + long(s.offset)));
        memmove(buffer.data() + (s.paddr - KERNEL_LINK_PHYSICAL_BASE), buffer.data() + s.offset, s.filesz);
    }
    CHECK(std::equal(tail.begin(), tail.end(), buffer.begin() + long(elf.bytes().size())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> input(data, data + size);
    std::string err;
    auto elf = elf_file::parse(input, &err);
    if (!elf) {
        CHECK(!err.empty());
        return 0;
    }
    check_file(*elf, input);

    err.clear();
    auto k = kernel_constants(*elf, &err);
    if (!k) {
        CHECK(!err.empty());
        return 0;
    }
    check_constants(*elf, *k);

    err.clear();
    auto lists = relocation_lists(*elf, *k, &err);
    if (!lists) {
        CHECK(!err.empty());
        return 0;
    }
    check_lists(*elf, *k, *lists);
    check_in_place(*elf, *lists);
    return 0;
}
