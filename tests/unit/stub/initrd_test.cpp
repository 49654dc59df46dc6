// The initrd pieces: generated archives per slot, embedded sections in place, add-on order and
// measurement cut-offs, and the join.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "initrd.h"
#include "measure.h"
#include "newc-archive.h"
#include "util.h"

namespace {

// Drives the initrd functions against fake firmware and compares each resulting iovec with an
// archive built separately by newc::Builder or with literal bytes. The fixture binds the firmware
// tables and the loaded image first, because the code under test allocates, reads files and
// measures through them. Generated slots and joined page blocks have to be given back before a
// test checks the allocation ledger, while the base and microcode slots only borrow from the image
// buffer. A null iov_base marks an empty slot, and the string helper turns it into an empty string
// so that comparisons can run on it.
std::string str(const struct iovec &v) {
    return v.iov_base ? std::string((const char *)v.iov_base, v.iov_len) : std::string();
}

// Member order matters here: the firmware comes before the file system that takes a reference to
// it, so it is also destroyed after it. The device path is a member too, because the loaded image
// keeps a raw pointer into it for the whole test.
class Initrd : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        li = fw.loaded_image(fw.image);
        li->FilePath = image_path.get();
    }

    // Places the section contents in an image buffer and fills the section vector.
    void add_section(ImageSectionId id, std::string_view contents) {
        // Sixteen filler bytes precede each section, so a wrong offset picks up 0xee and fails the
        // comparison. With an empty image, a 9-byte section lands at 16 and ends at 25, and the
        // next one starts at 41.
        size_t off = image.size() + 16;
        image.resize(off, '\xee');
        image.append(contents);
        sections[id] = { contents.size(), off, contents.size(), off };
        // Appending can reallocate the string, so the base and size are refreshed after each
        // section. Spans hold offsets and survive that, but a pointer taken into the image earlier
        // would not.
        li->ImageBase = image.data();
        li->ImageSize = image.size();
    }

    std::string console() const { return fw.console_utf8(); }

    fake::Firmware fw;
    fake::FileSystem fs{ fw };
    fake::DevicePath image_path = fake::DevicePath().file(u"\\EFI\\images\\img.efi");
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    std::string image;
    // A zeroed span stands for a section the image does not have.
    SectionSpan sections[SECTION_MAX] = {};
    struct iovec initrds[INITRD_MAX] = {};
};

