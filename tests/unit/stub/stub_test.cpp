// The stub's main flow: section lookup at the start, the order of the steps, the kernel start
// and the common exit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake-firmware.h"
#include "pe-image-builder.h"
#include "stub.h"
#include "tovan.h"
#include "util.h"

using namespace pe_builder;

namespace {

std::vector<uint8_t> kernel_pe() {
    return build(Spec{ .sections = { section(".text", "kernel code") } });
}

std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

class StubTest : public testing::Test {
protected:
    fake::Firmware fw;
    std::vector<uint8_t> uki;
    std::vector<uint8_t> child_bytes;

    // What the kernel image saw while it ran.
    struct ChildView {
        int runs = 0;
        std::u16string load_options;
        bool has_load_options = false;
        fake::LoadFile2Result initrd;
        bool initrd_served = false;
    } child;
    EFI_STATUS child_status = EFI_SUCCESS;
    std::function<void()> while_child_runs;

    void SetUp() override {
        fw.bind(ST, BS, RT);
        fw.on_load_image = [this](fake::LoadImageCall &call, EFI_HANDLE *out) {
            child_bytes = call.source;
            fake::ImageSpec spec;
            spec.parent = call.parent;
            spec.image_base = child_bytes.data();
            spec.image_size = child_bytes.size();
            *out = fw.make_image(spec);
            return EFI_SUCCESS;
        };
        fw.on_start_image = [this](EFI_HANDLE image) {
            child.runs++;
            EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(image);
            if (li->LoadOptions) {
                child.has_load_options = true;
                child.load_options = std::u16string((const char16_t *)li->LoadOptions);
            }
            fake::DevicePath path = fake::DevicePath().vendor_media(TOVAN_EFI_INITRD_MEDIA_GUID);
            EFI_DEVICE_PATH_PROTOCOL *dp = path.get();
            EFI_HANDLE h;
            if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h) == EFI_SUCCESS) {
                child.initrd_served = true;
                child.initrd = fake::load_file2(fw, path);
            }
            if (while_child_runs)
                while_child_runs();
            return child_status;
        };
    }

    void use_image(const Spec &spec) {
        uki = build(spec);
        EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);
        li->ImageBase = uki.data();
        li->ImageSize = uki.size();
    }

    bool logged(const std::string &text) const { return fw.console_utf8().find(text) != std::string::npos; }

    std::optional<std::u16string> var_text(std::u16string_view name) const {
        auto v = fw.var(name, LOADER_VENDOR_GUID);
        if (!v)
            return std::nullopt;
        return std::u16string((const char16_t *)v->data.data());
    }
};

