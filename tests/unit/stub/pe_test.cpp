// PE header checks, section lookup and profiles.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "fake-firmware.h"
#include "pe-image-builder.h"
#include "pe.h"
#include "util.h"

using namespace pe_builder;

namespace {

// Tests PE header validation and section lookup on small images that build() assembles in memory
// from a Spec. Header tests damage or shorten an image and expect a refusal from verify_pe or from
// the functions that find the section table. Profile tests go through locate_profile, which gets
// the table, fills a vector with the base set and then lets one profile overwrite entries in it;
// text_of turns the resulting spans back into text. An entry with memory_size 0 counts as not
// found, so the vectors start zeroed. The fixture binds the fake firmware before each test, and
// the last test relies on its halt exit code.
class PeTest : public testing::Test {
protected:
    fake::Firmware fw;
    void SetUp() override { fw.bind(ST, BS, RT); }
};

// status belongs to the profile pass alone and stays EFI_SUCCESS when only the base set is asked
// for. sections has SECTION_MAX entries and is indexed by the SECTION_ constants.
struct Located {
    EFI_STATUS status;
    std::vector<SectionSpan> sections;
};

// Looks up the unified image's sections of profile (UINT32_MAX: the base set), after the base set
// when overlay is true, the way the main flow does.
Located locate_profile(const std::vector<uint8_t> &img, uint32_t profile, bool overlay = true) {
    size_t n = 0;
    const pe_section_header *table = pe_section_table_from_base(img.data(), img.size(), &n);
    // A non-fatal check, because gtest's ASSERT macros return without a value and so can't be used
    // in a function that returns a Located.
    EXPECT_NE(table, nullptr);
    Located r{ EFI_SUCCESS, std::vector<SectionSpan>(SECTION_MAX) };
    // The buffer's own address serves as the load base, as if the image were already in memory.
    // The spans still hold offsets from the image start, which is what text_of adds to img.data().
    size_t base = (size_t)img.data();
    // Asking for UINT32_MAX runs this pass even when overlay is false, since the base set is then
    // the result itself.
    if (overlay || profile == UINT32_MAX)
        EXPECT_EQ(pe_locate_profile_sections(table, n, UINT32_MAX, base, img.size(), r.sections.data()), EFI_SUCCESS);
    if (profile != UINT32_MAX)
        r.status = pe_locate_profile_sections(table, n, profile, base, img.size(), r.sections.data());
    return r;
}

// Reads the memory view, so a section whose virtual size exceeds its data comes back with the
// extra bytes included. This works on the file buffer only while memory and file offsets agree,
// which SpansRecordMemoryAndFileViews checks.
std::string text_of(const std::vector<uint8_t> &img, const SectionSpan &s) {
    if (s.memory_size == 0)
        return "<absent>";
    return std::string((const char *)img.data() + s.memory_offset, s.memory_size);
}

TEST_F(PeTest, VerifyPeMachineMagicAndSections) {
    // The rows vary one property at a time: machine 0 passes only with compat set, 0x014c fails
    // either way, and a section count of 0 or the magic 0x107 fails even with compat on.
    struct Case {
        uint16_t machine, magic, n_sections;
        bool compat, ok;
    } cases[] = {
        { 0x8664, 0x20b, 1, false, true },
        { 0x8664, 0x10b, 1, false, true },
        { 0x0000, 0x20b, 1, true, true },
        { 0x0000, 0x20b, 1, false, false },
        { 0x014c, 0x20b, 1, true, false },
        { 0x014c, 0x20b, 1, false, false },
        { 0x8664, 0x20b, 0, true, false },
        { 0x8664, 0x107, 1, true, false },
    };
    for (const Case &c : cases) {
        Spec s;
        s.machine = c.machine;
        s.magic = c.magic;
        s.sections = { section(".text", "x") };
        // Overrides only the count in the header; the list above keeps its one section, so the row
        // with 0 tests the count and not an empty image.
        s.number_of_sections = c.n_sections;
        auto img = build(s);
        EXPECT_EQ(verify_pe(img.data(), img.data() + s.lfanew, c.compat), c.ok)
                << std::hex << c.machine << " " << c.magic << " " << c.n_sections << " " << c.compat;
    }

    auto img = build(Spec{ .sections = { section(".text", "x") } });
    // Spoils the second letter of the "PE" signature. compat is true here to show that it does not
    // relax the signature check.
    img[0x80 + 1] = 'X';
    EXPECT_FALSE(verify_pe(img.data(), img.data() + 0x80, true));
}

TEST_F(PeTest, HeadersOutsideTheImageAreRejected) {
    Spec good{ .sections = { section(".tovan", "kernel") } };
    auto base = build(good);

    struct Case {
        const char *what;
        std::vector<uint8_t> img;
    };
    std::vector<Case> cases;

    // Each case starts again from the intact image, so a refusal can be traced to a single change.
    auto img = base;
    img[1] = 'Y';
    cases.push_back({ "no MZ", img });

    img = base;
    // 0x3c holds e_lfanew. 0x3f is one less than the 64-byte DOS header, so the PE header would
    // overlap it.
    put32(img, 0x3c, 0x3f);
    cases.push_back({ "e_lfanew 0x3f", img });

    img = base;
    // Close to the 32-bit limit: adding the 0x18 bytes of signature and COFF header gives
    // 0x100000008, which would shrink to 8 in 32-bit arithmetic and look like a valid offset.
    put32(img, 0x3c, 0xfffffff0);
    cases.push_back({ "e_lfanew far outside", img });

    img = base;
    // Leaves 8 bytes: the signature and the first 4 of the 20 COFF header bytes.
    put32(img, 0x3c, (uint32_t)img.size() - 8);
    cases.push_back({ "PE header cut short", img });

    img = base;
    // NumberOfSections follows the 4-byte signature and the 2-byte Machine. 0xffff headers of 40
    // bytes need about 2.6 MB, far more than the image holds.
    put16(img, 0x80 + 6, 0xffff);
    cases.push_back({ "section table beyond the end", img });

    img = base;
    // SizeOfOptionalHeader decides where the section table starts: 0x80 + 0x18 + 0xfff0 = 0x10088,
    // past the end of this small image.
    put16(img, 0x80 + 0x14, 0xfff0);
    cases.push_back({ "optional header beyond the end", img });

    // With 0x30 bytes even the e_lfanew field at 0x3c lies outside, so the length has to be
    // checked before that field is read.
    cases.push_back({ "shorter than a DOS header", std::vector<uint8_t>(base.begin(), base.begin() + 0x30) });

    for (auto &c : cases) {
        size_t n = 77;
        EXPECT_EQ(pe_section_table_from_base(c.img.data(), c.img.size(), &n), nullptr) << c.what;
        std::vector<SectionSpan> v(SECTION_MAX);
        EXPECT_EQ(pe_memory_locate_sections(c.img.data(), c.img.size(), section_names, v.data()), EFI_LOAD_ERROR)
                << c.what;
        EXPECT_EQ(v[SECTION_TOVAN].memory_size, 0u) << c.what;
    }

    // The intact image passes, and its section is found.
    std::vector<SectionSpan> v(SECTION_MAX);
    ASSERT_EQ(pe_memory_locate_sections(base.data(), base.size(), section_names, v.data()), EFI_SUCCESS);
    EXPECT_EQ(text_of(base, v[SECTION_TOVAN]), "kernel");
}

// An image whose e_lfanew leaves room for only part of the 26 header bytes verify_pe reads (the
// signature, the COFF header, the optional header's Magic): refused without a read past its end,
// which here lies right before a page that is not mapped. The bytes it holds are those of a valid
// x86-64 header, so only the span check stops the read.
TEST_F(PeTest, PeHeaderCutBeforeWhatVerifyPeReads) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE), size = 0x80;
    uint8_t *map = (uint8_t *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // With the second page inaccessible, a read past the image faults at once instead of quietly
    // returning zeros.
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    // Puts the last image byte directly before the protected page; any gap would hide a short
    // overrun.
    uint8_t *img = map + page - size;
    uint8_t header[26] = {'P', 'E', 0, 0, 0x64, 0x86, 1, 0};  // machine x86-64, one section
    header[24] = 0x0b;                                         // Magic 0x20b: PE32+
    header[25] = 0x02;
    // 4 bytes hold just the signature (e_lfanew 0x7c); 25 stop halfway through Magic (e_lfanew
    // 0x67), one byte short of enough.
    for (const uint32_t held : {4u, 25u}) {
        std::memset(img, 0, size);
        img[0] = 'M';
        img[1] = 'Z';
        const uint32_t lfanew = size - held;
        std::memcpy(img + 0x3c, &lfanew, 4);
        std::memcpy(img + lfanew, header, held);

        size_t n = 0;
        EXPECT_EQ(pe_section_table_from_base(img, size, &n), nullptr) << held;
        std::vector<SectionSpan> v(SECTION_MAX);
        EXPECT_EQ(pe_memory_locate_sections(img, size, section_names, v.data()), EFI_LOAD_ERROR) << held;
        EXPECT_EQ(pe_file_locate_sections(img, size, true, section_names, v.data()), EFI_LOAD_ERROR) << held;
    }
    munmap(map, 2 * page);
}

