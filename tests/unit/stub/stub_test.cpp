// The stub's main flow: section lookup at the start, the order of the steps, the kernel start
// and the common exit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "devicetree.h"
#include "fake-firmware.h"
#include "pe-image-builder.h"
#include "smbios-entry.h"
#include "stub.h"
#include "tovan.h"
#include "util.h"
#include "vmm.h"

using namespace pe_builder;

namespace {

// Boots whole images through run() and stub_efi_entry() on a fake firmware and checks what the
// kernel was given and what is left afterwards. A test builds an image with use_image, may add
// add-ons, load options, a TPM or tables, and then runs the stub. The fixture's LoadImage hook
// keeps the kernel bytes, and its StartImage hook plays the kernel: it records the command line,
// fetches the initrd and calls while_child_runs. That hook is the only place to see state that the
// stub undoes once the kernel returns.
std::vector<uint8_t> kernel_pe() {
    return build(Spec{ .sections = { section(".text", "kernel code") } });
}

// Copies the text without a terminating zero, so callers that need one add it themselves.
std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The text of the file-path node of a device path (empty when there is none).
std::u16string file_node_text(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    // Bytes 2 and 3 of a node hold its length, low byte first, and lead to the next node. The path
    // must be well formed: a zero length would never advance, and a missing end node would let the
    // walk run past the buffer.
    for (const uint8_t *p = (const uint8_t *)dp;; p += p[2] | (size_t)p[3] << 8) {
        if (p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return {};
        // The text starts after the 4-byte node header and is read up to its terminating zero.
        if (p[0] == MEDIA_DEVICE_PATH && p[1] == MEDIA_FILEPATH_DP)
            return std::u16string((const char16_t *)(p + 4));
    }
}

// A processor that is no confidential guest: the SMBIOS extra text is taken.
const vmm_cpu_ops_table plain_cpu = { [](uint32_t, uint32_t) { return cpuid_regs{}; },
                                      [](uint32_t) { return uint64_t{ 0 }; } };

// A devicetree blob with the given root compatible (no dtc needed: header, root node, one property).
std::vector<uint8_t> devicetree_blob(const std::string &compatible) {
    std::vector<uint8_t> strings = bytes("compatible");
    strings.push_back(0);
    // Start of a node, its empty name padded to 4 bytes, a property, the length of its value with
    // the terminating zero, and the offset of its name in the strings block.
    std::vector<uint32_t> words = { 1, 0, 3, (uint32_t)compatible.size() + 1, 0 };
    std::vector<uint8_t> value = bytes(compatible);
    // Adds the terminating zero and pads to 4 bytes: "acme,addon" has 10 characters, so (10 + 1 +
    // 3) / 4 * 4 = 12 bytes.
    value.resize((compatible.size() + 1 + 3) / 4 * 4, 0);
    std::vector<uint8_t> structure;
    // Devicetree numbers are stored high byte first, unlike everything else built in these tests.
    auto be = [](std::vector<uint8_t> &b, uint32_t v) {
        for (int i = 3; i >= 0; i--)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    for (uint32_t w : words)
        be(structure, w);
    structure.insert(structure.end(), value.begin(), value.end());
    be(structure, 2);   // end of node
    be(structure, 9);   // end of tree
    std::vector<uint8_t> blob;
    // The header is ten words, hence 40. For "acme,addon" the structure takes 20 + 12 + 8 = 40
    // bytes, the strings start at 80, and the whole blob is 80 + 11 = 91 bytes long.
    uint32_t struct_off = 40, strings_off = struct_off + (uint32_t)structure.size();
    for (uint32_t v : { 0xd00dfeedu, strings_off + (uint32_t)strings.size(), struct_off, strings_off, 0u, 17u, 16u,
                        0u, (uint32_t)strings.size(), (uint32_t)structure.size() })
        be(blob, v);
    // The order must match the offsets just written: header, structure, strings.
    blob.insert(blob.end(), structure.begin(), structure.end());
    blob.insert(blob.end(), strings.begin(), strings.end());
    return blob;
}

// The root compatible of the devicetree table in place, or "<none>".
std::string installed_compatible() {
    // Asks for the table anew on each call, so the answer shows the state at that moment, during
    // or after the kernel's run.
    const void *t = devicetree_firmware_table();
    if (!t)
        return "<none>";
    const char *c = devicetree_get_compatible(t);
    return c ? c : "<no compatible>";
}

class StubTest : public testing::Test {
protected:
    fake::Firmware fw;
    // The stub's loaded image points into this buffer, so it must stay in place while run() works
    // on it.
    std::vector<uint8_t> uki;
    // Filled by the LoadImage hook. The kernel's loaded image points into it, and tests compare it
    // after the run.
    std::vector<uint8_t> child_bytes;

    // What the kernel image saw while it ran.
    struct ChildView {
        // Adds up over all runs within one test; nothing resets this record between them.
        int runs = 0;
        std::u16string load_options;
        bool has_load_options = false;
        fake::LoadFile2Result initrd;
        bool initrd_served = false;
    } child;
    EFI_STATUS child_status = EFI_SUCCESS;
    // Optional. Called after the command line and initrd were recorded and before the kernel
    // returns to the stub.
    std::function<void()> while_child_runs;

    void SetUp() override {
        fw.bind(ST, BS, RT);
        // A global pointer, put back in TearDown so that tests outside this fixture do not inherit
        // the fake processor.
        vmm_cpu_ops = &plain_cpu;
        fw.on_load_image = [this](fake::LoadImageCall &call, EFI_HANDLE *out) -> EFI_STATUS {
            // The kernel is handed over as a buffer in memory, an add-on only as a device path.
            // This is what tells the two apart.
            if (!call.source_given)
                return load_addon(call, out);
            // A copy of its own, so the bytes can still be compared after the stub has released
            // its buffers.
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
            // LocateDevicePath moves the pointer it is given along the path, so it gets this local
            // one and path stays usable for the load below.
            EFI_DEVICE_PATH_PROTOCOL *dp = path.get();
            EFI_HANDLE h;
            // Has to happen while the kernel runs, because the stub withdraws the initrd once the
            // kernel has returned.
            if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h) == EFI_SUCCESS) {
                child.initrd_served = true;
                child.initrd = fake::load_file2(fw, path);
            }
            if (while_child_runs)
                while_child_runs();
            return child_status;
        };
    }

    void TearDown() override { vmm_cpu_ops = &vmm_hardware_cpu_ops; }

    // The stub's volume, with add-ons below \loader\addons.
    std::unique_ptr<fake::FileSystem> fs;
    void add_addon(const std::u16string &name, std::vector<Section> sections) {
        // The first add-on creates the volume and makes it the device the stub was loaded from;
        // later ones only add files to it.
        if (!fs) {
            fs = std::make_unique<fake::FileSystem>(fw);
            fake::DevicePath volume = fake::DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, EFI_GUID{});
            fw.loaded_image(fw.image)->DeviceHandle = fs->install(nullptr, &volume);
        }
        fs->add_file(u"\\loader\\addons\\" + name, build(Spec{ .sections = std::move(sections) }));
    }
    // The firmware loads an add-on from the file its device path names.
    EFI_STATUS load_addon(fake::LoadImageCall &call, EFI_HANDLE *out) {
        // Without a volume, a device path or a matching file this ends up empty, and the firmware
        // answers that the image was not found.
        auto content = fs && call.device_path ? fs->file(file_node_text(call.device_path->get())) : std::nullopt;
        if (!content)
            return EFI_NOT_FOUND;
        fake::ImageSpec spec;
        spec.parent = call.parent;
        spec.image_base = content->data();
        spec.image_size = content->size();
        // The file content is a local that ends with this function, so the image needs its own
        // copy. The kernel image can do without, as its bytes live in the fixture.
        spec.copy_image = true;
        spec.device_handle = fw.loaded_image(fw.image)->DeviceHandle;
        *out = fw.make_image(spec);
        return EFI_SUCCESS;
    }

