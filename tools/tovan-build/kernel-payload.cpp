#include "kernel-payload.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "boot-header.h"

namespace tovan {

static std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::optional<kernel_constant_values> kernel_constants(const elf_file &elf, std::string *error) {
    if (elf.type() != ELF_ET_EXEC) {
        *error = "the kernel proper is not an ELF executable";
        return std::nullopt;
    }
    const char *names[] = { "_text", "_etext", "_sinittext", "_einittext", "__bss_start", "_end" };
    uint64_t v[6];
    for (int i = 0; i < 6; i++) {
        auto s = elf.symbol_value(names[i]);
        if (!s) {
            *error = std::string("the kernel proper has no symbol ") + names[i];
            return std::nullopt;
        }
        v[i] = *s;
    }
    if (v[0] != KERNEL_LINK_VIRTUAL_BASE) {
        *error = "_text is at " + hex(v[0]) + ", not at " + hex(KERNEL_LINK_VIRTUAL_BASE);
        return std::nullopt;
    }
    if (!(v[0] <= v[1] && v[1] <= v[5] && v[2] <= v[3] && v[0] <= v[2] && v[3] <= v[5] && v[4] <= v[5] && v[0] <= v[4])) {
        *error = "the kernel proper's layout symbols are out of order";
        return std::nullopt;
    }
    bool first = true;
    uint64_t load_end = 0;
    for (const auto &s : elf.segments()) {
        if (s.type == ELF_PT_DYNAMIC || s.type == ELF_PT_INTERP) {
            *error = "the kernel proper must be a static executable";
            return std::nullopt;
        }
        if (s.type != ELF_PT_LOAD)
            continue;
        if (s.align % 0x200000 != 0 || s.paddr % 0x200000 != 0) {
            *error = "loadable segment at " + hex(s.vaddr) + " is not 2 MiB-aligned";
            return std::nullopt;
        }
        if (s.vaddr - s.paddr != KERNEL_LINK_VIRTUAL_BASE - KERNEL_LINK_PHYSICAL_BASE) {
            *error = "loadable segment at " + hex(s.vaddr) + " has physical address " + hex(s.paddr) +
                     "; virtual minus physical must be " +
                     hex(KERNEL_LINK_VIRTUAL_BASE - KERNEL_LINK_PHYSICAL_BASE) +
                     " in every loadable segment: the unpacking side places segments by physical address "
                     "but finds relocation sites by virtual address, as offsets from the first segment";
            return std::nullopt;
        }
        if (first && s.paddr != KERNEL_LINK_PHYSICAL_BASE) {
            *error = "the first loadable segment is not at physical " + hex(KERNEL_LINK_PHYSICAL_BASE);
            return std::nullopt;
        }
        first = false;
        load_end = std::max(load_end, s.vaddr + s.memsz);
    }
    if (first) {
        *error = "the kernel proper has no loadable segment";
        return std::nullopt;
    }
    // The unpacking side moves every segment to its physical address in turn: of two segments
    // that share memory, the later would overwrite the earlier.
    const auto &segments = elf.segments();
    for (size_t i = 0; i < segments.size(); i++) {
        const elf_segment &a = segments[i];
        for (size_t j = i + 1; j < segments.size() && a.type == ELF_PT_LOAD; j++) {
            const elf_segment &b = segments[j];
            const bool shared = a.memsz && b.memsz &&
                                (a.paddr <= b.paddr ? b.paddr - a.paddr < a.memsz : a.paddr - b.paddr < b.memsz);
            if (b.type == ELF_PT_LOAD && shared) {
                *error = "loadable segments at " + hex(a.vaddr) + " and " + hex(b.vaddr) +
                         " overlap in physical memory (" + hex(a.paddr) + " + " + hex(a.memsz) + " and " +
                         hex(b.paddr) + " + " + hex(b.memsz) + "): the later one would be moved over the earlier";
                return std::nullopt;
            }
        }
    }
    // e_entry is a physical address (the unpacking side subtracts 16 MiB from it) inside code.
    uint64_t entry_phys = elf.entry();
    bool entry_ok = false;
    for (const auto &s : elf.segments())
        if (s.type == ELF_PT_LOAD && (s.flags & 1) && entry_phys >= s.paddr && entry_phys < s.paddr + s.filesz)
            entry_ok = true;
    if (!entry_ok) {
        *error = "the entry " + hex(entry_phys) + " is not a physical address inside an executable segment";
        return std::nullopt;
    }
    kernel_constant_values k;
    k.memory_size = std::max(v[5], load_end) - v[0];
    k.text_size = v[1] - v[0];
    k.init_text_offset = v[2] - v[0];
    k.init_text_size = v[3] - v[2];
    k.relocation_limit = v[4] - v[0];
    return k;
}

// [a, a + n) and [b, b + m) share a byte (empty ranges share none).
static bool overlap(uint64_t a, uint64_t n, uint64_t b, uint64_t m) {
    // Ranges that only touch do not overlap: for 0x0-0x1000 and 0x1000-0x2000 the second
    // comparison is 0x1000 < 0x1000, which is false.
    return n && m && a < b + m && b < a + n;
}

static std::string range(uint64_t start, uint64_t size) { return hex(start) + "-" + hex(start + size); }

// Simulates the moves on addresses alone, without copying anything. tail_size must be the length
// of the relocation tail that will follow the ELF file, otherwise the first test guards the wrong
// range.
bool check_in_place_layout(const elf_file &elf, uint64_t tail_size, std::string *error) {
    // The lists follow the ELF file directly, so the file's length is also their offset in the
    // decompressed data.
    const uint64_t lists = elf.bytes().size();
    std::vector<const elf_segment *> load;
    for (const auto &s : elf.segments())
        if (s.type == ELF_PT_LOAD)
            load.push_back(&s);
    for (size_t i = 0; i < load.size(); i++) {
        const elf_segment &s = *load[i];
        // Destination as an offset into the same buffer that holds the file: physical 0x1200000
        // gives 0x200000.
        const uint64_t dest = s.paddr - KERNEL_LINK_PHYSICAL_BASE;
        const std::string what = "loadable segment at " + hex(s.vaddr) + " (file bytes " + range(s.offset, s.filesz) +
                                 ", moved to " + range(dest, s.filesz) + " of the decompressed data)";
        // Tested before the shortcut for unmoved segments and against every segment, because the
        // lists are needed until the last move is done.
        if (overlap(dest, s.filesz, lists, tail_size)) {
            *error = what + " would overwrite the relocation lists at " + range(lists, tail_size) +
                     ", which are read after every segment has moved";
            return false;
        }
        if (dest == s.offset)
            continue;   // moved onto itself: nothing changes
        // Only later segments matter, since the file bytes of earlier ones have been read by then.
        // For example, a segment moved to 0x200000-0x500000 is refused when a later one still has
        // its file bytes at 0x401000.
        for (size_t j = i + 1; j < load.size(); j++) {
            const elf_segment &later = *load[j];
            if (overlap(dest, s.filesz, later.offset, later.filesz)) {
                *error = what + " would overwrite the file bytes " + range(later.offset, later.filesz) +
                         " of the later loadable segment at " + hex(later.vaddr) +
                         " before they are read: segments move in program-header order";
                return false;
            }
        }
    }
    return true;
}

static bool pc_relative(uint32_t type) {
    return type == R_X86_64_PC32 || type == R_X86_64_PLT32 || type == R_X86_64_PC64;
}

std::optional<relocation_list_set> relocation_lists(const elf_file &elf, const kernel_constant_values &k,
                                                    std::string *error) {
    relocation_list_set lists;
    const auto &sections = elf.sections();
    bool any = false;
    for (const auto &rs : sections) {
        if (rs.type == ELF_SHT_REL) {
            *error = "REL relocations are not supported (section " + rs.name + ")";
            return std::nullopt;
        }
        if (rs.type != ELF_SHT_RELA)
            continue;
        // For a RELA section, info is the index of the section it patches; it is checked here
        // because it indexes the section table next.
        if (rs.info >= sections.size()) {
            *error = "relocation section " + rs.name + " names no section";
            return std::nullopt;
        }
        const elf_section &target = sections[rs.info];
        if (!(target.flags & ELF_SHF_ALLOC))
            continue;  // debugging information and the like: not loaded
        if (rs.flags & ELF_SHF_ALLOC) {
            *error = "the kernel proper has run-time relocations (" + rs.name + ")";
            return std::nullopt;
        }
        // Set per section, not per entry: a kernel whose kept relocations all need no patching
        // yields empty lists, while one linked without them is an error.
        any = true;
        auto relas = elf.relocations(rs, error);
        if (!relas)
            return std::nullopt;
        for (const auto &r : *relas) {
            if (r.type == R_X86_64_NONE)
                continue;
            if (r.symbol >= elf.symbols().size()) {
                *error = "relocation in " + rs.name + " names symbol " + std::to_string(r.symbol) + ", which does not exist";
                return std::nullopt;
            }
            const elf_symbol &sym = elf.symbols()[r.symbol];
            bool absolute_symbol = sym.shndx == ELF_SHN_ABS;
            // Symbol 0 is ELF's null entry and is always marked undefined. A relocation may use it
            // to mean "addend only", so it is not treated as a missing symbol.
            bool undefined = sym.shndx == ELF_SHN_UNDEF && r.symbol != 0;
            std::string where = "relocation at " + hex(r.offset) + " (" + rs.name + ", symbol " +
                                (sym.name.empty() ? std::string("-") : sym.name) + ")";
            if (undefined) {
                *error = where + ": undefined symbol";
                return std::nullopt;
            }
            bool is64 = r.type == R_X86_64_64;
            bool is32 = r.type == R_X86_64_32 || r.type == R_X86_64_32S;
            // A place and its target that both move by the same distance keep their difference, so
            // the stored value stays right. An absolute symbol stays put while the place moves,
            // which would change the difference.
            if (pc_relative(r.type)) {
                if (absolute_symbol) {
                    *error = where + ": PC-relative reference to an absolute symbol";
                    return std::nullopt;
                }
                continue;
            }
            if (!is64 && !is32) {
                *error = where + ": relocation type " + std::to_string(r.type) + " is not supported";
                return std::nullopt;
            }
            if (absolute_symbol || r.symbol == 0)
                continue;  // the value does not move with the kernel
            uint64_t width = is64 ? 8 : 4;
            // The order of the tests prevents wrapping: the first makes the subtraction valid, and
            // the second keeps the sum with width small. With a limit of 0x1000, an 8-byte field
            // at offset 0xff8 just fits (0xff8 + 8 = 0x1000) and one at 0xff9 is refused.
            if (r.offset < KERNEL_LINK_VIRTUAL_BASE || r.offset - KERNEL_LINK_VIRTUAL_BASE > k.relocation_limit ||
                r.offset - KERNEL_LINK_VIRTUAL_BASE + width > k.relocation_limit) {
                *error = where + ": the place lies outside the kernel's initialised bytes";
                return std::nullopt;
            }
            // Below __bss_start is not enough: the place must hold bytes of the file that a loadable
            // segment carries (not a gap between segments, nor their zero-filled tails).
            bool loaded = false;
            // The distance into the segment is compared with filesz before it is subtracted from
            // it, so the remaining length cannot wrap. The whole field has to fit in one segment.
            for (const auto &s : elf.segments())
                if (s.type == ELF_PT_LOAD && r.offset >= s.vaddr && r.offset - s.vaddr <= s.filesz &&
                    width <= s.filesz - (r.offset - s.vaddr))
                    loaded = true;
            if (!loaded) {
                *error = where + ": the place lies outside the loadable segments' file bytes";
                return std::nullopt;
            }
            (is64 ? lists.list64 : lists.list32).push_back(uint32_t(r.offset));
        }
    }
    if (!any) {
        *error = "the kernel proper carries no relocations: link it with --emit-relocs";
        return std::nullopt;
    }
    // std::unique removes only equal neighbours, so the sort must come first. Afterwards each list
    // is ascending and names a place once.
    for (auto *l : { &lists.list64, &lists.list32 }) {
        std::sort(l->begin(), l->end());
        l->erase(std::unique(l->begin(), l->end()), l->end());
    }
    return lists;
}

// The buffer starts zeroed and the two separators are simply skipped over. Two 64-bit entries and
// one 32-bit entry make (2 + 1 + 2) * 4 = 20 bytes: zero at 0, entries at 4 and 8, zero at 12, and
// the last entry at 16. Empty lists still give 8 bytes of zeros.
std::vector<uint8_t> relocation_tail(const relocation_list_set &lists) {
    std::vector<uint8_t> out((lists.list64.size() + lists.list32.size() + 2) * 4, 0);
    size_t p = 4;
    for (uint32_t e : lists.list64) {
        put32(out, p, e);
        p += 4;
    }
    p += 4;
    for (uint32_t e : lists.list32) {
        put32(out, p, e);
        p += 4;
    }
    return out;
}

// zstd returns errors in the same size_t as its results, so each returned value must pass through
// here before it is used as a count.
static bool zcheck(size_t r, const char *what, std::string *error) {
    if (ZSTD_isError(r)) {
        *error = std::string(what) + ": " + ZSTD_getErrorName(r);
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t> &data, int level, std::string *error) {
    // The size has to fit the u32 trailer; a larger one would be cut off by the cast when the
    // trailer is written.
    if (data.size() > UINT32_MAX) {
        *error = "the decompressed data is larger than 4 GiB";
        return std::nullopt;
    }
    ZSTD_CCtx *c = ZSTD_createCCtx();
    if (!c) {
        *error = "out of memory";
        return std::nullopt;
    }
    // ZSTD_compressBound covers the worst case for data that does not compress; the extra bytes
    // are for the trailer.
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + PAYLOAD_TRAILER_SIZE);
    bool ok = zcheck(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "compression level", error) &&
              zcheck(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, PAYLOAD_WINDOW_LOG), "window", error) &&
              zcheck(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum", error) &&
              zcheck(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0), "content size", error);
    size_t produced = 0;
    if (ok) {
        // Fed as a stream of unknown length, so the library keeps the window as set instead of
        // shrinking it to the input.
        ZSTD_inBuffer in = { data.data(), data.size(), 0 };
        // The capacity leaves out the trailer's bytes, so the frame can never use up the room
        // reserved for them.
        ZSTD_outBuffer o = { out.data(), out.size() - PAYLOAD_TRAILER_SIZE, 0 };
        // The first call must not be ZSTD_e_end: that would tell the library that this input is
        // everything, and so its length.
        ok = zcheck(ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue), "compression", error);
        while (ok) {
            // Returns how many bytes are still to be flushed, with 0 meaning that the frame is
            // complete. That is tested before the full-buffer check, so a frame that exactly fills
            // the buffer is accepted.
            size_t left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
            ok = zcheck(left, "compression", error);
            if (left == 0)
                break;
            if (o.pos == o.size) {
                *error = "compression: output buffer full";
                ok = false;
            }
        }
        produced = o.pos;
    }
    // Reached on success and on compression failure alike, so the context is released before
    // either return.
    ZSTD_freeCCtx(c);
    if (!ok)
        return std::nullopt;
    out.resize(produced + PAYLOAD_TRAILER_SIZE);
    put32(out, produced, uint32_t(data.size()));
    std::vector<uint8_t> back;
    if (!verify_payload(out, &back, error))
        return std::nullopt;
    // verify_payload compares lengths and header bytes only; this is the comparison with the
    // actual input.
    if (back != data) {
        *error = "the compressed payload does not decompress to its input";
        return std::nullopt;
    }
    return out;
}