TEST_F(PeTest, SectionNameComparison) {
    // Header names are eight bytes padded with NULs, so the literals spell out the padding.
    EXPECT_TRUE(pe_section_name_equal(".dtb\0\0\0\0", ".dtb"));
    EXPECT_FALSE(pe_section_name_equal(".dtbauto", ".dtb"));
    EXPECT_FALSE(pe_section_name_equal(".dtb\0\0\0\0", ".dtbauto"));
    EXPECT_TRUE(pe_section_name_equal(".dtbauto", ".dtbauto"));
    // Eight characters fill the header name without a NUL; a longer name matches on its first eight.
    EXPECT_TRUE(pe_section_name_equal(".cmdline", ".cmdline"));
    EXPECT_TRUE(pe_section_name_equal(".pcrpkey", ".pcrpkeyX"));
    EXPECT_FALSE(pe_section_name_equal(".cmdlin\0", ".cmdline"));
}

TEST_F(PeTest, SpansRecordMemoryAndFileViews) {
    Spec s{ .sections = { section(".osrel", "ID=x\n"), section(".cmdline", "quiet") } };
    // Five bytes of data against 64 in memory make the two sizes distinguishable below.
    s.sections[1].virtual_size = 0x40;  // larger in memory than in the file
    auto img = build(s);

    auto r = locate_profile(img, UINT32_MAX);
    const SectionSpan &c = r.sections[SECTION_CMDLINE];
    EXPECT_EQ(c.memory_size, 0x40u);
    EXPECT_EQ(c.file_size, 5u);
    EXPECT_EQ(c.memory_offset, c.file_offset);
    EXPECT_EQ(text_of(img, r.sections[SECTION_OSREL]), "ID=x\n");
    EXPECT_EQ(r.sections[SECTION_TOVAN].memory_size, 0u);
}