    // May be called again within a test: the new image replaces the old one and both fields are
    // set anew. The load options are left as they were.
    void use_image(const Spec &spec) {
        uki = build(spec);
        EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);
        li->ImageBase = uki.data();
        li->ImageSize = uki.size();
    }

    // Searches everything printed since the record was last reset, so tests with several rounds
    // reset it before each one.
    bool logged(const std::string &text) const { return fw.console_utf8().find(text) != std::string::npos; }

    // An unset variable gives no value, which is different from an empty text. A value that is set
    // must end in a zero character.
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
    // Whitespace at both ends is removed, while the two spaces in the middle stay.
    EXPECT_EQ(child.load_options, u"quiet  splash");
    ASSERT_TRUE(child.initrd_served);
    EXPECT_EQ(child.initrd.data, bytes("INITRD-BYTES"));
    // A kernel that returns is reported on the error path whatever its status, so the message
    // appears even with Success, and run() passes that status on.
    EXPECT_TRUE(logged("Error starting kernel image: Success"));
    EXPECT_EQ(var_text(u"StubProfile"), u"0") << "the export steps ran";

    // Everything built on the way was released after the kernel returned.
    EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).empty());
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(StubTest, JoinedInitrdPagesAreFreedAfterTheKernelReturns) {
    // Two pieces force the stub to build a joined copy in pages of its own.
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()), section(".ucode", "UCODE"),
                                  section(".initrd", "INITRD") } });

    size_t pages_while_running = 0;
    while_child_runs = [&] { pages_while_running = fw.live_pages().size(); };
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);

    std::vector<uint8_t> want = bytes("UCODE");
    // "UCODE" has 5 bytes and is padded to 8; "INITRD" then ends at 14 and is padded to 16.
    want.resize(8, 0);
    for (uint8_t c : bytes("INITRD"))
        want.push_back(c);
    want.resize(16, 0);
    EXPECT_EQ(child.initrd.data, want) << "microcode first, each piece padded to 4 bytes";
    // Exactly one page allocation is alive during the kernel's run; the leak check below shows
    // that it is given back.
    EXPECT_EQ(pages_while_running, 1u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(StubTest, PassedCommandLineAndProfile) {
    // Sections before the first .profile are the base. Those after a .profile belong to that
    // profile, so "two-initrd" is part of profile 1.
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
    // The "@1 " in front only selects the profile and is not passed on.
    EXPECT_EQ(child.load_options, u"root=x") << "without Secure Boot the passed line wins";
    // Profile 1 overlays the base .initrd; its .profile follows as a one-file archive, 4-byte aligned.
    const std::vector<uint8_t> &got = child.initrd.data;
    std::vector<uint8_t> head = bytes("two-initrd");
    // "two-initrd" has 10 bytes and is padded to 12, where the archive begins.
    head.resize(12, 0);
    // The comparisons below take iterators up to byte 18, so the data must be longer than that.
    ASSERT_GT(got.size(), head.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 12), head) << "profile 1 overlays the base .initrd";
    // These six characters open a cpio archive in the "newc" format.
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
    // The first run sets the baseline: profile 0 adds no event for its number, so only the
    // sections are counted.
    fw.set_load_options(fw.image, u"@0");
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    size_t profile0_events = tpm.events.size();

    fw.set_load_options(fw.image, u"@4294967295");
    // Drops the events of the first run, so the indexes below start with the second.
    tpm.events.clear();
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);

    // The profile number comes first (PCR 12), then the sections (PCR 11).
    ASSERT_GE(tpm.events.size(), 3u);
    EXPECT_EQ(tpm.events[0].index, 12u);
    std::u16string text(u"4294967295");
    // The number is measured as UTF-16 text with its terminating zero: (10 + 1) * 2 = 22 bytes.
    EXPECT_EQ(tpm.events[0].data, std::vector<uint8_t>((const uint8_t *)text.c_str(),
                                                        (const uint8_t *)text.c_str() + (text.size() + 1) * 2));
    for (size_t i = 1; i < tpm.events.size(); i++)
        EXPECT_EQ(tpm.events[i].index, 11u) << i;
    // Profile 0 is not measured, and UINT32_MAX does not pick up the profile's own section.
    EXPECT_EQ(profile0_events, 2 * 3u) << "name and contents of .tovan, .cmdline and profile 0's .profile";
    // One event for the profile number, then name and contents of .tovan and .cmdline, 5 in all.
    EXPECT_EQ(tpm.events.size(), 1 + 2 * 2u);

    EXPECT_EQ(var_text(u"StubPcrKernelImage"), u"11");
    // The profile was measured, but the credential archives (no files) report "not measured":
    // the parameters flag ends at 0 and its variable stays unwritten.
    EXPECT_FALSE(var_text(u"StubPcrKernelParameters"));
    EXPECT_FALSE(var_text(u"StubPcrInitRDSysExts"));
}