TEST_F(Initrd, SidecarArchivesBySlot) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    // The directory name is the path of the image file with ".extra.d" added, so it has to match
    // image_path in the fixture.
    const std::u16string d = u"\\EFI\\images\\img.efi.extra.d\\";
    fs.add_file(d + u"a.cred", "cred");
    fs.add_file(d + u"base.raw", "sysext");
    fs.add_file(d + u"x.confext.raw", "confext");
    // The upper-case name shows that the suffix is matched without regard to case. It also fixes
    // the order in the archive: 'Y' (0x59) sorts before 'x' (0x78), so this file comes first
    // there.
    fs.add_file(d + u"Y.CONFEXT.RAW", "confext2");
    fs.add_file(u"\\loader\\credentials\\g.cred", "global");
    li->DeviceHandle = fs.install();

    // The flags start at -1 so that a result of 0 or 1 can be told from a flag that was left
    // alone.
    int32_t parameters = -1, sysext = -1, confext = -1;
    generate_sidecar_initrds(li, initrds, &parameters, &sysext, &confext);

    EXPECT_EQ(str(initrds[INITRD_CREDENTIAL]), newc::Builder()
                                                       .dir(".extra", 0555)
                                                       .dir(".extra/credentials", 0500)
                                                       .file(".extra/credentials/a.cred", 0400, "cred")
                                                       .finish());
    EXPECT_EQ(str(initrds[INITRD_GLOBAL_CREDENTIAL]),
              newc::Builder()
                      .dir(".extra", 0555)
                      .dir(".extra/global_credentials", 0500)
                      .file(".extra/global_credentials/g.cred", 0400, "global")
                      .finish());
    EXPECT_EQ(str(initrds[INITRD_SYSEXT]), newc::Builder()
                                                   .dir(".extra", 0555)
                                                   .dir(".extra/sysext", 0555)
                                                   .file(".extra/sysext/base.raw", 0444, "sysext")
                                                   .finish())
            << "configuration extensions stay out of the system-extension archive";
    EXPECT_EQ(str(initrds[INITRD_CONFEXT]), newc::Builder()
                                                    .dir(".extra", 0555)
                                                    .dir(".extra/confext", 0555)
                                                    .file(".extra/confext/Y.CONFEXT.RAW", 0444, "confext2")
                                                    .file(".extra/confext/x.confext.raw", 0444, "confext")
                                                    .finish());
    for (int s : { INITRD_UCODE, INITRD_BASE, INITRD_PCRSIG, INITRD_PCRPKEY, INITRD_OSREL, INITRD_PROFILE })
        EXPECT_FALSE(initrds[s].iov_base) << s;

    // One event each, in slot order, with the PCR and the archive's bytes.
    struct {
        uint32_t pcr;
        InitrdSlot slot;
        std::u16string description;
    } want[] = {
        { 12, INITRD_CREDENTIAL, u"Credentials initrd" },
        { 12, INITRD_GLOBAL_CREDENTIAL, u"Global credentials initrd" },
        { 13, INITRD_SYSEXT, u"System extension initrd" },
        { 12, INITRD_CONFEXT, u"Configuration extension initrd" },
    };
    // Stops the test here on a wrong count, because the loop below indexes four events.
    ASSERT_EQ(tpm.events.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(tpm.events[i].index, want[i].pcr) << i;
        EXPECT_EQ(std::string(tpm.events[i].data.begin(), tpm.events[i].data.end()), str(initrds[want[i].slot])) << i;
        std::string ev(tpm.events[i].event.begin(), tpm.events[i].event.end());
        // The description is stored as UTF-16, so it is searched for as raw bytes, two per code
        // unit and without the terminator. Searching instead of comparing keeps the check
        // independent of whatever surrounds the text in the event.
        EXPECT_NE(ev.find(std::string((const char *)want[i].description.c_str(), want[i].description.size() * 2)),
                  std::string::npos)
                << i;
    }
    EXPECT_EQ(parameters, 1);
    EXPECT_EQ(sysext, 1);
    EXPECT_EQ(confext, 1);

    // The archives are allocated by the generator, so they must be freed before the leak check;
    // the call also clears the slots, which the loop below relies on.
    initrds_free(initrds);
    for (auto &s : initrds)
        EXPECT_FALSE(s.iov_base);
    EXPECT_TRUE(fs.all_closed()) << fs.open_report();
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(Initrd, SidecarReports) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    fs.add_file(u"\\loader\\credentials\\g.cred", "global");
    li->DeviceHandle = fs.install();

    // Nothing in the image directory: those archives report "not measured", which combines into
    // the parameters flag as 0; the extension flags are assigned.
    int32_t parameters = 1, sysext = -1, confext = -1;
    generate_sidecar_initrds(li, initrds, &parameters, &sysext, &confext);
    // The flag started at 1 and the global credentials were measured, yet one unmeasured archive
    // is enough to pull the combined value down to 0. The extension flags go from -1 to 0 by plain
    // assignment.
    EXPECT_EQ(parameters, 0);
    EXPECT_EQ(sysext, 0);
    EXPECT_EQ(confext, 0);
    EXPECT_TRUE(initrds[INITRD_GLOBAL_CREDENTIAL].iov_base);
    // The slots are filled again below, so the first archive has to be released now or its only
    // pointer would be overwritten.
    initrds_free(initrds);

    // A failing archive leaves its slot empty and the flags as they were; the call logs it.
    parameters = -1;
    sysext = confext = -1;
    // The injected error hits the next extension only. That is the global credentials archive,
    // since no other archive has any files and so none gets as far as being measured.
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
    generate_sidecar_initrds(li, initrds, &parameters, &sysext, &confext);
    EXPECT_FALSE(initrds[INITRD_GLOBAL_CREDENTIAL].iov_base);
    EXPECT_EQ(parameters, 0) << "only the credentials archive (nothing found) reported";
    EXPECT_NE(console().find("Unable to add cpio TPM measurement for PCR 12 (Global credentials initrd)"),
              std::string::npos);
    initrds_free(initrds);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(Initrd, EmbeddedArchivesAndSectionsInPlace) {
    add_section(SECTION_PCRSIG, "{\"sig\":1}");
    add_section(SECTION_OSREL, "ID=kelvarn\n");
    add_section(SECTION_PROFILE, "ID=p");
    add_section(SECTION_INITRD, "INITRD");
    add_section(SECTION_UCODE, "UCODE");

    // All sections must be in place before this point, because the base and microcode slots point
    // straight into the image buffer and another add_section could move it.
    generate_embedded_initrds(li, sections, initrds);
    lookup_embedded_initrds(li, sections, initrds);

    // Builds the expected archive for a single embedded file: the .extra directory, then the
    // read-only file inside it.
    auto one = [](const char *name, std::string_view data) {
        return newc::Builder().dir(".extra", 0555).file(std::string(".extra/") + name, 0444, data).finish();
    };
    EXPECT_EQ(str(initrds[INITRD_PCRSIG]), one("tpm2-pcr-signature.json", "{\"sig\":1}"));
    EXPECT_FALSE(initrds[INITRD_PCRPKEY].iov_base) << "no .pcrpkey section";
    EXPECT_EQ(str(initrds[INITRD_OSREL]), one("os-release", "ID=kelvarn\n"));
    EXPECT_EQ(str(initrds[INITRD_PROFILE]), one("profile", "ID=p"));
    // Slots 0 and 1 point into the image and survive initrds_free.
    EXPECT_EQ(initrds[INITRD_BASE].iov_base, image.data() + sections[SECTION_INITRD].memory_offset);
    EXPECT_EQ(str(initrds[INITRD_BASE]), "INITRD");
    EXPECT_EQ(str(initrds[INITRD_UCODE]), "UCODE");
    initrds_free(initrds);
    EXPECT_EQ(str(initrds[INITRD_UCODE]), "UCODE");
    EXPECT_FALSE(initrds[INITRD_OSREL].iov_base);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// Builds an add-on whose name and contents are two separate pool allocations, as
// named_addon_free_many will release them. It needs the firmware bound first. The name gets one
// extra unit for its terminator, and empty contents become a null blob with size 0 instead of an
// empty allocation.
NamedAddon addon(std::u16string_view name, std::string_view data) {
    CHAR16 *n = xnew(CHAR16, name.size() + 1);
    memcpy(n, name.data(), name.size() * 2);
    n[name.size()] = 0;
    void *blob = nullptr;
    if (!data.empty()) {
        blob = xmalloc(data.size());
        memcpy(blob, data.data(), data.size());
    }
    return NamedAddon{ n, blob, data.size() };
}

TEST_F(Initrd, AddonOrderAndMeasurementCutOffs) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    NamedAddon *ucode = xnew(NamedAddon, 3), *extra = xnew(NamedAddon, 3);
    ucode[0] = addon(u"A.addon.efi", "ucA");
    ucode[1] = addon(u"B.addon.efi", "ucB");
    ucode[2] = addon(u"E.addon.efi", ""); // measured, nothing appended
    extra[0] = addon(u"C.addon.efi", "irC");
    extra[1] = addon(u"D.addon.efi", "irD");
    extra[2] = addon(u"F.addon.efi", "irF");

    struct iovec *list = nullptr;
    size_t n = 0;
    int32_t parameters = -1;
    // Microcode add-ons are handled from last to first, so E is measured without adding an entry,
    // then B and A are appended. Initrd add-ons further down keep their array order.
    measure_and_append_ucode_addons(ucode, 3, &parameters, &list, &n);
    // A plain entry between the two groups shows that both functions append to the same list and
    // leave earlier entries where they are.
    initrd_list_append(&list, &n, "slot", 4);
    measure_and_append_initrd_addons(extra, 3, &parameters, &list, &n);

    std::vector<std::string> got;
    for (size_t i = 0; i < n; i++)
        got.push_back(str(list[i]));
    EXPECT_EQ(got, (std::vector<std::string>{ "ucB", "ucA", "slot", "irC", "irD", "irF" }));
    // Six events stand against five add-on entries in the list, since E is measured in spite of
    // having no contents.
    ASSERT_EQ(tpm.events.size(), 6u);
    EXPECT_EQ(tpm.events[0].index, 12u);
    EXPECT_EQ(parameters, 1);
    // Releases the array alone. The contents its entries point to still belong to ucode and extra,
    // which are used again below.
    pool_free(list);

    // A failed measurement ends its loop: microcode B then A (fails), initrd C then D (fails).
    list = nullptr;
    n = 0;
    // E uses up the first permitted extension and B the second, so A fails. In the next call one
    // extension is let through for C, D fails, and F is not reached, which leaves just ucB and irC
    // in the list.
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR, /*after*/ 2);
    measure_and_append_ucode_addons(ucode, 3, &parameters, &list, &n);
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR, /*after*/ 1);
    measure_and_append_initrd_addons(extra, 3, &parameters, &list, &n);
    got.clear();
    for (size_t i = 0; i < n; i++)
        got.push_back(str(list[i]));
    EXPECT_EQ(got, (std::vector<std::string>{ "ucB", "irC" }));
    EXPECT_NE(console().find("@measure_and_append_ucode_addons: Unable to extend PCR 12 with UCODE addon 'A.addon.efi': "
                           "Device error"),
              std::string::npos)
            << console();
    EXPECT_NE(console().find("@measure_and_append_initrd_addons: Unable to extend PCR 12 with INITRD addon 'D.addon.efi': "
                           "Device error"),
              std::string::npos)
            << console();
    pool_free(list);

    // Without a TPM nothing is measured, everything is appended.
    tpm.present = false;
    list = nullptr;
    n = 0;
    parameters = -1;
    measure_and_append_initrd_addons(extra, 3, &parameters, &list, &n);
    // A null array with a count of zero is accepted and leaves both the list and the flag as they
    // were.
    measure_and_append_ucode_addons(nullptr, 0, &parameters, &list, &n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(parameters, 0);
    pool_free(list);

    named_addon_free_many(ucode, 3);
    named_addon_free_many(extra, 3);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(Initrd, CombineNothingOrOnePieceInPlace) {
    // Starts with a nonsense pointer and length so that the clearing of the result is visible.
    struct iovec out = { (void *)1, 1 };
    // A block already held is given back when the out-parameter is cleared.
    PageBlock pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0);
    EXPECT_EQ(combine_initrds(nullptr, 0, &out, &pages), EFI_SUCCESS);
    EXPECT_FALSE(out.iov_base);
    EXPECT_EQ(out.iov_len, 0u);
    EXPECT_EQ(pages.n_pages, 0u);

    char piece[] = "only";
    struct iovec list[] = { { piece, 4 } };
    // A single piece is handed back by its own address, so the result borrows the caller's buffer
    // and the page block stays empty.
    EXPECT_EQ(combine_initrds(list, 1, &out, &pages), EFI_SUCCESS);
    EXPECT_EQ(out.iov_base, piece);
    EXPECT_EQ(out.iov_len, 4u);
    EXPECT_EQ(pages.n_pages, 0u);
    // The one page allocation counted is the block this test made itself; neither call to
    // combine_initrds allocated.
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages), 1u);
    EXPECT_EQ(fw.calls(fake::Call::AllocatePool), 0u);
}

