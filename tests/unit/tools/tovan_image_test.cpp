// The built kernel boot image: the checker accepts it and catches each kind of fault, and its
// payload carries the test kernel proper with relocation lists that move it correctly.
#include <gtest/gtest.h>

#include <cstring>

#include "boot-header.h"
#include "elf64.h"
#include "image-check.h"
#include "image-layout.h"
#include "kernel-payload.h"
#include "pe-image.h"

using namespace tovan;

namespace {

std::vector<uint8_t> built_image() {
    std::vector<uint8_t> b;
    std::string err;
    EXPECT_TRUE(read_file(TOVAN_TEST_IMAGE, &b, &err)) << err << " (build the tovan-image target first)";
    return b;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &p : v)
        s += p + "\n";
    return s;
}

TEST(TovanImage, BuiltImagePassesTheChecker) {
    auto img = built_image();
    ASSERT_FALSE(img.empty());
    std::string err;
    auto pm = elf_file::load(TOVAN_TEST_PM_ELF, &err);
    ASSERT_TRUE(pm) << err;
    EXPECT_EQ(joined(check_image(img, &*pm)), "");
    // A reader that takes the header length from the byte at 0x201 copies exactly 0x7b bytes.
    EXPECT_EQ(0x202u + img[0x201] - TOVAN_BOOT_HEADER_OFFSET, sizeof(boot_header));
}

TEST(TovanImage, CheckerReportsEachFault) {
    auto img = built_image();
    ASSERT_FALSE(img.empty());
    boot_header h;
    std::memcpy(&h, img.data() + TOVAN_BOOT_HEADER_OFFSET, sizeof h);
    const uint64_t pm = TOVAN_PROTECTED_MODE_START;
    struct Fault {
        const char *what;
        uint64_t offset;
        uint8_t xor_mask;
        const char *reported;
    } faults[] = {
        { "MZ stub byte", 0x10, 0x01, "MZ stub bytes" },
        { "fill byte", 0x1a0, 0x01, "fill byte" },
        { "paragraph count", 0x1f4, 0x01, "file size" },
        { "setup sector count", 0x1f1, 0x01, "setup_sector_count" },
        { "header length byte", 0x201, 0x02, "setup_jump" },
        { "protocol version", 0x206, 0x01, "protocol_version" },
        { "extended load flags", 0x236, 0x80, "extended_load_flags" },
        { "payload offset", 0x248, 0x01, "compressed payload" },
        { "payload length", 0x24c, 0x01, "compressed payload" },
        { "info record offset", 0x268, 0x04, "info_record_offset" },
        { "image version", 0x58 + 44, 0x01, "MajorImageVersion" },
        { "image size", 0x58 + 56, 0x10, "SizeOfImage" },
        { "section alignment of .data", TOVAN_SECTION_TABLE_OFFSET + 3 * 40 + 12, 0x01, ".data" },
        { "raw pointer of .text", TOVAN_SECTION_TABLE_OFFSET + 2 * 40 + 20, 0x10, "PointerToRawData" },
        { ".compat machine", TOVAN_COMPAT_OFFSET + 2, 0x01, ".compat machine" },
        { ".compat end byte", TOVAN_COMPAT_OFFSET + 8, 0x01, ".compat end byte" },
        { "image information magic", pm + h.info_record_offset, 0x01, "KToP" },
        { "payload content", pm + h.compressed_payload_offset + h.compressed_payload_length / 2, 0x01,
          "compressed payload" },
        { "size trailer", pm + h.compressed_payload_offset + h.compressed_payload_length - 4, 0x01,
          "compressed payload" },
        { "64-bit handover jump", pm + h.handover_entry_offset + TOVAN_HANDOVER64_DISTANCE, 0x01, "relative jump" },
    };
    std::string err;
    auto pe = elf_file::load(TOVAN_TEST_PM_ELF, &err);
    ASSERT_TRUE(pe) << err;
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        auto bad = img;
        ASSERT_LT(f.offset, bad.size());
        bad[f.offset] ^= f.xor_mask;
        std::string problems = joined(check_image(bad, &*pe));
        EXPECT_NE(problems.find(f.reported), std::string::npos) << problems;
    }
    auto short_file = img;
    short_file.resize(short_file.size() - 0x200);
    EXPECT_NE(joined(check_image(short_file, nullptr)).find("file size"), std::string::npos);
}