// The add-on command line goes onto the line before the SMBIOS extra text, and is measured first.
TEST_F(StubTest, AddonCommandLineBeforeSmbiosExtra) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    // An SMBIOS structure of type 11 (OEM strings), 5 bytes long, with handle 0 and one string,
    // which follows directly behind it.
    std::vector<uint8_t> oem = { 11, 5, 0, 0, 1 };
    for (uint8_t c : bytes("io.kelvarn.stub.kernel-cmdline-extra=from-smbios"))
        oem.push_back(c);
    // Two zeros close the string and the string list. Then comes the end-of-table structure: type
    // 127, length 4, handle 0 and its own two zeros.
    for (uint8_t b : { 0, 0, 127, 4, 0, 0, 0, 0 })
        oem.push_back(b);
    std::vector<uint8_t> entry = smbios3_entry_point(oem);
    ASSERT_EQ(BS->InstallConfigurationTable((EFI_GUID *)&EFI_SMBIOS3_TABLE_GUID, entry.data()), EFI_SUCCESS);
    add_addon(u"extra.addon.efi", { section(".cmdline", "from-addon") });
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()), section(".cmdline", "base") } });

    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    EXPECT_EQ(child.load_options, u"base from-addon from-smbios");
    std::vector<std::u16string> measured;
    for (auto &e : tpm.events)
        if (e.index == 12)
            measured.emplace_back((const char16_t *)e.data.data());
    // The embedded "base" is missing here because the command line section is measured into PCR 11
    // with the other sections.
    EXPECT_EQ(measured, (std::vector<std::u16string>{ u"from-addon", u"from-smbios" }));
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// A firmware devicetree fixup protocol that refuses every blob.
EFI_STATUS EFIAPI refusing_fixup(EFI_DT_FIXUP_PROTOCOL *, void *, UINTN *, uint32_t) {
    // This status is what appears as "Device error" in the two messages checked below.
    return EFI_DEVICE_ERROR;
}

