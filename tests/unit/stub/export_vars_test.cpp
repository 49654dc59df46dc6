// The exported variables: exact names, attributes, sizes and texts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "export-vars.h"
#include "fake-firmware.h"
#include "util.h"

namespace {

// The first three fields are integers and the last eight are plain bytes, so the text form prints
// 01234567, 89AB and CDEF, then the bytes 01 23 and 45 to EF in stored order. kPartitionText below
// spells out the same GUID in upper case; change both together.
EFI_GUID partition_guid() {
    return EFI_GUID{ 0x01234567, 0x89ab, 0xcdef, { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef } };
}
constexpr char16_t kPartitionText[] = u"01234567-89AB-CDEF-0123-456789ABCDEF";

// Each test gets a new firmware, so no variable carries over. A test shapes li, runs the export
// functions, then reads the variable store back through text().
class ExportVars : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        li = fw.loaded_image(fw.image);
    }
    // Whatever the export functions allocate on the way must be freed again by the time a test
    // ends.
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    // Returns nullopt for a missing variable, so callers can tell it from an empty text. Otherwise
    // it checks the stored form and strips the terminator: u"11" is stored as 6 bytes, read as 3
    // units, and comes back as 2.
    std::optional<std::u16string> text(std::u16string_view name) {
        auto v = fw.var(name, LOADER_VENDOR_GUID);
        if (!v)
            return std::nullopt;
        // 6 is boot service access (2) plus runtime access (4).
        EXPECT_EQ(v->attributes, 6u) << fake::utf8(name);
        EXPECT_EQ(v->data.size() % 2, 0u);
        EXPECT_GE(v->data.size(), 2u);
        std::u16string s((const char16_t *)v->data.data(), v->data.size() / 2);
        EXPECT_EQ(s.back(), u'\0') << fake::utf8(name) << ": the NUL is part of the value";
        s.pop_back();
        EXPECT_EQ(s.find(u'\0'), std::u16string::npos);
        return s;
    }

    // The stub as if loaded from \EFI\images\uki.efi on a GPT partition.
    void from_disk() {
        fake::DevicePath disk;
        disk.pci(2, 0).hard_drive(1, 2048, 65536, partition_guid());
        li->DeviceHandle = fw.add_device(disk);
        // li->FilePath keeps a raw pointer, so the path lives in the fixture and not in this
        // function. get() must come after the assignment, which may replace the buffer.
        file_path = fake::DevicePath().file(u"\\EFI\\images\\uki.efi");
        li->FilePath = file_path.get();
    }

    fake::Firmware fw;
    EFI_LOADED_IMAGE_PROTOCOL *li;
    fake::DevicePath file_path;
};

TEST_F(ExportVars, StubVariables) {
    from_disk();
    // 4294967295 is the largest 32-bit value; a signed conversion would show up as different text
    // in StubProfile.
    export_stub_variables(li, 4294967295u);

    EXPECT_EQ(text(u"StubInfo"), u"kelvarn-stub 257.13-1~zqv13u1");
    EXPECT_EQ(text(u"StubProfile"), u"4294967295");
    EXPECT_EQ(text(u"StubDevicePartUUID"), kPartitionText);
    EXPECT_EQ(text(u"StubImageIdentifier"), u"\\EFI\\images\\uki.efi");

    auto features = fw.var(u"StubFeatures", LOADER_VENDOR_GUID);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->attributes, 6u);
    // A 64-bit little-endian number, 0x7ff: bits 0 to 10 are set. The comparison is exact, so a
    // change to the feature bits has to be made here too.
    EXPECT_EQ(features->data, (std::vector<uint8_t>{ 0xff, 0x07, 0, 0, 0, 0, 0, 0 }));

    // No Loader variable is touched by this step.
    EXPECT_FALSE(fw.var(u"LoaderFirmwareType", LOADER_VENDOR_GUID));
}

TEST_F(ExportVars, FromMemoryWithoutDeviceOrPath) {
    // from_disk() is not called here. The variables that depend on a device or path must then be
    // absent, not empty.
    export_common_variables(li);
    export_stub_variables(li, 0);
    EXPECT_EQ(text(u"StubProfile"), u"0");
    for (auto name : { u"LoaderDevicePartUUID", u"StubDevicePartUUID", u"LoaderImageIdentifier",
                       u"StubImageIdentifier" })
        EXPECT_FALSE(fw.var(name, LOADER_VENDOR_GUID)) << fake::utf8(name);
    EXPECT_TRUE(text(u"LoaderFirmwareInfo"));
}

