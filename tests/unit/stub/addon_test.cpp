// The add-on loader: which directory entries are taken and in what order, the section checks,
// what is collected, and the Secure Boot paths through the shim lock protocol and the firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "addon.h"
#include "efi-string.h"
#include "fake-firmware.h"
#include "file-util.h"
#include "pe-image-builder.h"
#include "secure-boot.h"
#include "util.h"

using namespace pe_builder;

namespace {

// Runs load_addons against an emulated firmware and checks what it collects, what it prints, and
// which images it loads and unloads. A test puts images into the emulated file system, calls
// load(), and compares the results kept in the fixture. LoadImage is served by a hook that finds
// the file through its device path, records it, and asks Security2 when Secure Boot is on. The two
// fake verifiers keep their accept lists in static members, so these are cleared before each test.
// Results stay in the fixture between calls, so a second load() appends, and tear-down frees them
// before it checks that images, files and memory balance.
const char16_t kDir[] = u"\\loader\\addons";

// The default machine is the value the tests expect to be accepted; the i386 case overrides it
// with 0x14c and expects a load error.
std::vector<uint8_t> addon_image(std::vector<Section> sections, uint16_t machine = 0x8664) {
    return build(Spec{ .machine = machine, .sections = std::move(sections) });
}

// Walks the device path node by node and returns the text of the first file path node, or an empty
// string if the end node comes first. The path must be well formed: a node length of 0 would keep
// the loop on the same node for ever.
std::u16string file_node_text(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    const uint8_t *p = (const uint8_t *)dp;
    for (;;) {
        // Bytes 2 and 3 hold the node's whole length, header included, low byte first: 0x2a, 0x01
        // gives 0x12a. Adding it to p therefore lands on the next node.
        size_t len = p[2] | (size_t)p[3] << 8;
        // Both bytes are compared because a node that ends just one instance of a multi-instance
        // path has the same type with another subtype.
        if (p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return {};
        // The text starts after the 4-byte header and is read up to its NUL, so the node has to be
        // terminated.
        if (p[0] == MEDIA_DEVICE_PATH && p[1] == MEDIA_FILEPATH_DP)
            return std::u16string((const char16_t *)(p + 4));
        p += len;
    }
}

// The firmware's own image check, by Security2: it accepts images in its database only.
struct FirmwareDatabase {
    // Tests compare this function pointer with authenticate to see whether an override is in place
    // or has been undone.
    EFI_SECURITY2_ARCH_PROTOCOL proto{ &FirmwareDatabase::authenticate };
    // Keyed by the complete image bytes, so a single changed byte makes an image unknown. It is
    // static because authenticate is a plain function that gets no pointer to this struct.
    static inline std::set<std::vector<uint8_t>> trusted;
    static EFI_STATUS EFIAPI authenticate(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *,
                                          void *buffer, UINTN size, BOOLEAN) {
        const uint8_t *b = (const uint8_t *)buffer;
        return trusted.count(std::vector<uint8_t>(b, b + size)) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    }
};

// A first-stage loader: its shim lock protocol accepts images it was told about.
struct FakeShim {
    // Just the first entry is served; code that called through either of the null ones would crash
    // the test.
    SHIM_LOCK_PROTOCOL proto{ &FakeShim::verify, nullptr, nullptr };
    static inline std::set<std::vector<uint8_t>> trusted;
    // Counts refused images too, so zero proves that the shim was not asked at all.
    static inline size_t calls = 0;
    static EFI_STATUS SYSVABI verify(const void *buffer, uint32_t size) {
        calls++;
        const uint8_t *b = (const uint8_t *)buffer;
        // The refusal status differs from the database's EFI_SECURITY_VIOLATION, so the status
        // printed for a refused add-on tells whose verdict was reported.
        return trusted.count(std::vector<uint8_t>(b, b + size)) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    }
};

class AddonTest : public testing::Test {
protected:
    fake::Firmware fw;
    fake::FileSystem fs{ fw };
    fake::DevicePath volume = fake::DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, EFI_GUID{});
    EFI_HANDLE device = nullptr;
    FirmwareDatabase database;
    FakeShim shim;

    // Results, as the main flow holds them.
    CHAR16 *cmdline = nullptr;
    // Null and zero are the starting state for load_addons, and also what tear-down frees if
    // nothing was collected.
    NamedAddon *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
    size_t n_dt = 0, n_initrd = 0, n_ucode = 0;

    std::vector<std::u16string> loaded;              // file paths LoadImage was asked for, in order
    std::map<std::u16string, uint64_t> image_size;   // ImageSize to report instead of the file's size
    // Becomes true once a load finds Security2's entry replaced, and then stays true for the rest
    // of the test.
    bool hooks_seen_during_load = false;

    void SetUp() override {
        fw.bind(ST, BS, RT);
        // Static members outlive the fixture, which is built anew for each test; without this, an
        // image trusted in one test would still pass in the next.
        FirmwareDatabase::trusted.clear();
        FakeShim::trusted.clear();
        FakeShim::calls = 0;
        device = fs.install(nullptr, &volume);
        // load_addons gets this loaded image and finds the volume through its handle; tests change
        // the field to take the volume away.
        fw.loaded_image(fw.image)->DeviceHandle = device;

        // The firmware loads the file the device path names; under Secure Boot it asks Security2.
        fw.on_load_image = [this](fake::LoadImageCall &call, EFI_HANDLE *out) -> EFI_STATUS {
            EXPECT_FALSE(call.boot_policy);
            EXPECT_EQ(call.parent, fw.image);
            // The add-on must be named by path rather than passed as a buffer, since the rest of
            // the hook works from the device path.
            EXPECT_FALSE(call.source_given);
            if (!call.device_path)
                return EFI_INVALID_PARAMETER;
            std::u16string path = file_node_text(call.device_path->get());
            // Recorded before the lookup and the check, so the list holds attempts, including
            // files that are then missing or refused.
            loaded.push_back(path);
            auto content = fs.file(path);
            if (!content)
                return EFI_NOT_FOUND;
            // Looked up on each load, so a test can change the Secure Boot variable between two
            // calls. With Secure Boot off this is null and the file loads unchecked.
            auto *sec2 = secure_boot_on() ? (EFI_SECURITY2_ARCH_PROTOCOL *)security2() : nullptr;
            if (sec2) {
                hooks_seen_during_load |= sec2->FileAuthentication != FirmwareDatabase::authenticate;
                // Called through the protocol field rather than by name, so an override installed
                // by load_addons is what decides.
                EFI_STATUS err = sec2->FileAuthentication(sec2, call.device_path->get(), content->data(),
                                                          content->size(), false);
                if (err != EFI_SUCCESS)
                    return err;
            }
            fake::ImageSpec spec;
            spec.parent = call.parent;
            spec.image_base = content->data();
            spec.image_size = content->size();
            spec.copy_image = true;
            spec.device_handle = device;
            *out = fw.make_image(spec);
            // Changes the reported size alone: the image is still made from the full content, so
            // it is the bounds check that has to reject a section, not missing data.
            if (image_size.count(path))
                fw.loaded_image(*out)->ImageSize = image_size[path];
            return EFI_SUCCESS;
        };
    }

    void TearDown() override {
        // The collected results belong to the caller, so they have to be freed before the leak
        // check below or they would be counted as leaks.
        named_addon_free_many(dt, n_dt);
        named_addon_free_many(initrd, n_initrd);
        named_addon_free_many(ucode, n_ucode);
        pool_free(cmdline);
        // Nothing loaded stays loaded; nothing opened stays open; nothing allocated stays.
        size_t made = 0;
        // Counts handles rather than successful statuses, because a load refused by policy can
        // still return a handle that must be unloaded.
        for (auto &c : fw.load_image_calls)
            made += c.image != nullptr;
        EXPECT_EQ(fw.unload_image_calls.size(), made);
        EXPECT_EQ(fw.calls(fake::Call::StartImage), 0u) << "add-ons are never started";
        EXPECT_TRUE(fs.all_closed()) << fs.open_report();
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    // A missing variable, an empty one and a first byte of 0 all count as off.
    bool secure_boot_on() {
        auto v = fw.var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID);
        return v && !v->data.empty() && v->data[0];
    }
    void *security2() {
        auto hs = fw.handles_with(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
        return hs.empty() ? nullptr : fw.protocol(hs[0], EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    }
    // Has to run before load(). Without it there is no Security2 protocol for the hook to ask.
    void secure_boot(bool with_shim) {
        fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, std::vector<uint8_t>{ 1 });
        fw.install(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &database.proto);
        if (with_shim)
            fw.install(nullptr, SHIM_LOCK_PROTOCOL_GUID, &shim.proto);
    }

    // Returns the exact bytes stored, so that a caller can insert them into one of the trusted
    // sets.
    std::vector<uint8_t> put(const std::u16string &name, std::vector<uint8_t> image) {
        fs.add_file(std::u16string(kDir) + u"\\" + name, image);
        return image;
    }

    // Passes the fixture's result fields by address, so repeated calls continue from what earlier
    // ones left there. A null uname stands for a UKI without a release.
    EFI_STATUS load(const char *uname = nullptr, const char16_t *dir = kDir) {
        return load_addons(fw.image, fw.loaded_image(fw.image), (const CHAR16 *)dir, uname, &cmdline, &dt, &n_dt,
                           &initrd, &n_initrd, &ucode, &n_ucode);
    }

    // The marker keeps a command line that was never set apart from one that is empty.
    std::u16string joined() const { return cmdline ? std::u16string((const char16_t *)cmdline) : u"<null>"; }
    std::string console() const { return fw.console_utf8(); }
    // Built from the size rather than up to a NUL, so surplus or missing bytes show up in a
    // comparison.
    static std::string blob(const NamedAddon &a) { return std::string((const char *)a.blob, a.blob_size); }
    static std::u16string name(const NamedAddon &a) { return std::u16string((const char16_t *)a.filename); }
};

// The suffix matches in either case, but sorting is by code unit, so "C" (0x43) comes before "a"
// (0x61), then "b" and "n".
TEST_F(AddonTest, NameFiltersAndCodeUnitOrder) {
    put(u"b.addon.efi", addon_image({ section(".cmdline", "b") }));
    // Blanks at both ends are dropped while the inner run of three stays, giving "C   upper" in
    // the joined line.
    put(u"C.addon.efi", addon_image({ section(".cmdline", "  C   upper ") }));
    put(u"a.ADDON.EFI", addon_image({ section(".cmdline", "a") }));
    // 245 letters and the 10 characters of ".addon.efi" make 255, the longest name taken; the "m"
    // name below has 256 and is skipped.
    put(std::u16string(255 - 10, 'n') + u".addon.efi", addon_image({ section(".cmdline", "long") }));
    // All of these are passed over without a word.
    put(u".hidden.addon.efi", addon_image({ section(".cmdline", "hidden") }));
    put(u"caf\u00e9.addon.efi", addon_image({ section(".cmdline", "non-ascii") }));
    put(std::u16string(256 - 10, 'm') + u".addon.efi", addon_image({ section(".cmdline", "too-long") }));
    put(u"plain.efi", addon_image({ section(".cmdline", "plain") }));
    put(u"x.addon.efi.bak", addon_image({ section(".cmdline", "bak") }));
    // The name would pass the filter, so this entry has to be skipped for being a directory.
    fs.add_dir(std::u16string(kDir) + u"\\d.addon.efi");

    EXPECT_EQ(load(), EFI_SUCCESS);

    std::u16string d = std::u16string(kDir) + u"\\";
    EXPECT_EQ(loaded, (std::vector<std::u16string>{ d + u"C.addon.efi", d + u"a.ADDON.EFI", d + u"b.addon.efi",
                                                    d + std::u16string(245, 'n') + u".addon.efi" }));
    EXPECT_EQ(joined(), u"C   upper a b long");
    EXPECT_EQ(console(), "") << "filtered names are not reported";
}

TEST_F(AddonTest, NameListGrowsPastItsSlots) {
    // 16 slots at first, then 31, then 46: every name must survive each growth.
    std::vector<std::u16string> expected;
    // Forty names exceed both 16 and 31 slots, so the list has to grow twice. Starting at 100
    // gives each name three digits, which makes code unit order equal to numeric order.
    for (int i = 0; i < 40; i++) {
        std::u16string s = fake::u16("a" + std::to_string(100 + i) + ".addon.efi");
        put(s, addon_image({ section(".initrd", "i" + std::to_string(i)) }));
        expected.push_back(std::u16string(kDir) + u"\\" + s);
    }
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(loaded, expected);
    // An assertion that stops the test, because initrd[39] is read next.
    ASSERT_EQ(n_initrd, 40u);
    EXPECT_EQ(blob(initrd[39]), "i39");
}

TEST_F(AddonTest, CollectsEachKindWithItsFileName) {
    put(u"1.addon.efi", addon_image({ section(".cmdline", "one=1"), section(".dtb", "DTB1"),
                                      section(".initrd", "INITRD1"), section(".ucode", "UCODE1") }));
    put(u"2.addon.efi", addon_image({ section(".initrd", "INITRD2") }));

    EXPECT_EQ(load(), EFI_SUCCESS);

    EXPECT_EQ(joined(), u"one=1");
    ASSERT_EQ(n_dt, 1u);
    EXPECT_EQ(name(dt[0]), u"1.addon.efi");
    EXPECT_EQ(blob(dt[0]), "DTB1");
    ASSERT_EQ(n_initrd, 2u);
    EXPECT_EQ(blob(initrd[0]), "INITRD1");
    EXPECT_EQ(name(initrd[1]), u"2.addon.efi");
    EXPECT_EQ(blob(initrd[1]), "INITRD2");
    ASSERT_EQ(n_ucode, 1u);
    EXPECT_EQ(blob(ucode[0]), "UCODE1");

    // A second directory appends to the same results, after what is there.
    fs.add_file(u"\\EFI\\uki.efi.extra.d\\x.addon.efi",
                addon_image({ section(".cmdline", "two=2"), section(".initrd", "INITRD3") }));
    // The fixture still holds the first call's results, so the new command line is joined with one
    // space and INITRD3 lands at index 2.
    EXPECT_EQ(load(nullptr, u"\\EFI\\uki.efi.extra.d"), EFI_SUCCESS);
    EXPECT_EQ(joined(), u"one=1 two=2");
    ASSERT_EQ(n_initrd, 3u);
    EXPECT_EQ(blob(initrd[2]), "INITRD3");
    // The second directory has no .dtb section, so the count stays as it was.
    EXPECT_EQ(n_dt, 1u);
}

// Null result pointers switch off collecting, not the work: the add-on is still loaded once and
// unloaded once.
TEST_F(AddonTest, NullResultsCollectNothingButStillLoadAndUnload) {
    put(u"a.addon.efi", addon_image({ section(".cmdline", "c"), section(".dtb", "D"), section(".initrd", "I"),
                                      section(".ucode", "U") }));
    EXPECT_EQ(load_addons(fw.image, fw.loaded_image(fw.image), (const CHAR16 *)kDir, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(fw.unload_image_calls.size(), 1u);
}

// A .uname is accepted if the release starts with it: "6.1." and "6.1.0-test" fit "6.1.0-test",
// while "6.2" differs at its third character and "6.1.0-test-2" is longer than the release. A
// refusal skips that one add-on and the call still succeeds. The leading letters fix the order in
// which the cases are processed.
TEST_F(AddonTest, SectionChecksRefuseAndGoOn) {
    const char *release = "6.1.0-test";
    struct Case {
        const char16_t *file;
        std::vector<uint8_t> image;
        const char *message;   // empty: accepted
    } cases[] = {
        { u"a-osrel.addon.efi", addon_image({ section(".osrel", "ID=x\n") }),
          "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a-osrel.addon.efi, "
          "ignoring: Not found" },
        { u"b-i386.addon.efi", addon_image({ section(".cmdline", "i386") }, 0x14c),
          "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in b-i386.addon.efi, "
          "ignoring: Load error" },
        { u"c-uki.addon.efi", addon_image({ section(".cmdline", "uki"), section(".tovan", "kernel") }),
          "c-uki.addon.efi is a UKI, not an addon, ignoring." },
        { u"d-other.addon.efi", addon_image({ section(".cmdline", "other"), section(".uname", "6.2") }),
          ".uname mismatch between d-other.addon.efi and UKI, ignoring" },
        { u"e-longer.addon.efi", addon_image({ section(".cmdline", "longer"), section(".uname", "6.1.0-test-2") }),
          ".uname mismatch between e-longer.addon.efi and UKI, ignoring" },
        { u"f-prefix.addon.efi", addon_image({ section(".cmdline", "prefix"), section(".uname", "6.1.") }), "" },
        { u"g-exact.addon.efi", addon_image({ section(".cmdline", "exact"), section(".uname", "6.1.0-test") }), "" },
        { u"h-none.addon.efi", addon_image({ section(".cmdline", "none") }), "" },
    };
    for (auto &c : cases)
        put(c.file, c.image);

    EXPECT_EQ(load(release), EFI_SUCCESS);

    // Just f, g and h contribute; text from c, d or e here would mean that a section was collected
    // before the add-on was refused.
    EXPECT_EQ(joined(), u"prefix exact none");
    std::string out = console();
    for (auto &c : cases)
        if (*c.message)
            EXPECT_NE(out.find(std::string("@load_addons: ") + c.message), std::string::npos)
                    << c.message << "\n" << out;
    EXPECT_EQ(fw.unload_image_calls.size(), std::size(cases)) << "refused add-ons are unloaded as well";
}

// "9.9" would match no release used here, so its acceptance shows that the comparison is skipped
// when there is no release.
TEST_F(AddonTest, WithoutReleaseNoUnameCheck) {
    put(u"a.addon.efi", addon_image({ section(".cmdline", "any"), section(".uname", "9.9") }));
    EXPECT_EQ(load(nullptr), EFI_SUCCESS);
    EXPECT_EQ(joined(), u"any");
}

// File a keeps its real size and serves as the control; b has the same kind of section but reports
// too small an image, so it ends up like a file without any known section.
TEST_F(AddonTest, SectionsOutsideTheLoadedImageAreNotRead) {
    put(u"a.addon.efi", addon_image({ section(".cmdline", "inside"), section(".initrd", "outside") }));
    put(u"b.addon.efi", addon_image({ section(".initrd", std::string(64, 'x')) }));
    // b's only section ends beyond the ImageSize reported for it: b carries nothing.
    image_size[std::u16string(kDir) + u"\\b.addon.efi"] = 0x200;

    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(joined(), u"inside");
    ASSERT_EQ(n_initrd, 1u);
    EXPECT_EQ(blob(initrd[0]), "outside") << "a section inside the image is read";
    EXPECT_NE(console().find("sections in b.addon.efi, ignoring: Not found"), std::string::npos) << console();
}

// Each of the three setups has to return success in silence; the two checks at the end cover all
// three calls together.
TEST_F(AddonTest, NothingToReadIsNotAFailure) {
    // No directory.
    EXPECT_EQ(load(), EFI_SUCCESS);
    // No file system on the device.
    fw.loaded_image(fw.image)->DeviceHandle = fw.add_device(fake::DevicePath().pci(3, 0));
    EXPECT_EQ(load(), EFI_SUCCESS);
    // No device at all.
    fw.loaded_image(fw.image)->DeviceHandle = nullptr;
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(console(), "");
}

// Unlike a refused add-on, these failures make load_addons return an error and leave the remaining
// files alone.
TEST_F(AddonTest, FailuresThatEndTheCall) {
    put(u"a.addon.efi", addon_image({ section(".cmdline", "a") }));
    put(u"b.addon.efi", addon_image({ section(".cmdline", "b") }));

    // The loaded-image protocol of the first add-on cannot be found: the call ends, a is unloaded.
    fw.fail_when(fake::Call::HandleProtocol, EFI_UNSUPPORTED, [this](const fake::CallContext &c) {
        // The caller's own image is excluded so that the failure hits the add-on's handle.
        return efi_guid_equal(c.guid, &EFI_LOADED_IMAGE_PROTOCOL_GUID) && c.handle != fw.image;
    }, 1);
    EXPECT_EQ(load(), EFI_UNSUPPORTED);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_NE(console().find("@load_addons: Failed to find protocol in a.addon.efi: Unsupported"), std::string::npos)
            << console();

    // A directory read that fails ends the call with its status.
    fw.clear_failures();
    // The previous failure rule is cleared first, so the status returned can come from this read
    // alone.
    fw.fail(fake::Call::FileRead, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
    EXPECT_NE(console().find("@load_addons_from_dir: Failed to read addons directory of loaded image: Device error"),
              std::string::npos)
            << console();

    // The volume has no device path.
    fw.clear_failures();
    fw.fail_when(fake::Call::HandleProtocol, EFI_NOT_FOUND, [this](const fake::CallContext &c) {
        return efi_guid_equal(c.guid, &EFI_DEVICE_PATH_PROTOCOL_GUID) && c.handle == device;
    });
    EXPECT_EQ(load(), EFI_NOT_FOUND);
    EXPECT_NE(console().find("Error making device path for \\loader\\addons\\a.addon.efi: Not found"),
              std::string::npos)
            << console();
    // The count still stands at 1 from the first call: the other two failed before reaching
    // LoadImage.
    EXPECT_EQ(loaded.size(), 1u) << "nothing more was loaded";
    EXPECT_EQ(joined(), u"<null>");
}

// A listing that starts over after its last entry: the walk stops after as many entries as a folder
// can hold, those the name filter skips counted too, and no add-on is loaded.
TEST_F(AddonTest, ADirectoryThatNeverEnds) {
    put(u"plain.efi", addon_image({ section(".cmdline", "plain") }));
    fs.make_endless(kDir);
    EXPECT_EQ(load(), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(fw.calls(fake::Call::FileRead), DIRECTORY_ENTRIES_MAX + 1);
    EXPECT_NE(console().find("@load_addons_from_dir: Addons directory '\\loader\\addons' lists more than 65536 "
                             "entries, giving up: Volume corrupt"),
              std::string::npos)
            << console();

    // Names it would take are no different: the same bound ends the walk.
    put(u"a.addon.efi", addon_image({ section(".cmdline", "a") }));
    EXPECT_EQ(load(), EFI_VOLUME_CORRUPTED);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(joined(), u"<null>");
}

TEST_F(AddonTest, UnloadableFileIsReportedAndTheNextStillLoads) {
    put(u"a.addon.efi", std::vector<uint8_t>{ 'n', 'o', 't', 'p', 'e' });
    put(u"b.addon.efi", addon_image({ section(".cmdline", "b") }));
    // The capture copies the old hook before the new one is assigned, so inner is the fixture's
    // hook. Reading fw.on_load_image inside the lambda would make it call itself.
    fw.on_load_image = [this, inner = fw.on_load_image](fake::LoadImageCall &call, EFI_HANDLE *out) -> EFI_STATUS {
        if (file_node_text(call.device_path->get()).ends_with(u"a.addon.efi")) {
            loaded.push_back(u"a");
            // Returns without making an image, so tear-down expects no unload for this file.
            return EFI_LOAD_ERROR;
        }
        return inner(call, out);
    };
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(joined(), u"b");
    EXPECT_NE(console().find("Failed to read 'a.addon.efi' from '\\loader\\addons\\a.addon.efi', ignoring: Load error"),
              std::string::npos)
            << console();
}

// ---------------------------------------------------------------- Secure Boot

TEST_F(AddonTest, ShimAcceptsWhatTheFirmwareWouldRefuse) {
    secure_boot(/* with_shim= */ true);
    // Known to the shim but not to the database, so it loads only if the shim's approval overrides
    // the firmware's refusal.
    FakeShim::trusted.insert(put(u"a-shim.addon.efi", addon_image({ section(".cmdline", "shim-ok") })));
    put(u"b-nobody.addon.efi", addon_image({ section(".cmdline", "refused") }));
    FirmwareDatabase::trusted.insert(put(u"c-db.addon.efi", addon_image({ section(".cmdline", "db-ok") })));

    EXPECT_EQ(load(), EFI_SUCCESS);

    // The shim does not know c-db, yet it loads: a refusal by the shim leaves the decision to the
    // firmware's own check.
    EXPECT_EQ(joined(), u"shim-ok db-ok");
    EXPECT_NE(console().find("Failed to read 'b-nobody.addon.efi' from '\\loader\\addons\\b-nobody.addon.efi', "
                             "ignoring: Security violation"),
              std::string::npos)
            << console();
    // One call for each file, so the shim is also asked about the image that the database accepts
    // by itself.
    EXPECT_EQ(FakeShim::calls, 3u);
    EXPECT_TRUE(hooks_seen_during_load);
    EXPECT_EQ(database.proto.FileAuthentication, FirmwareDatabase::authenticate) << "the firmware's entry is back";
}

TEST_F(AddonTest, ImageRefusedByPolicyIsStillUnloaded) {
    // A firmware that refuses an image on its security policy returns a loaded handle with
    // EFI_SECURITY_VIOLATION; the loader must unload it (checked on tear-down).
    put(u"a.addon.efi", addon_image({ section(".cmdline", "a") }));
    put(u"b.addon.efi", addon_image({ section(".cmdline", "b") }));
    fw.on_load_image = [this, inner = fw.on_load_image](fake::LoadImageCall &call, EFI_HANDLE *out) -> EFI_STATUS {
        // The inner hook runs first so that a real handle is stored in *out; only then is the
        // status turned into a refusal.
        EFI_STATUS err = inner(call, out);
        if (err == EFI_SUCCESS && file_node_text(call.device_path->get()).ends_with(u"a.addon.efi"))
            return EFI_SECURITY_VIOLATION;
        return err;
    };
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(joined(), u"b");
    ASSERT_EQ(fw.load_image_calls.size(), 2u);
    // Makes sure that the refused load did leave a handle; otherwise the unload count would not
    // cover this case.
    ASSERT_NE(fw.load_image_calls[0].image, nullptr);
    EXPECT_EQ(fw.unload_image_calls.size(), 2u);
}

// Covers both halves of the condition for an override: Secure Boot without a shim, then a shim
// without Secure Boot.
TEST_F(AddonTest, WithoutShimOrSecureBootTheFirmwareAloneDecides) {
    // Secure Boot without a shim: no override, the firmware refuses what it does not know.
    secure_boot(/* with_shim= */ false);
    put(u"a.addon.efi", addon_image({ section(".cmdline", "unsigned") }));
    EXPECT_EQ(load(), EFI_SUCCESS);
    // The image is in neither trusted set, so the firmware's check refuses it, and the call still
    // succeeds with nothing collected.
    EXPECT_EQ(joined(), u"<null>");
    EXPECT_FALSE(hooks_seen_during_load);

    // A shim while Secure Boot is off: no override either, and the file loads unchecked.
    fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, std::vector<uint8_t>{ 0 });
    fw.install(nullptr, SHIM_LOCK_PROTOCOL_GUID, &shim.proto);
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(joined(), u"unsigned");
    // Covers both calls: the shim was not installed for the first and must not be consulted in the
    // second.
    EXPECT_EQ(FakeShim::calls, 0u);
    EXPECT_FALSE(hooks_seen_during_load);
}

} // namespace

namespace {

// EXPECT_EXIT runs the statement in a child process, so the halt does not end the test program,
// and matches the last argument against the child's error output. The null result pointers and
// release are accepted elsewhere in these tests, so the null image handle must be what halts it.
TEST(AddonArguments, RequiredArgumentsAreFatal) {
    fake::Firmware fw;
    fw.bind(ST, BS, RT);
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)load_addons(nullptr, fw.loaded_image(fw.image), (const CHAR16 *)kDir, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr),
                testing::ExitedWithCode(fake::kHaltExitCode), "stub_image");
    // Here the image handle is valid and the loaded image is null, so the message has to name the
    // other argument.
    EXPECT_EXIT((void)load_addons(fw.image, nullptr, (const CHAR16 *)kDir, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
                testing::ExitedWithCode(fake::kHaltExitCode), "loaded_image");
}

} // namespace