TEST(TovanImage, PayloadCarriesTheKernelAndMovesIt) {
    auto img = built_image();
    ASSERT_FALSE(img.empty());
    boot_header h;
    std::memcpy(&h, img.data() + TOVAN_BOOT_HEADER_OFFSET, sizeof h);
    const uint64_t start = TOVAN_PROTECTED_MODE_START + h.compressed_payload_offset;
    std::vector<uint8_t> payload(img.begin() + long(start), img.begin() + long(start + h.compressed_payload_length));
    std::vector<uint8_t> data;
    std::string err;
    ASSERT_TRUE(verify_payload(payload, &data, &err)) << err;

    // The ELF file, up to the end of its section-header table, then the relocation tail.
    uint64_t elf_end = get64(data, 0x28) + uint64_t(get16(data, 0x3c)) * 64;
    ASSERT_LE(elf_end, data.size());
    auto inner = elf_file::parse(std::vector<uint8_t>(data.begin(), data.begin() + long(elf_end)), &err);
    ASSERT_TRUE(inner) << err;
    auto kernel = elf_file::load(TOVAN_TEST_KERNEL_ELF, &err);
    ASSERT_TRUE(kernel) << err;
    EXPECT_EQ(inner->entry(), kernel->entry());
    EXPECT_TRUE(inner->symbols().empty()) << "the carried kernel is stripped";
    std::vector<uint8_t> tail(data.begin() + long(elf_end), data.end());
    ASSERT_GE(tail.size(), 8u);
    ASSERT_EQ(get32(tail, 0), 0u);

    // Lay out and relocate by 36 MiB as the unpacking side does, then read the kernel's own
    // reference table: every entry must be its symbol's link value plus the delta.
    const uint64_t delta = 0x2400000;
    uint64_t mem = 0;
    for (const auto &s : inner->segments())
        if (s.type == ELF_PT_LOAD)
            mem = std::max(mem, s.paddr + s.memsz - KERNEL_LINK_PHYSICAL_BASE);
    std::vector<uint8_t> laid(mem, 0);
    for (const auto &s : inner->segments())
        if (s.type == ELF_PT_LOAD)
            std::memcpy(laid.data() + s.paddr - KERNEL_LINK_PHYSICAL_BASE, inner->bytes().data() + s.offset, s.filesz);
    int64_t p = int64_t(tail.size()) - 4;
    for (int list = 0; list < 2; list++, p -= 4)
        for (uint32_t e; (e = get32(tail, uint64_t(p))) != 0; p -= 4) {
            uint64_t site = uint64_t(int64_t(int32_t(e)) + int64_t(KERNEL_RELOCATION_BIAS));
            ASSERT_LE(site + (list ? 8 : 4), laid.size());
            if (list)
                put64(laid, site, get64(laid, site) + delta);
            else
                put32(laid, site, get32(laid, site) + uint32_t(delta));
        }
    EXPECT_EQ(p, -4);
    auto sym = [&](const char *n) { return kernel->symbol_value(n).value_or(0) - KERNEL_LINK_VIRTUAL_BASE; };
    const char *names[] = { "_text", "kernel_main", "reloc_table64", "kernel_stack_top", "kernel_entry" };
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(get64(laid, sym("reloc_table64") + 8 * uint64_t(i)), KERNEL_LINK_VIRTUAL_BASE + sym(names[i]) + delta)
            << names[i];
    EXPECT_EQ(get32(laid, sym("reloc_field32")), uint32_t(KERNEL_LINK_VIRTUAL_BASE + sym("kernel_main") + delta));
}

TEST(TovanImage, BootMemorySizeCoversInPlaceUnpacking) {
    // The figures of a full-size kernel: 71,254,268 bytes decompressed, 0x3a30000 in memory, an
    // image extent of 0x1181000 and a payload ending 0x10dc4d6 into the protected-mode part.
    EXPECT_EQ(boot_memory_size_for(0x043f40fc, 0x3a30000, 0x1181000, 0x2cc + 0x10dc20a), 0x44fd000u);
    // A kernel whose memory size dominates gets room for all of it below the copy's code.
    uint32_t s = boot_memory_size_for(0x100000, 0x5000000, 0x30000, 0x20000);
    EXPECT_GE(uint64_t(s) - 0x30000 + 0x20000, 0x5000000u);
    EXPECT_EQ(s % 0x1000, 0u);
}

}  // namespace

namespace {

TEST(TovanImage, CheckerVerifiesTheInPlaceUnpackingMargin) {
    auto img = built_image();
    ASSERT_FALSE(img.empty());
    std::string err;
    auto pm = elf_file::load(TOVAN_TEST_PM_ELF, &err);
    ASSERT_TRUE(pm) << err;
    boot_header h;
    std::memcpy(&h, img.data() + TOVAN_BOOT_HEADER_OFFSET, sizeof h);
    const uint64_t start = TOVAN_PROTECTED_MODE_START;
    const uint64_t extent = get32(img, 0x58 + 56) - start;  // SizeOfImage
    const uint64_t payload_end = uint64_t(h.compressed_payload_offset) + h.compressed_payload_length;
    const uint64_t out = get32(img, start + h.compressed_payload_offset + h.compressed_payload_length - 4);
    // The decompressed data would end 4 KiB behind the input's end: far less than one block.
    const uint32_t tight = uint32_t((extent - payload_end + out + 0x1000 + 0xfff) & ~uint64_t(0xfff));
    auto bad = img;
    std::memcpy(bad.data() + 0x260, &tight, 4);
    EXPECT_NE(joined(check_image(bad, &*pm)).find("in-place unpacking"), std::string::npos);
}

}  // namespace