TEST_F(StubTest, BootsKernelWithEmbeddedCommandLineAndInitrd) {
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()), section(".cmdline", " quiet  splash\n"),
                                  section(".initrd", "INITRD-BYTES") } });

    EXPECT_EQ(run(fw.image), EFI_SUCCESS);

    EXPECT_EQ(child.runs, 1);
    EXPECT_EQ(child_bytes, kernel_pe()) << "the .tovan bytes are what gets loaded";
    EXPECT_EQ(child.load_options, u"quiet  splash");
    ASSERT_TRUE(child.initrd_served);
    EXPECT_EQ(child.initrd.data, bytes("INITRD-BYTES"));
    EXPECT_TRUE(logged("Error starting kernel image: Success"));
    EXPECT_EQ(var_text(u"StubProfile"), u"0") << "the export steps ran";

    // Everything built on the way was released after the kernel returned.
    EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).empty());
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(StubTest, JoinedInitrdPagesAreFreedAfterTheKernelReturns) {
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()), section(".ucode", "UCODE"),
                                  section(".initrd", "INITRD") } });

    size_t pages_while_running = 0;
    while_child_runs = [&] { pages_while_running = fw.live_pages().size(); };
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);

    std::vector<uint8_t> want = bytes("UCODE");
    want.resize(8, 0);
    for (uint8_t c : bytes("INITRD"))
        want.push_back(c);
    want.resize(16, 0);
    EXPECT_EQ(child.initrd.data, want) << "microcode first, each piece padded to 4 bytes";
    EXPECT_EQ(pages_while_running, 1u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(StubTest, PassedCommandLineAndProfile) {
    use_image(Spec{ .sections = {
                            section(".tovan", kernel_pe()),
                            section(".cmdline", "base"),
                            section(".initrd", "base-initrd"),
                            section(".profile", "ID=one"),
                            section(".profile", "ID=two"),
                            section(".initrd", "two-initrd"),
                    } });
    fw.set_load_options(fw.image, u"@1 root=x");

    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    EXPECT_EQ(child.load_options, u"root=x") << "without Secure Boot the passed line wins";
    // Profile 1 overlays the base .initrd; its .profile follows as a one-file archive, 4-byte aligned.
    const std::vector<uint8_t> &got = child.initrd.data;
    std::vector<uint8_t> head = bytes("two-initrd");
    head.resize(12, 0);
    ASSERT_GT(got.size(), head.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 12), head) << "profile 1 overlays the base .initrd";
    EXPECT_EQ(std::string(got.begin() + 12, got.begin() + 18), "070701");
    std::string archive(got.begin() + 12, got.end());
    EXPECT_NE(archive.find("ID=two"), std::string::npos);
    EXPECT_EQ(archive.find("ID=one"), std::string::npos);
    EXPECT_EQ(var_text(u"StubProfile"), u"1");
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(StubTest, MeasurementOrderAndPcrVariables) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()), section(".cmdline", "c"),
                                  section(".profile", "ID=p") } });
    fw.set_load_options(fw.image, u"@0");
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    size_t profile0_events = tpm.events.size();

    fw.set_load_options(fw.image, u"@4294967295");
    tpm.events.clear();
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);

    // The profile number comes first (PCR 12), then the sections (PCR 11).
    ASSERT_GE(tpm.events.size(), 3u);
    EXPECT_EQ(tpm.events[0].index, 12u);
    std::u16string text(u"4294967295");
    EXPECT_EQ(tpm.events[0].data, std::vector<uint8_t>((const uint8_t *)text.c_str(),
                                                        (const uint8_t *)text.c_str() + (text.size() + 1) * 2));
    for (size_t i = 1; i < tpm.events.size(); i++)
        EXPECT_EQ(tpm.events[i].index, 11u) << i;
    // Profile 0 is not measured, and UINT32_MAX does not pick up the profile's own section.
    EXPECT_EQ(profile0_events, 2 * 3u) << "name and contents of .tovan, .cmdline and profile 0's .profile";
    EXPECT_EQ(tpm.events.size(), 1 + 2 * 2u);

    EXPECT_EQ(var_text(u"StubPcrKernelImage"), u"11");
    // The profile was measured, but the credential archives (no files) report "not measured":
    // the parameters flag ends at 0 and its variable stays unwritten.
    EXPECT_FALSE(var_text(u"StubPcrKernelParameters"));
    EXPECT_FALSE(var_text(u"StubPcrInitRDSysExts"));
}

TEST_F(StubTest, NoPcrVariablesWithoutTpm) {
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()) } });
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    for (auto name : { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                       u"StubPcrInitRDConfExts" })
        EXPECT_FALSE(var_text(name)) << fake::utf8(name);
}

TEST_F(StubTest, TextModeIsRestoredOnlyAfterTheKernelRan) {
    fake::ConsoleControl console(fw);
    console.install();
    console.mode = EfiConsoleControlScreenGraphics;
    size_t switches_while_running = 99;
    while_child_runs = [&] { switches_while_running = console.set_calls.size(); };

    use_image(Spec{ .sections = { section(".tovan", kernel_pe()) } });
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    EXPECT_EQ(switches_while_running, 0u);
    ASSERT_EQ(console.set_calls.size(), 1u);
    EXPECT_EQ(console.set_calls[0], EfiConsoleControlScreenText);

    // A boot that ends before the kernel start does not switch.
    console.mode = EfiConsoleControlScreenGraphics;
    use_image(Spec{ .sections = { section(".cmdline", "x") } });
    EXPECT_EQ(run(fw.image), EFI_NOT_FOUND);
    EXPECT_EQ(console.set_calls.size(), 1u);
}

