// The payload step of tovan's build: relocation lists from a kernel proper linked with
// --emit-relocs, the kernel's constants, and the zstd frame with its trailer. The kernels here are
// small ELF files assembled and linked in the test with the project's toolchain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "boot-header.h"
#include "elf64.h"
#include "kernel-payload.h"

using namespace tovan;

namespace {

// Links the test kernel at 0xffffffff81000000 with load addresses 0xffffffff80000000 lower, so the
// text lies at 16 MiB physical and the data, after the 2 MiB alignment, at 18 MiB. The boundary
// symbols are the ones the tests compare with kernel_constants. ABS_VALUE is assigned outside
// SECTIONS and is therefore absolute: it must keep its value when the kernel moves.
const char *kScript = R"(
ENTRY(entry_physical)
PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
SECTIONS {
  . = 0xffffffff81000000;
  _text = .;
  .text : AT(ADDR(.text) - 0xffffffff80000000) { *(.text) } :text
  _etext = .;
  .init.text : AT(ADDR(.init.text) - 0xffffffff80000000) { _sinittext = .; *(.init.text) _einittext = .; } :text
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data) } :data
  .bss : AT(ADDR(.bss) - 0xffffffff80000000) { __bss_start = .; *(.bss) . += 16; } :data
  _end = .;
  entry_physical = entry - 0xffffffff80000000;
  /DISCARD/ : { *(.note.*) }
}
ABS_VALUE = 0x1234;
)";

// One sample of each kind of reference. The call and the leaq are PC-relative, the two movq
// immediates and field32 hold 32-bit sign-extended addresses, and the table holds 64-bit ones,
// with an addend in its second entry and an absolute value in its third. The tests compute places
// from the instruction lengths (call 5 bytes, leaq 7, each movq 7 with its immediate at byte 3),
// so a change to the code at entry changes those sums too.
const char *kHead = R"(
    .section .init.text,"ax"
    .globl entry
entry:
    call func
    leaq data_word(%rip), %rax
    movq $func, %rax
    movq $data_word, %rcx
    ret
    .text
    .globl func
func:
    ret
    .data
    .balign 8
    .globl table
table:
    .quad func
    .quad data_word + 8
    .quad ABS_VALUE
    .globl field32
field32:
    .reloc ., R_X86_64_32S, func
    .long 0
    .globl data_word
data_word:
    .quad 0
    .bss
    .quad 0
)";

// Either elf is set, or it is empty and error says which step failed.
struct Linked {
    std::optional<elf_file> elf;
    std::string error;
};

class KernelLink : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a string
        // literal.
        char tmpl[] = "/tmp/tovan-relocs.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // GoogleTest calls this even after a fatal failure in SetUp; dir is then still empty and rm
    // gets an empty name.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Assembles `source` (plus extra), links with the script; returns the ELF or the failure.
    Linked link(const std::string &source, const std::string &flags = "--emit-relocs -z max-page-size=0x200000",
                const std::string &script = kScript) {
        // Every call reuses the same file names, so k.elf on disk is the result of the latest link
        // only.
        write(dir + "/k.S", source);
        write(dir + "/k.ld", script);
        // The redirection belongs to the linker alone: assembler errors still show in the test's
        // output, while linker messages go to ld.err, which is deleted with the directory.
        std::string cmd = std::string(TOVAN_TEST_CLANG) + " --target=x86_64-unknown-none-elf -c " + dir + "/k.S -o " +
                          dir + "/k.o && " + TOVAN_TEST_LD_LLD + " -static " + flags + " -T " + dir + "/k.ld -o " +
                          dir + "/k.elf " + dir + "/k.o 2>" + dir + "/ld.err";
        Linked l;
        if (std::system(cmd.c_str()) != 0) {
            l.error = "link failed";
            return l;
        }
        l.elf = elf_file::load(dir + "/k.elf", &l.error);
        return l;
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the tools run.
    static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

    std::string dir;
};