// The embedded devicetree and an add-on's: while the kernel runs the add-on's is the table; after
// it returned the firmware's own table (or none) is back and none of the copies is allocated, also
// when the installations failed.
TEST_F(StubTest, DevicetreeRestoreAfterEmbeddedAndAddon) {
    // Stays alive for all rounds, because the configuration table holds a pointer to this data.
    std::vector<uint8_t> firmware_dt = devicetree_blob("acme,firmware");
    struct Case {
        const char *what;
        bool firmware_table, fixup_refuses;
        const char *while_running, *after;
    } cases[] = {
        { "firmware table", true, false, "acme,addon", "acme,firmware" },
        { "no firmware table", false, false, "acme,addon", "<none>" },
        { "installations fail, no firmware table", false, true, "<none>", "<none>" },
        { "installations fail, firmware table", true, true, "acme,firmware", "acme,firmware" },
    };
    EFI_DT_FIXUP_PROTOCOL refusing = { 0x00010000, refusing_fixup };
    add_addon(u"board.addon.efi", { section(".dtb", devicetree_blob("acme,addon")) });
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()),
                                  section(".dtb", devicetree_blob("acme,embedded")) } });
    std::string seen;
    // Looks while the kernel runs; after run() returns, the stub has already put the old table
    // back.
    while_child_runs = [&] { seen = installed_compatible(); };

    for (auto &c : cases) {
        // Otherwise a message from an earlier round could satisfy the checks of this one.
        fw.con_out.reset_record();
        void *firmwares = c.firmware_table ? firmware_dt.data() : nullptr;
        // Installing a null pointer removes a table, and UEFI reports an error when there is none
        // to remove, so that call is skipped if nothing is installed.
        if (firmwares || fw.config_table(EFI_DEVICE_TREE_TABLE_GUID))
            ASSERT_EQ(BS->InstallConfigurationTable((EFI_GUID *)&EFI_DEVICE_TREE_TABLE_GUID, firmwares), EFI_SUCCESS);
        EFI_HANDLE fixup = c.fixup_refuses ? fw.install(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &refusing) : nullptr;

        EXPECT_EQ(run(fw.image), EFI_SUCCESS) << c.what;
        EXPECT_EQ(seen, c.while_running) << c.what;
        EXPECT_EQ(installed_compatible(), c.after) << c.what;
        // Compares the pointer as well, so a copy with the same contents would not pass for the
        // firmware's own table.
        EXPECT_EQ(fw.config_table(EFI_DEVICE_TREE_TABLE_GUID), firmwares) << c.what;
        EXPECT_TRUE(fw.leak_free()) << c.what << "\n" << fw.ledger_report();
        if (c.fixup_refuses) {
            EXPECT_TRUE(logged("Error loading embedded devicetree, ignoring: Device error")) << fw.console_utf8();
            EXPECT_TRUE(logged("Error loading addon devicetree, ignoring: Device error")) << fw.console_utf8();
            // The next round installs the protocol anew and must not find the old one.
            fw.uninstall(fixup, EFI_DT_FIXUP_PROTOCOL_GUID);
        }
    }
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
    // A start value the run cannot produce: if the hook were never called, the comparison with 0
    // would fail instead of passing by accident.
    size_t switches_while_running = 99;
    while_child_runs = [&] { switches_while_running = console.set_calls.size(); };

    use_image(Spec{ .sections = { section(".tovan", kernel_pe()) } });
    EXPECT_EQ(run(fw.image), EFI_SUCCESS);
    EXPECT_EQ(switches_while_running, 0u);
    ASSERT_EQ(console.set_calls.size(), 1u);
    EXPECT_EQ(console.set_calls[0], EfiConsoleControlScreenText);

    // A boot that ends before the kernel start does not switch.
    console.mode = EfiConsoleControlScreenGraphics;
    // Without a .tovan section run() ends before a kernel is loaded, so the count of switches
    // stays at 1.
    use_image(Spec{ .sections = { section(".cmdline", "x") } });
    EXPECT_EQ(run(fw.image), EFI_NOT_FOUND);
    EXPECT_EQ(console.set_calls.size(), 1u);
}