TEST_F(PeTest, ImageWithoutProfiles) {
    auto img = build(Spec{ .sections = { section(".tovan", "k"), section(".cmdline", "base") } });

    auto base = locate_profile(img, UINT32_MAX);
    EXPECT_EQ(text_of(img, base.sections[SECTION_CMDLINE]), "base");
    EXPECT_EQ(text_of(img, base.sections[SECTION_TOVAN]), "k");

    // Profile 0 is not another name for the base set: without a .profile section it is as absent
    // as profile 5.
    for (uint32_t profile : { 0u, 5u }) {
        auto r = locate_profile(img, profile);
        EXPECT_EQ(r.status, EFI_NOT_FOUND) << profile;
        // The failed lookup leaves the base sections as they were.
        EXPECT_EQ(text_of(img, r.sections[SECTION_CMDLINE]), "base");
    }
}

TEST_F(PeTest, ProfilesOverlayTheBaseSet) {
    // Profiles are numbered by the order of their .profile headers, and each owns the headers up
    // to the next one. Here 0 owns "zero", 1 owns nothing but its .profile, and 2 owns "two" and
    // .uname.
    auto img = build(Spec{ .sections = {
                                   section(".tovan", "k"),
                                   section(".cmdline", "base"),
                                   section(".splash", "picture"),
                                   section(".profile", "ID=zero"),
                                   section(".cmdline", "zero"),
                                   section(".profile", "ID=one"),
                                   section(".profile", "ID=two"),
                                   section(".cmdline", "two"),
                                   section(".uname", "6.1"),
                           } });

    auto base = locate_profile(img, UINT32_MAX);
    EXPECT_EQ(text_of(img, base.sections[SECTION_CMDLINE]), "base");
    EXPECT_EQ(base.sections[SECTION_PROFILE].memory_size, 0u) << "the base set never holds a .profile";
    EXPECT_EQ(base.sections[SECTION_UNAME].memory_size, 0u) << "sections after the first .profile are not base";

    struct Case {
        uint32_t profile;
        const char *profile_text, *cmdline, *uname;
    } cases[] = {
        { 0, "ID=zero", "zero", "<absent>" },
        { 1, "ID=one", "base", "<absent>" },   // a profile without .cmdline keeps the base one
        { 2, "ID=two", "two", "6.1" },         // the last profile runs to the end of the table
    };
    for (const Case &c : cases) {
        auto r = locate_profile(img, c.profile);
        ASSERT_EQ(r.status, EFI_SUCCESS) << c.profile;
        EXPECT_EQ(text_of(img, r.sections[SECTION_PROFILE]), c.profile_text) << c.profile;
        EXPECT_EQ(text_of(img, r.sections[SECTION_CMDLINE]), c.cmdline) << c.profile;
        EXPECT_EQ(text_of(img, r.sections[SECTION_SPLASH]), "picture") << c.profile;
        EXPECT_EQ(text_of(img, r.sections[SECTION_UNAME]), c.uname) << c.profile;
    }

    EXPECT_EQ(locate_profile(img, 3).status, EFI_NOT_FOUND);
    // The highest number that still means a profile, right below the value reserved for the base
    // set.
    EXPECT_EQ(locate_profile(img, UINT32_MAX - 1).status, EFI_NOT_FOUND);

    // Without the base pass a profile lookup writes only its own sections.
    auto only = locate_profile(img, 1, /* overlay= */ false);
    EXPECT_EQ(only.sections[SECTION_CMDLINE].memory_size, 0u);
    EXPECT_EQ(text_of(img, only.sections[SECTION_PROFILE]), "ID=one");
}