bool verify_payload(const std::vector<uint8_t> &payload, std::vector<uint8_t> *out, std::string *error) {
    // Guarantees that the header bytes read at offsets 0 to 5 exist and that the subtraction
    // giving the frame length cannot wrap.
    if (payload.size() < 6 + PAYLOAD_TRAILER_SIZE) {
        *error = "the payload is too short";
        return false;
    }
    if (get32(payload, 0) != 0xfd2fb528) {
        *error = "the payload does not start with a zstd frame";
        return false;
    }
    // Frame header descriptor: no content size, not single-segment, checksum, no dictionary.
    if (payload[4] != 0x04) {
        *error = "the zstd frame header descriptor is " + hex(payload[4]) + ", not 0x4 (checksum, no content size)";
        return false;
    }
    // In 0x88 the upper five bits are 17 and the lower three are 0, which zstd reads as a window
    // of 2^(10 + 17) bytes, or 128 MiB.
    if (payload[5] != PAYLOAD_WINDOW_DESCRIPTOR) {
        *error = "the zstd window descriptor is " + hex(payload[5]) + ", not 0x88 (128 MiB)";
        return false;
    }
    size_t frame = payload.size() - PAYLOAD_TRAILER_SIZE;
    // Given the trailer as well, this finds where the first frame ends by itself. In a payload of
    // 1004 bytes the frame must be exactly 1000 long, so a second frame or stray bytes before the
    // trailer are refused.
    size_t found = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    if (ZSTD_isError(found) || found != frame) {
        *error = "the zstd frame is not followed by exactly the 4-byte size trailer";
        return false;
    }
    uint32_t trailer = get32(payload, frame);
    ZSTD_DCtx *d = ZSTD_createDCtx();
    if (!d) {
        *error = "out of memory";
        return false;
    }
    // One byte more than announced, so an oversized content shows.
    std::vector<uint8_t> buf(size_t(trailer) + 1);
    // Only the frame's bytes are passed, because the library would try to read the trailer as the
    // start of another frame. Content one byte too long gives n = trailer + 1 and fails the
    // comparison below; anything longer fails inside the library.
    size_t n = ZSTD_decompressDCtx(d, buf.data(), buf.size(), payload.data(), frame);
    ZSTD_freeDCtx(d);
    if (ZSTD_isError(n)) {
        *error = std::string("the zstd frame does not decompress: ") + ZSTD_getErrorName(n);
        return false;
    }
    if (n != trailer) {
        *error = "the frame decompresses to " + std::to_string(n) + " bytes, the trailer says " + std::to_string(trailer);
        return false;
    }
    // Written only after every check has passed, so a failed call leaves *out as it was. The
    // resize drops the spare byte.
    if (out) {
        buf.resize(n);
        *out = std::move(buf);
    }
    return true;
}