TEST_F(StubTest, FailuresBeforeTheKernelStart) {
    auto with_bad_lfanew = [] {
        auto img = build(Spec{ .sections = { section(".tovan", kernel_pe()) } });
        // The field at 0x3c says where the PE header starts; 0x20 would put it inside the 64-byte
        // DOS header.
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
        // Clears the console so that a message must come from this case.
        fw.con_out.reset_record();
        uki = c.img;
        EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);
        li->ImageBase = uki.data();
        li->ImageSize = uki.size();
        // An empty text leaves the options of the previous round in place, which works because the
        // only case without options comes first.
        if (!c.options.empty())
            fw.set_load_options(fw.image, c.options);
        EXPECT_EQ(run(fw.image), c.status) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what << "\n" << fw.console_utf8();
        EXPECT_TRUE(fw.leak_free()) << c.what << "\n" << fw.ledger_report();
    }
    EXPECT_EQ(child.runs, 0);
    // None of these images gets as far as loading the kernel, let alone starting it.
    EXPECT_TRUE(fw.load_image_calls.empty());
}

TEST_F(StubTest, ProfileZeroOfAnImageWithoutProfilesBoots) {
    use_image(Spec{ .sections = { section(".tovan", kernel_pe()), section(".cmdline", "plain") } });
    // Number 0 is accepted without any .profile section, whereas 5 is refused in the test above.
    // Nothing follows the number, so the embedded command line is used.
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
    // An image without a kernel makes the entry point return soon, with one error line logged.
    use_image(Spec{ .sections = { section(".cmdline", "x") } });
    // Cleared so that the checks below prove that the entry point itself stored the three tables.
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
    // The pause depends on this count, so leftovers from another test would change it.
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
    // Needed before the first allocation, as xnew and xmalloc go through the boot services.
    fw.bind(ST, BS, RT);
    NamedAddon *a = xnew(NamedAddon, 2);
    // Each record owns two blocks, so with the array itself five blocks have to be freed.
    for (int i = 0; i < 2; i++)
        a[i] = { (CHAR16 *)xmalloc(4), xmalloc(8), 8 };
    named_addon_free_many(a, 2);
    // A null array is fine as long as the count is 0; with a count of 1 the assertion below halts.
    named_addon_free_many(nullptr, 0);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    EXPECT_EXIT(named_addon_free_many(nullptr, 1), testing::ExitedWithCode(fake::kHaltExitCode), "a \\|\\| n == 0");
}

} // namespace