TEST_F(PeTest, FirstHeaderIsAProfile) {
    auto img = build(Spec{ .sections = { section(".profile", "ID=a"), section(".tovan", "k") } });

    // The base pass is still expected to succeed, as locate_profile checks: an empty base set is
    // not an error when the table has headers.
    auto base = locate_profile(img, UINT32_MAX);
    for (const SectionSpan &s : base.sections)
        EXPECT_EQ(s.memory_size, 0u);

    auto p0 = locate_profile(img, 0);
    ASSERT_EQ(p0.status, EFI_SUCCESS);
    EXPECT_EQ(text_of(img, p0.sections[SECTION_TOVAN]), "k");
}

TEST_F(PeTest, DuplicatesFirstUsableWins) {
    Spec s{ .sections = { section(".cmdline", "first"), section(".cmdline", "second") } };
    auto img = build(s);
    EXPECT_EQ(text_of(img, locate_profile(img, UINT32_MAX).sections[SECTION_CMDLINE]), "first");

    // A first header whose range leaves the image is passed over for the later one.
    s.sections[0].virtual_address = 0x7ffff000;
    s.sections[0].data.clear();
    s.sections[0].virtual_size = 0x100;
    img = build(s);
    EXPECT_EQ(text_of(img, locate_profile(img, UINT32_MAX).sections[SECTION_CMDLINE]), "second");

    // A range that would wrap around the address space is passed over too.
    std::vector<uint8_t> fake_image = img;
    size_t n = 0;
    const pe_section_header *table = pe_section_table_from_base(fake_image.data(), fake_image.size(), &n);
    ASSERT_NE(table, nullptr);
    const char *const names[] = { ".cmdline", nullptr };
    SectionSpan v[1] = {};
    // A size of SIZE_MAX keeps the image bound from rejecting the sections, leaving the address
    // sum to do it: any offset above 0x10 wraps past this base.
    pe_locate_sections(table, n, names, SIZE_MAX - 0x10, SIZE_MAX, v);
    EXPECT_EQ(v[0].memory_size, 0u);
}