// A missing symbol is reported by name and counts as 0, so the caller goes on and its later
// comparisons may fail as well.
uint64_t sym(const elf_file &e, const char *name) {
    auto v = e.symbol_value(name);
    EXPECT_TRUE(v) << name;
    return v.value_or(0);
}

// The relocation as the unpacking side does it: lay out the loadable segments at p_paddr - 16 MiB,
// then walk the lists backwards from the end of the decompressed data, adding the delta.
std::vector<uint8_t> place_and_relocate(const elf_file &e, const std::vector<uint8_t> &tail, uint64_t delta) {
    // 6 MiB of zeros hold the text at offset 0 and the data at 2 MiB. Only file bytes are copied
    // in, so zero-initialised data needs no step of its own.
    std::vector<uint8_t> image(0x600000, 0);
    for (const auto &s : e.segments())
        if (s.type == ELF_PT_LOAD)
            std::copy(e.bytes().begin() + long(s.offset), e.bytes().begin() + long(s.offset + s.filesz),
                      image.begin() + long(s.paddr - KERNEL_LINK_PHYSICAL_BASE));
    // The tail is a zero word, the 64-bit list, a zero word and the 32-bit list. Read from the
    // end, the 32-bit list comes first and each zero word ends a list.
    int64_t p = int64_t(tail.size()) - 4;
    for (int list = 0; list < 2; list++) {
        for (;; p -= 4) {
            uint32_t entry = get32(tail, uint64_t(p));
            if (!entry)
                break;
            // An entry is the low half of a link address in the top 2 GiB, so it has to be
            // sign-extended before the bias is added. For the data start, 0x81200000 becomes
            // 0xffffffff81200000 and the site is offset 0x200000.
            uint64_t site = uint64_t(int64_t(int32_t(entry)) + int64_t(KERNEL_RELOCATION_BIAS));
            if (list == 0)
                put32(image, site, get32(image, site) + uint32_t(delta));
            else
                put64(image, site, get64(image, site) + delta);
        }
        // The break leaves p on the zero word; this steps over it to the last entry of the next
        // list.
        p -= 4;
    }
    // With two 64-bit and three 32-bit entries the tail has 28 bytes: p starts at 24, meets the
    // zero words at 12 and 0, and ends at -4. Any other end means a stray or lost word.
    EXPECT_EQ(p, -4) << "the lists do not fill the tail exactly";
    return image;
}

TEST_F(KernelLink, AbsoluteReferencesAreListedAndPatchToTheNewBase) {
    Linked l = link(kHead);
    ASSERT_TRUE(l.elf) << l.error;
    const elf_file &e = *l.elf;
    std::string err;
    auto k = kernel_constants(e, &err);
    ASSERT_TRUE(k) << err;
    EXPECT_EQ(k->text_size, sym(e, "_etext") - KERNEL_LINK_VIRTUAL_BASE);
    EXPECT_EQ(k->init_text_offset, sym(e, "_sinittext") - KERNEL_LINK_VIRTUAL_BASE);
    EXPECT_EQ(k->init_text_size, sym(e, "_einittext") - sym(e, "_sinittext"));
    // The limit stops where the file contents end, whereas the memory size below also takes in the
    // 24 bytes of .bss.
    EXPECT_EQ(k->relocation_limit, sym(e, "__bss_start") - KERNEL_LINK_VIRTUAL_BASE);
    EXPECT_EQ(k->memory_size, sym(e, "_end") - KERNEL_LINK_VIRTUAL_BASE);

    auto lists = relocation_lists(e, *k, &err);
    ASSERT_TRUE(lists) << err;
    uint64_t table = sym(e, "table"), entry = sym(e, "entry");
    // Two 64-bit places (the ABS_VALUE reference does not move); the PC-relative call and lea
    // need nothing.
    EXPECT_EQ(lists->list64, (std::vector<uint32_t>{ uint32_t(table), uint32_t(table + 8) }));
    // Two instruction immediates (movq $sym: opcode bytes 48 c7 c0/c1 before them) and the data field.
    std::vector<uint32_t> want32 = { uint32_t(entry + 5 + 7 + 3), uint32_t(entry + 5 + 7 + 7 + 3),
                                     uint32_t(sym(e, "field32")) };
    // The comparison includes the order, here ascending by address: .init.text is linked below
    // .data.
    EXPECT_EQ(lists->list32, want32);

    std::vector<uint8_t> tail = relocation_tail(*lists);
    ASSERT_EQ(tail.size(), 4u * (2 + 2 + 3));
    EXPECT_EQ(get32(tail, 0), 0u);
    EXPECT_EQ(get32(tail, 12), 0u);

    // Both deltas are multiples of 2 MiB. Even the larger one moves func only to
    // 0xffffffffbbe00000, so the patched 32-bit fields still sign-extend to the right address.
    for (uint64_t delta : { uint64_t(0x2400000), uint64_t(0x3ae00000) }) {
        auto image = place_and_relocate(e, tail, delta);
        auto at = [&](uint64_t vaddr) { return vaddr - KERNEL_LINK_VIRTUAL_BASE; };
        EXPECT_EQ(get64(image, at(table)), sym(e, "func") + delta);
        EXPECT_EQ(get64(image, at(table) + 8), sym(e, "data_word") + 8 + delta);
        EXPECT_EQ(get64(image, at(table) + 16), 0x1234u);
        EXPECT_EQ(get32(image, at(sym(e, "field32"))), uint32_t(sym(e, "func") + delta));
        EXPECT_EQ(get32(image, at(entry + 5 + 7 + 3)), uint32_t(sym(e, "func") + delta));
        EXPECT_EQ(get32(image, at(entry + 5 + 7 + 7 + 3)), uint32_t(sym(e, "data_word") + delta));
    }
}