// Only builds text: the payload is pulled in by .incbin when the source is assembled, so
// payload_path must be readable from there. The lengths are taken as given and not compared with
// the file.
std::string payload_assembly(const std::string &payload_path, uint32_t input_length, uint32_t output_length,
                             const kernel_constant_values &k) {
    std::string s;
    s += "/* Generated by tovan-build: the compressed kernel proper and its constants. */\n";
    s += "\t.section .rodata.compressed,\"a\",@progbits\n";
    s += "\t.globl compressed_kernel_payload\n\t.hidden compressed_kernel_payload\n";
    s += "compressed_kernel_payload:\n\t.incbin \"" + payload_path + "\"\n";
    s += "compressed_kernel_payload_end:\n";
    s += "\t.section .rodata.image_constants,\"a\",@progbits\n\t.balign 8\n";
    // Each constant becomes a global symbol with hidden visibility: other objects of the same link
    // can refer to it, but it is not exported from the result.
    auto emit = [&](const char *name, const char *dir, uint64_t v) {
        s += std::string("\t.globl ") + name + "\n\t.hidden " + name + "\n" + name + ":\n\t" + dir + " " + hex(v) + "\n";
    };
    // The five 8-byte values come before the two 4-byte ones, so after .balign 8 each is naturally
    // aligned without padding: the quads lie at offsets 0 to 39, the longs at 40 and 44.
    emit("kernel_memory_size", ".quad", k.memory_size);
    emit("kernel_text_size", ".quad", k.text_size);
    emit("kernel_init_text_offset", ".quad", k.init_text_offset);
    emit("kernel_init_text_size", ".quad", k.init_text_size);
    emit("kernel_relocation_limit", ".quad", k.relocation_limit);
    emit("payload_input_length", ".long", input_length);
    emit("payload_output_length", ".long", output_length);
    // An empty section of this name tells the GNU linker that the object needs no executable
    // stack.
    s += "\t.section .note.GNU-stack,\"\",@progbits\n";
    return s;
}

}  // namespace tovan