TEST_F(Initrd, CombineJoinsWithPadding) {
    std::string a = "12345", b = "abc", c(4096, 'z');
    struct iovec list[] = { { a.data(), 5 }, { b.data(), 3 }, { c.data(), c.size() } };

    struct iovec out;
    PageBlock pages;
    ASSERT_EQ(combine_initrds(list, 2, &out, &pages), EFI_SUCCESS);
    // Each piece is padded with zeros to a multiple of four: 5 bytes become 8 and 3 become 4, 12
    // in total. The explicit length keeps the embedded zeros in the expected string.
    EXPECT_EQ(str(out), std::string("12345\0\0\0abc\0", 12));
    EXPECT_EQ(pages.n_pages, 1u);
    EXPECT_EQ(out.iov_base, (void *)(uintptr_t)pages.addr);
    // The end of the block is compared, not just its start, so the whole allocation has to lie
    // below 4 GiB.
    EXPECT_LT(pages.addr + pages.n_pages * 4096, UINT64_C(0x100000000));
    EXPECT_TRUE(fw.is_page_range(pages.addr, pages.n_pages));
    // The pages are freed by hand here, so the block must then let go of them with release(), or
    // the next call would free them a second time.
    EXPECT_EQ(BS->FreePages(pages.addr, pages.n_pages), EFI_SUCCESS);
    (void)pages.release();

    // Three pieces spill into a second page.
    ASSERT_EQ(combine_initrds(list, 3, &out, &pages), EFI_SUCCESS);
    // 12 padded bytes plus 4096 make 4108, just over one page.
    EXPECT_EQ(out.iov_len, 12 + 4096u);
    EXPECT_EQ(pages.n_pages, 2u);
    EXPECT_EQ(str(out).substr(12), c);
    EXPECT_EQ(BS->FreePages(pages.addr, pages.n_pages), EFI_SUCCESS);
    (void)pages.release();

    // Refused below 4 GiB: anywhere.
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(combine_initrds(list, 2, &out, &pages), EFI_SUCCESS);
    // One allocation for each of the two joins above, then the refused attempt and its retry
    // without the address limit.
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages), 4u);
    EXPECT_EQ(str(out), std::string("12345\0\0\0abc\0", 12));
    EXPECT_EQ(BS->FreePages(pages.addr, pages.n_pages), EFI_SUCCESS);
    (void)pages.release();
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(Initrd, CombineFailures) {
    char x = 0;
    // Rounding SIZE_MAX - 2 up to a multiple of four would wrap to 0. The lengths are far beyond
    // the one real byte, so the refusal has to come before anything is copied.
    struct iovec huge[] = { { &x, SIZE_MAX - 2 }, { &x, 1 } };
    struct iovec out;
    PageBlock pages;
    EXPECT_EQ(combine_initrds(huge, 2, &out, &pages), EFI_OUT_OF_RESOURCES) << "rounding overflows";
    // Each length is 2^63, already a multiple of four, so rounding succeeds and it is the sum of
    // 2^64 that wraps to 0.
    struct iovec sum[] = { { &x, SIZE_MAX / 2 + 1 }, { &x, SIZE_MAX / 2 + 1 } };
    EXPECT_EQ(combine_initrds(sum, 2, &out, &pages), EFI_OUT_OF_RESOURCES) << "sum overflows";
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages), 0u);
    EXPECT_EQ(console(), "") << "no message";

    struct iovec two[] = { { &x, 1 }, { &x, 1 } };
    // Two failures cover both the attempt below 4 GiB and the one anywhere, after which the code
    // halts. Two pieces are needed, since a single one would be returned without allocating.
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES, 0, 2);
    EXPECT_EXIT(combine_initrds(two, 2, &out, &pages), testing::ExitedWithCode(fake::kHaltExitCode),
                "BS->AllocatePages\\(type, memory_type, n_pages, &addr\\) == EFI_SUCCESS");
}

} // namespace