TEST_F(ExportVars, CommonVariablesTexts) {
    from_disk();
    static CHAR16 vendor[] = u"V";
    fw.st->FirmwareVendor = vendor;
    // The major number is in the upper 16 bits and the minor in the lower 16. A minor of 5 must
    // print as "05", which gives 1.05.
    fw.st->FirmwareRevision = (1u << 16) | 5;
    fw.st->Hdr.Revision = (2u << 16) | 70;

    export_common_variables(li);
    EXPECT_EQ(text(u"LoaderFirmwareInfo"), u"V 1.05");
    EXPECT_EQ(text(u"LoaderFirmwareType"), u"UEFI 2.70");
    EXPECT_EQ(text(u"LoaderDevicePartUUID"), kPartitionText);
    EXPECT_EQ(text(u"LoaderImageIdentifier"), u"\\EFI\\images\\uki.efi");
    EXPECT_FALSE(fw.var(u"StubInfo", LOADER_VENDOR_GUID));
}

TEST_F(ExportVars, LoaderValuesAlreadySetAreKept) {
    from_disk();
    for (auto name : { u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo",
                       u"LoaderFirmwareType" })
        fw.set_var_u16(name, LOADER_VENDOR_GUID, 6, u"from the loader");

    export_common_variables(li);
    export_stub_variables(li, 1);
    for (auto name : { u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo",
                       u"LoaderFirmwareType" })
        EXPECT_EQ(text(name), u"from the loader") << fake::utf8(name);
    // The stub still writes its own copies.
    EXPECT_EQ(text(u"StubImageIdentifier"), u"\\EFI\\images\\uki.efi");
    EXPECT_EQ(text(u"StubDevicePartUUID"), kPartitionText);
}

TEST_F(ExportVars, UnreadableLoaderVariableIsWritten) {
    fw.set_var_u16(u"LoaderFirmwareType", LOADER_VENDOR_GUID, 6, u"old");
    // The failure hits reads of this one name and lasts until clear_failures(). A read error must
    // not be taken for a value the loader has set.
    fw.fail_when(fake::Call::GetVariable, EFI_DEVICE_ERROR, [](const fake::CallContext &c) {
        return std::u16string_view(c.name) == u"LoaderFirmwareType";
    });
    export_common_variables(li);
    fw.clear_failures();
    EXPECT_NE(text(u"LoaderFirmwareType"), u"old");
}

TEST_F(ExportVars, PcrVariables) {
    struct {
        // The numbers are passed to export_pcr_variables() in this order. 0 and -1 both leave
        // their variable unwritten, and 1 writes the PCR number as decimal text.
        int32_t sections, parameters, sysext, confext;
        std::vector<std::pair<std::u16string, std::u16string>> written;
    } cases[] = {
        { -1, -1, -1, -1, {} },
        { 0, 0, 0, 0, {} },
        { 1, 1, 1, 1,
          { { u"StubPcrKernelImage", u"11" },
            { u"StubPcrKernelParameters", u"12" },
            { u"StubPcrInitRDSysExts", u"13" },
            { u"StubPcrInitRDConfExts", u"12" } } },
        { 1, 0, -1, 1, { { u"StubPcrKernelImage", u"11" }, { u"StubPcrInitRDConfExts", u"12" } } },
    };
    for (auto &c : cases) {
        // Without this, the four variables written by the third case would still be there in the
        // fourth, which expects two of them to be missing.
        for (auto name : { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                           u"StubPcrInitRDConfExts" })
            fw.erase_var(name, LOADER_VENDOR_GUID);
        export_pcr_variables(c.sections, c.parameters, c.sysext, c.confext);
        for (auto name : { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                           u"StubPcrInitRDConfExts" }) {
            // Stays nullopt for a name the case does not list. That equals what text() returns for
            // a missing variable, so one comparison covers both outcomes.
            std::optional<std::u16string> expected;
            for (auto &[n, v] : c.written)
                if (n == name)
                    expected = v;
            EXPECT_EQ(text(name), expected) << fake::utf8(name);
        }
    }
}

} // namespace