TEST_F(PeTest, LookupWritesOnlyWhatItFinds) {
    auto img = build(Spec{ .sections = { section(".tovan", "k") } });
    std::vector<SectionSpan> v(SECTION_MAX);
    // Marker values in an entry the image has no section for. They must survive, which means
    // callers have to zero the vector themselves if they want absent sections to read as absent.
    v[SECTION_CMDLINE] = { 1, 2, 3, 4 };
    ASSERT_EQ(pe_memory_locate_sections(img.data(), img.size(), section_names, v.data()), EFI_SUCCESS);
    EXPECT_EQ(v[SECTION_CMDLINE].memory_size, 1u);
    EXPECT_EQ(v[SECTION_CMDLINE].file_offset, 4u);
    EXPECT_EQ(text_of(img, v[SECTION_TOVAN]), "k");

    // No table at all: nothing written, the base set is not found.
    EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, UINT32_MAX, 0, 0, v.data()), EFI_NOT_FOUND);
    EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, 0, 0, 0, v.data()), EFI_NOT_FOUND);
}

TEST_F(PeTest, DtbautoIsNotChosenYet) {
    // .dtbauto comes first, so its empty entry can't be due to table order, and it must not be
    // taken for .dtb through the shared prefix either.
    auto img = build(Spec{ .sections = { section(".dtbauto", "dtb-a"), section(".dtb", "dtb-plain") } });
    auto r = locate_profile(img, UINT32_MAX);
    EXPECT_EQ(r.sections[SECTION_DTBAUTO].memory_size, 0u);
    EXPECT_EQ(text_of(img, r.sections[SECTION_DTB]), "dtb-plain");
}

TEST_F(PeTest, FileLookupBoundsTheFileRange) {
    // Machine 0 makes the compat argument decide: the same image is refused with false and
    // accepted with true.
    Spec s{ .machine = 0, .sections = { section(".compat", "12345678"), section(".data", "abc") } };
    auto img = build(s);
    const char *const names[] = { ".compat", ".data", nullptr };

    SectionSpan v[2] = {};
    EXPECT_EQ(pe_file_locate_sections(img.data(), img.size(), false, names, v), EFI_LOAD_ERROR);
    ASSERT_EQ(pe_file_locate_sections(img.data(), img.size(), true, names, v), EFI_SUCCESS);
    EXPECT_EQ(v[0].file_size, 8u);
    EXPECT_EQ(v[1].file_size, 3u);

    // The same file cut right after the first section's bytes keeps the first, loses the second.
    SectionSpan w[2] = {};
    // The cut falls after the headers, so the table remains readable and the call succeeds; a
    // section whose file bytes are missing is just left out.
    size_t cut = v[0].file_offset + v[0].file_size;
    ASSERT_EQ(pe_file_locate_sections(img.data(), cut, true, names, w), EFI_SUCCESS);
    EXPECT_EQ(w[0].file_size, 8u);
    EXPECT_EQ(w[1].memory_size, 0u);
}

TEST_F(PeTest, MissingVectorIsFatal) {
    auto img = build(Spec{ .sections = { section(".tovan", "k") } });
    size_t n = 0;
    const pe_section_header *table = pe_section_table_from_base(img.data(), img.size(), &n);
    ASSERT_NE(table, nullptr);
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)pe_locate_profile_sections(table, n, 0, (size_t)img.data(), img.size(), nullptr),
                testing::ExitedWithCode(fake::kHaltExitCode), "sections");
    // A table pointer with a count of 0 halts, whereas the null table with count 0 in
    // LookupWritesOnlyWhatItFinds returns EFI_NOT_FOUND.
    EXPECT_EXIT((void)pe_locate_profile_sections(table, 0, UINT32_MAX, (size_t)img.data(), img.size(),
                                           std::vector<SectionSpan>(SECTION_MAX).data()),
                testing::ExitedWithCode(fake::kHaltExitCode), "n_section_table > 0");
}

} // namespace