// These sources assemble and link, and kernel_constants accepts the result, so the refusal has to
// come from relocation_lists. In the last case the target stays put while the instruction moves,
// so the linked distance would be wrong after any move.
TEST_F(KernelLink, UnsupportedReferencesAreRefused) {
    struct Case {
        const char *what, *source, *message;
    } cases[] = {
        { "GOT-relative load", "movq data_word@GOTPCREL(%rip), %rax\n", "relocation type 42 is not supported" },
        { "symbol size", ".data\n.quad data_word@SIZE\n", "relocation type 33 is not supported" },
        { "PC-relative reference to an absolute symbol", "leaq ABS_VALUE(%rip), %rax\n",
          "PC-relative reference to an absolute symbol" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // kHead ends in .bss, so the section is switched back before the case's source; the second
        // case then switches to .data itself.
        Linked l = link(std::string(kHead) + "\n.section .init.text,\"ax\"\n" + c.source);
        ASSERT_TRUE(l.elf) << l.error;
        std::string err;
        auto k = kernel_constants(*l.elf, &err);
        ASSERT_TRUE(k) << err;
        EXPECT_FALSE(relocation_lists(*l.elf, *k, &err));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(KernelLink, KernelsThatCannotBeCarriedAreRefused) {
    std::string err;
    Linked no_relocs = link(kHead, "-z max-page-size=0x200000");
    ASSERT_TRUE(no_relocs.elf) << no_relocs.error;
    auto k = kernel_constants(*no_relocs.elf, &err);
    ASSERT_TRUE(k) << err;
    // A link without the option still has its symbols, so the constants can be read. It must not
    // pass for a kernel with nothing to relocate, whose absolute addresses would then stay
    // unpatched.
    EXPECT_FALSE(relocation_lists(*no_relocs.elf, *k, &err));
    EXPECT_NE(err.find("--emit-relocs"), std::string::npos) << err;

    // The script and its addresses are unchanged; the smaller page size alone makes
    // kernel_constants refuse, before any relocation is looked at.
    Linked small_pages = link(kHead, "--emit-relocs -z max-page-size=0x1000");
    ASSERT_TRUE(small_pages.elf) << small_pages.error;
    EXPECT_FALSE(kernel_constants(*small_pages.elf, &err));
    EXPECT_NE(err.find("not 2 MiB-aligned"), std::string::npos) << err;
}

// Two layouts the unpacking side cannot move in place, since it moves the segments in table order
// inside the buffer that holds the decompressed data and reads the relocation lists afterwards:
// kScript with the data segment 2 MiB further on in memory (at 22 MiB) than in the file (at 4 MiB),
// and with `third`, a third segment after it (at 24 MiB) whose file bytes lie where the data goes.
std::string moved_data_script(bool third) {
    std::string s = kScript;
    // Text that kScript no longer contains is named in a failure before string::replace throws on
    // the bad position.
    auto replace = [&s](const std::string &from, const std::string &to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
    };
    replace(". = ALIGN(0x200000);", ". = 0xffffffff81600000;");
    if (third) {
        replace("data PT_LOAD FLAGS(6); }", "data PT_LOAD FLAGS(6); more PT_LOAD FLAGS(6); }");
        // _end stays after .data2, so the kernel's memory size includes the third segment.
        replace("  _end = .;", "  . = 0xffffffff81800000;\n"
                               "  .data2 : AT(ADDR(.data2) - 0xffffffff80000000) { *(.data2) } :more\n"
                               "  _end = .;");
    }
    return s;
}

// tovan-build's payload step on these kernels (the linked file doubling as its stripped copy):
// refused with the reason, and the ordinary layout still builds.
TEST_F(KernelLink, PayloadStepRefusesLayoutsThatCannotBeMovedInPlace) {
    // In the second case .data is 0x1fff24 bytes, filling the file from 4 MiB to just under 6 MiB.
    // The relocation lists follow shortly after 6 MiB, which is where the segment is moved to;
    // without the fill they would lie well below it. In the third case .data2 has its file bytes
    // at 6 MiB, and the data segment, moved first, lands on them.
    struct Case {
        const char *what;
        std::string script;
        const char *extra, *message;   // message: null when it builds
    } cases[] = {
        {"an ordinary layout", kScript, "", nullptr},
        {"a segment moved over the relocation lists", moved_data_script(false), ".data\n.fill 0x1fff00, 1, 0x5a\n",
         "would overwrite the relocation lists"},
        {"a segment moved over a later segment's file bytes", moved_data_script(true),
         ".section .data2,\"aw\"\n.fill 0x100, 1, 0x5a\n", "would overwrite the file bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Linked l = link(std::string(kHead) + c.extra, "--emit-relocs -z max-page-size=0x200000", c.script);
        ASSERT_TRUE(l.elf) << l.error;
        const std::string k = dir + "/k.elf";
        const std::string cmd = std::string(TOVAN_TEST_BUILD_TOOL) + " payload " + k + " " + k + " " + dir +
                                "/payload.bin " + dir + "/payload.S >/dev/null 2>" + dir + "/build.err";
        const int status = std::system(cmd.c_str());
        std::ifstream in(dir + "/build.err");
        const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The null message must not reach the find below.
        if (!c.message) {
            EXPECT_EQ(status, 0) << err;
            continue;
        }
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
}

// The data segment moved down by 2 MiB in both addresses, onto the text segment's physical
// memory: the unpacking side would move it over the text. tovan-build refuses the kernel; 2 MiB
// further on (where the linker put it) it builds.
TEST_F(KernelLink, PayloadStepRefusesSegmentsThatOverlap) {
    Linked l = link(kHead);
    ASSERT_TRUE(l.elf) << l.error;
    const std::vector<uint8_t> linked = l.elf->bytes();
    const uint64_t phoff = get64(linked, 0x20);
    const uint32_t phnum = uint32_t(linked[0x38] | linked[0x39] << 8);
    uint64_t data_entry = 0;
    for (uint32_t i = 0, loads = 0; i < phnum; i++)
        if (get32(linked, phoff + i * 56) == ELF_PT_LOAD && ++loads == 2)
            data_entry = phoff + i * 56;
    ASSERT_NE(data_entry, 0u);
    ASSERT_EQ(get64(linked, data_entry + 0x18), KERNEL_LINK_PHYSICAL_BASE + 0x200000);

    for (const uint64_t down : {UINT64_C(0), UINT64_C(0x200000)}) {
        SCOPED_TRACE(down);
        std::vector<uint8_t> b = linked;
        hostio::put64(b, data_entry + 0x10, get64(b, data_entry + 0x10) - down);
        hostio::put64(b, data_entry + 0x18, get64(b, data_entry + 0x18) - down);
        const std::string k = dir + "/moved.elf";
        std::ofstream(k, std::ios::binary).write((const char *)b.data(), std::streamsize(b.size()));
        const std::string cmd = std::string(TOVAN_TEST_BUILD_TOOL) + " payload " + k + " " + k + " " + dir +
                                "/payload.bin " + dir + "/payload.S >/dev/null 2>" + dir + "/build.err";
        const int status = std::system(cmd.c_str());
        std::ifstream in(dir + "/build.err");
        const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!down) {
            EXPECT_EQ(status, 0) << err;
            continue;
        }
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find("loadable segments at 0xffffffff81000000 and 0xffffffff81000000 overlap in physical "
                           "memory"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("the later one would be moved over the earlier"), std::string::npos) << err;
    }
}

// Each case damages one header field of a valid file, and the whole message is compared, so a
// fault caught by a different check does not pass.
TEST_F(KernelLink, ProgramHeaderFaultsAreNamed) {
    Linked l = link(kHead);
    ASSERT_TRUE(l.elf) << l.error;
    struct Case {
        uint64_t at, value;
        int width;
        const char *message;
    } cases[] = {
        {0x36, 0x20, 2, "program-header entry size is 32, not 56"},   // e_phentsize
        {0x36, 64, 2, "program-header entry size is 64, not 56"},
        {0x20, 0x7fffffff00, 8, "program-header table outside the file"},   // e_phoff
    };
    for (const Case &c : cases) {
        // A fresh copy for each case keeps the faults from adding up.
        std::vector<uint8_t> b = l.elf->bytes();
        for (int i = 0; i < c.width; i++)
            b[c.at + i] = uint8_t(c.value >> (8 * i));
        std::string err;
        EXPECT_FALSE(elf_file::parse(b, &err));
        EXPECT_EQ(err, c.message);
    }
}

TEST(Payload, OneFrameWithChecksumWindowAndTrailer) {
    // 300000 bytes exceed zstd's 128 KiB block limit, so the frame has several blocks. The
    // contents are computed, so every run gets the same bytes.
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t((i * 2654435761u) >> 13);
    std::string err;
    auto p = compress_payload(data, 3, &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(get32(*p, 0), 0xfd2fb528u);
    EXPECT_EQ((*p)[4], 0x04) << "checksum flag only: no content size, not single-segment";
    EXPECT_EQ((*p)[5], PAYLOAD_WINDOW_DESCRIPTOR);
    // The last four bytes hold the decompressed size, which the frame header does not give.
    EXPECT_EQ(get32(*p, p->size() - 4), data.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(verify_payload(*p, &back, &err)) << err;
    EXPECT_EQ(back, data);

    // Each change is made to an otherwise valid payload. The trailer is off by just one in either
    // direction, so only an exact size match will do, and the inserted byte leaves frame and
    // trailer intact, so the frame must also end right where the trailer starts.
    struct Damage {
        const char *what;
        void (*apply)(std::vector<uint8_t> &);
    } damages[] = {
        { "content byte flipped", [](std::vector<uint8_t> &b) { b[b.size() / 2] ^= 0x40; } },
        { "trailer too small", [](std::vector<uint8_t> &b) { put32(b, b.size() - 4, get32(b, b.size() - 4) - 1); } },
        { "trailer too large", [](std::vector<uint8_t> &b) { put32(b, b.size() - 4, get32(b, b.size() - 4) + 1); } },
        { "byte between frame and trailer", [](std::vector<uint8_t> &b) { b.insert(b.end() - 4, 0); } },
        { "not a frame", [](std::vector<uint8_t> &b) { b[0] ^= 1; } },
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> bad = *p;
        d.apply(bad);
        // A null output pointer asks for the verdict alone.
        EXPECT_FALSE(verify_payload(bad, nullptr, &err));
    }
}

}  // namespace