TEST_F(StubTest, FailuresBeforeTheKernelStart) {
    auto with_bad_lfanew = [] {
        auto img = build(Spec{ .sections = { section(".tovan", kernel_pe()) } });
        put32(img, 0x3c, 0x20);
        return img;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> img;
        std::u16string options;
        EFI_STATUS status;
        const char *message;
    } cases[] = {
        { "e_lfanew 0x20", with_bad_lfanew(), u"", EFI_LOAD_ERROR,
          "@find_sections: Unable to locate PE section table: Load error" },
        { "no .tovan", build(Spec{ .sections = { section(".cmdline", "x") } }), u"a b", EFI_NOT_FOUND,
          "@find_sections: Image lacks .tovan section." },
        { "profile 5 of an image without profiles", build(Spec{ .sections = { section(".tovan", kernel_pe()) } }),
          u"@5", EFI_NOT_FOUND, "@find_sections: Unable to locate embedded per-profile PE sections: Not found" },
        { "profile 1 of one profile",
          build(Spec{ .sections = { section(".tovan", kernel_pe()), section(".profile", "ID=0") } }), u"@1 x",
          EFI_NOT_FOUND, "Unable to locate embedded per-profile PE sections: Not found" },
    };
    for (auto &c : cases) {
        fw.con_out.reset_record();
        uki = c.img;
        EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);
        li->ImageBase = uki.data();
        li->ImageSize = uki.size();
        if (!c.options.empty())
            fw.set_load_options(fw.image, c.options);
        EXPECT_EQ(run(fw.image), c.status) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what << "\n" << fw.console_utf8();
        EXPECT_TRUE(fw.leak_free()) << c.what << "\n" << fw.ledger_report();
    }
    EXPECT_EQ(child.runs, 0);
    EXPECT_TRUE(fw.load_image_calls.empty());
}

TEST_F(StubTest, ProfileZeroOfAnImageWithoutProfilesBoots) {
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()), section(".cmdline", "plain") } });
    fw.set_load_options(fw.image, u"@0");
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    EXPECT_EQ(child.load_options, u"plain");
}

TEST_F(StubTest, NoLoadedImageProtocol) {
    fw.fail(fake::Call::HandleProtocol, EFI_UNSUPPORTED);
    EXPECT_EQ(run(fw.image), EFI_UNSUPPORTED);
    EXPECT_TRUE(logged("@run: Error getting a LoadedImageProtocol handle: Unsupported"));
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(StubTest, EntryStoresTablesAndWaitsBeforeReturning) {
    use_image(Spec{ .sections = { section(".cmdline", "x") } });
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
    log_pending_count = 0;
    EXPECT_EQ(stub_efi_entry(fw.image, fw.st), EFI_NOT_FOUND);
    EXPECT_EQ(ST, fw.st);
    EXPECT_EQ(BS, fw.bs);
    EXPECT_EQ(RT, fw.rt);
    // One error line was logged: one 2.5 s pause before handing back to the firmware.
    ASSERT_FALSE(fw.stalls.empty());
    EXPECT_EQ(fw.stalls.back(), 2500000u);
}

TEST(NamedAddonFreeMany, FreesRecordsAndArray) {
    fake::Firmware fw;
    fw.bind(ST, BS, RT);
    NamedAddon *a = xnew(NamedAddon, 2);
    for (int i = 0; i < 2; i++)
        a[i] = { (CHAR16 *)xmalloc(4), xmalloc(8), 8 };
    named_addon_free_many(a, 2);
    named_addon_free_many(nullptr, 0);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    EXPECT_EXIT(named_addon_free_many(nullptr, 1), testing::ExitedWithCode(fake::kHaltExitCode), "a \\|\\| n == 0");
}

} // namespace
