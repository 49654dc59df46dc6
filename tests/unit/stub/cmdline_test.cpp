// Stub arguments, the "@N" profile selectors, whitespace normalisation, the settlement between
// a passed line and .cmdline, and the add-on and SMBIOS extensions.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cmdline.h"
#include "smbios-entry.h"
#include "efi-string.h"
#include "fake-firmware.h"
#include "util.h"
#include "vmm.h"

namespace {

// The processor: a plain guest, or an AMD SEV-SNP guest.
bool confidential = false;

cpuid_regs test_cpuid(uint32_t leaf, uint32_t) {
    if (!confidential)
        return {};
    switch (leaf) {
    case 0:
        return { 0x10, 0x68747541, 0x444d4163, 0x69746e65 }; // "AuthenticAMD"
    case 1:
        return { 0, 0, 0x80000000u, 0 };
    case 0x80000000:
        return { 0x8000001f, 0, 0, 0 };
    case 0x8000001f:
        return { 0x2, 0, 0, 0 };
    }
    return {};
}
uint64_t test_rdmsr(uint32_t) {
    return 0x4;
}
const vmm_cpu_ops_table test_cpu = { test_cpuid, test_rdmsr };

std::u16string take(CHAR16 *s) {
    if (!s)
        return u"<null>";
    std::u16string r(s);
    BS->FreePool(s);
    return r;
}

class Cmdline : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        confidential = false;
        vmm_cpu_ops = &test_cpu;
    }
    void TearDown() override {
        vmm_cpu_ops = &vmm_hardware_cpu_ops;
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    EFI_LOADED_IMAGE_PROTOCOL *li() { return fw.loaded_image(fw.image); }

    // process_arguments on the current image; returns the line ("<null>" for none).
    std::u16string args(uint32_t *profile) {
        CHAR16 *line = reinterpret_cast<CHAR16 *>(0x1);
        *profile = 12345;
        process_arguments(fw.image, li(), &line, profile);
        return take(line);
    }

    void secure_boot(bool on) {
        fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, std::vector<uint8_t>{ (uint8_t)on });
    }

    fake::Firmware fw;
};

TEST_F(Cmdline, Normalize) {
    struct {
        std::u16string in, out;
    } cases[] = {
        { u"", u"" },
        { u" \t\r\n\x7f ", u"" },
        { u"  quiet  splash \t", u"quiet  splash" },
        { u"a\tb\nc\x7f" u"d\x01" u"e", u"a b c d e" },
        { u"x", u"x" },
        { u"\x80" u"\xe9 y ", u"\x80" u"\xe9 y" }, // units above 0x7f are not blanks
    };
    for (auto &c : cases) {
        std::u16string buf = c.in;
        cmdline_normalize_whitespace(buf.data());
        EXPECT_EQ(std::u16string(buf.c_str()), c.out) << fake::utf8(c.in);
    }
}

TEST_F(Cmdline, LoadOptionsGrammar) {
    struct {
        std::u16string options;
        uint32_t profile;
        std::u16string line;
    } cases[] = {
        { u"@3 quiet  splash ", 3, u"quiet  splash" },
        { u"@3", 3, u"" },
        { u"@3  x", 3, u"x" },
        { u"@3x quiet", 0, u"@3x quiet" },
        { u"@ quiet", 0, u"@ quiet" },
        { u"@99999999999 quiet", 0, u"@99999999999 quiet" },
        { u"@4294967295", 4294967295u, u"" },
        { u"@4294967296", 0, u"@4294967296" },
        { u"@184467440737095516160 a", 0, u"@184467440737095516160 a" }, // 64-bit overflow
        { u"@3\tquiet", 0, u"@3 quiet" },                               // only a space ends the number
        { u"   ", 0, u"" },
        { u"root=/dev/sda1\tro", 0, u"root=/dev/sda1 ro" },
    };
    for (auto &c : cases) {
        fw.set_load_options(fw.image, c.options);
        uint32_t profile;
        EXPECT_EQ(args(&profile), c.line) << fake::utf8(c.options);
        EXPECT_EQ(profile, c.profile) << fake::utf8(c.options);
    }
}

TEST_F(Cmdline, LoadOptionsThatAreNotText) {
    uint32_t profile;
    // First unit below 0x20: binary options of a boot entry.
    fw.set_load_options(fw.image, u"\x01" u"abc");
    EXPECT_EQ(args(&profile), u"<null>");
    EXPECT_EQ(profile, 0u);

    // A size of one byte holds no code unit.
    fw.set_load_options(fw.image, u"abc");
    li()->LoadOptionsSize = 1;
    EXPECT_EQ(args(&profile), u"<null>");

    // No options at all.
    li()->LoadOptions = nullptr;
    li()->LoadOptionsSize = 0;
    EXPECT_EQ(args(&profile), u"<null>");
}

TEST_F(Cmdline, LoadOptionsWithoutNulAreBoundedBySize) {
    // Exactly the units "@1 ab" with no NUL after them; a guard unit behind them must not be read.
    std::vector<CHAR16> raw = { u'@', u'1', u' ', u'a', u'b', u'Z' };
    li()->LoadOptions = raw.data();
    li()->LoadOptionsSize = 5 * sizeof(CHAR16);
    uint32_t profile;
    EXPECT_EQ(args(&profile), u"ab");
    EXPECT_EQ(profile, 1u);

    // An odd size rounds down.
    li()->LoadOptionsSize = 5 * sizeof(CHAR16) + 1;
    EXPECT_EQ(args(&profile), u"ab");
}

TEST_F(Cmdline, ShellArguments) {
    struct {
        std::vector<std::u16string> argv;
        uint32_t profile;
        std::u16string line;
    } cases[] = {
        { { u"stub.efi" }, 0, u"<null>" },
        { { u"stub.efi", u"@2", u"a", u"b" }, 2, u"a b" },
        { { u"stub.efi", u"@2" }, 2, u"<null>" },
        { { u"stub.efi", u"@2 a" }, 0, u"@2 a" },
        { { u"stub.efi", u"@2x", u"a" }, 0, u"@2x a" },
        { { u"stub.efi", u"@4294967296", u"a" }, 0, u"@4294967296 a" },
        // Shell arguments are taken as they are: no normalisation.
        { { u"stub.efi", u" quiet ", u"x\ty" }, 0, u" quiet  x\ty" },
    };
    for (auto &c : cases) {
        // A fresh image per case; load options are ignored when the shell protocol is there.
        fake::ImageSpec spec;
        spec.load_options = u"@7 from-options";
        spec.has_load_options = true;
        EFI_HANDLE image = fw.make_image(spec);
        fake::ShellParameters shell(fw, c.argv);
        shell.install(image);
        CHAR16 *line = nullptr;
        uint32_t profile = 99;
        process_arguments(image, fw.loaded_image(image), &line, &profile);
        EXPECT_EQ(take(line), c.line) << c.argv.size();
        EXPECT_EQ(profile, c.profile);
    }
}

TEST_F(Cmdline, ProfileParsersDirectly) {
    uint32_t p = 0;
    EXPECT_TRUE(parse_profile_from_argument(u"@0", &p));
    EXPECT_EQ(p, 0u);
    EXPECT_FALSE(parse_profile_from_argument(u"@", &p));
    EXPECT_FALSE(parse_profile_from_argument(u"1", &p));
    EXPECT_FALSE(parse_profile_from_argument(u"@1 ", &p));

    std::u16string s = u"@12 rest of line";
    EXPECT_TRUE(parse_profile_from_cmdline(s.data(), &p));
    EXPECT_EQ(p, 12u);
    EXPECT_EQ(std::u16string(s.c_str()), u"rest of line");
    s = u"@12-rest";
    EXPECT_FALSE(parse_profile_from_cmdline(s.data(), &p));
    EXPECT_EQ(std::u16string(s.c_str()), u"@12-rest");
}

// ---------------------------------------------------------------- settlement

class Settle : public Cmdline {
protected:
    // Runs the settlement with an optional passed line and an optional .cmdline section.
    std::u16string settle(std::optional<std::u16string> passed, std::optional<std::string> embedded,
                          int32_t *measured) {
        image.assign(0x2000, 0);
        SectionSpan sections[SECTION_MAX] = {};
        if (embedded) {
            memcpy(&image[0x1000], embedded->data(), embedded->size());
            sections[SECTION_CMDLINE] = { embedded->size(), 0x1000, embedded->size(), 0x400 };
        }
        EFI_LOADED_IMAGE_PROTOCOL loaded = {};
        loaded.ImageBase = image.data();

        CHAR16 *line = passed ? str16_dup_n((const CHAR16 *)passed->c_str(), SIZE_MAX) : nullptr;
        settle_command_line(&loaded, sections, &line, measured);
        return take(line);
    }

    std::vector<uint8_t> image;
};

TEST_F(Settle, Matrix) {
    struct {
        int secure_boot;   // -1: no variable
        bool embedded;
        bool cvm;
        const char16_t *passed; // null: none
        std::u16string expected;
        bool measured;
    } cases[] = {
        // Nothing passed (or an empty line): .cmdline, normalised, or nothing.
        { 0, true, false, nullptr, u"embedded line", false },
        { 1, true, true, u"", u"embedded line", false },
        { 1, false, false, nullptr, u"<null>", false },
        { -1, false, true, u"", u"<null>", false },
        // Secure Boot off: the passed line wins and is measured, also in a confidential VM.
        { 0, true, false, u"passed", u"passed", true },
        { -1, true, true, u"passed", u"passed", true },
        { 0, false, true, u"passed", u"passed", true },
        // Secure Boot on with .cmdline: the passed line is dropped unmeasured.
        { 1, true, false, u"passed", u"embedded line", false },
        { 1, true, true, u"passed", u"embedded line", false },
        // Secure Boot on without .cmdline: dropped in a confidential VM, else measured and used.
        { 1, false, true, u"passed", u"<null>", false },
        { 1, false, false, u"passed", u"passed", true },
    };
    fake::Tcg2 tpm(fw);
    tpm.install();
    for (auto &c : cases) {
        tpm.events.clear();
        fw.erase_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID);
        if (c.secure_boot >= 0)
            fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, std::vector<uint8_t>{ (uint8_t)c.secure_boot });
        confidential = c.cvm;

        int32_t measured = -1;
        std::optional<std::u16string> passed;
        if (c.passed)
            passed = c.passed;
        std::u16string got = settle(passed, c.embedded ? std::optional<std::string>("  embedded\tline \n")
                                                       : std::nullopt,
                                    &measured);
        std::string what = "sb=" + std::to_string(c.secure_boot) + " embedded=" + std::to_string(c.embedded) +
                           " cvm=" + std::to_string(c.cvm) + " passed=" + (c.passed ? fake::utf8(c.passed) : "-");
        EXPECT_EQ(got, c.expected) << what;
        EXPECT_EQ(measured, c.measured ? 1 : -1) << what;
        ASSERT_EQ(tpm.events.size(), c.measured ? 1u : 0u) << what;
        if (c.measured) {
            // PCR 12, the text with its NUL hashed and described by itself.
            auto &e = tpm.events[0];
            EXPECT_EQ(e.index, 12u);
            std::u16string text(c.passed);
            std::vector<uint8_t> bytes((const uint8_t *)text.c_str(),
                                       (const uint8_t *)(text.c_str() + text.size() + 1));
            EXPECT_EQ(e.data, bytes) << what;
            EXPECT_EQ(e.event, bytes) << what;
        }
    }
}

TEST_F(Settle, MeasurementCombinesIntoFlag) {
    secure_boot(false);
    // Without a TPM the report is false: the flag goes from -1 to 0 and stays there.
    int32_t measured = -1;
    EXPECT_EQ(settle(u"a", std::nullopt, &measured), u"a");
    EXPECT_EQ(measured, 0);

    fake::Tcg2 tpm(fw);
    tpm.install();
    EXPECT_EQ(settle(u"a", std::nullopt, &measured), u"a");
    EXPECT_EQ(measured, 0);  // 0 AND true
    measured = 1;
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
    EXPECT_EQ(settle(u"a", std::nullopt, &measured), u"a");  // a failed measurement still uses the text
    EXPECT_EQ(measured, 0);
    EXPECT_NE(fw.console_utf8().find("Unable to add load options"), std::string::npos);
}

TEST_F(Settle, EmbeddedLineIsUtf8) {
    secure_boot(true);
    int32_t measured = -1;
    EXPECT_EQ(settle(u"x", std::string("caf\xc3\xa9 \xe2\x82\xac"), &measured), u"caf\u00e9 \u20ac");
    // The section's size bounds the text; a NUL ends it early.
    EXPECT_EQ(settle(std::nullopt, std::string("a b\0c d", 7), &measured), u"a b");
}

// ---------------------------------------------------------------- add-on and SMBIOS extensions

TEST_F(Cmdline, AppendExtra) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    struct {
        const char16_t *base; // null: none
        const char16_t *extra;
        std::u16string expected;
        bool measured;
    } cases[] = {
        { u"root=x", u"  quiet\t", u"root=x quiet", true },
        { nullptr, u"quiet", u"quiet", true },
        { u"", u"quiet", u"quiet", true },
        { u"root=x", u" \t ", u"root=x", false },
        { u"root=x", u"", u"root=x", false },
        { u"root=x", nullptr, u"root=x", false },
        { nullptr, u"  ", u"<null>", false },
    };
    for (auto &c : cases) {
        tpm.events.clear();
        CHAR16 *line = c.base ? str16_dup_n((const CHAR16 *)c.base, SIZE_MAX) : nullptr;
        int32_t measured = -1;
        cmdline_append_extra(&line, (const CHAR16 *)c.extra, &measured);
        EXPECT_EQ(take(line), c.expected);
        EXPECT_EQ(measured, c.measured ? 1 : -1);
        ASSERT_EQ(tpm.events.size(), c.measured ? 1u : 0u);
        if (c.measured) {
            // The normalised text is what gets measured.
            EXPECT_EQ(tpm.events[0].data.size(), 2 * (std::u16string(u"quiet").size() + 1));
        }
    }
}

// Publishes one OEM-strings structure through an SMBIOS 3 entry point.
struct OemTable {
    std::vector<uint8_t> table, ep;
    OemTable(fake::Firmware &fw, const std::vector<std::string> &strings) {
        table = { 11, 5, 0, 0, (uint8_t)strings.size() };
        for (auto &s : strings) {
            table.insert(table.end(), s.begin(), s.end());
            table.push_back(0);
        }
        table.push_back(0);
        for (uint8_t b : { 127, 4, 0, 0, 0, 0 })
            table.push_back(b);
        ep = smbios3_entry_point(table);
        EXPECT_EQ(fw.bs->InstallConfigurationTable(&EFI_SMBIOS3_TABLE_GUID, ep.data()), EFI_SUCCESS);
    }
};

TEST_F(Cmdline, AppendSmbiosExtra) {
    fake::Tcg2 tpm(fw);
    tpm.install();
    OemTable oem(fw, { "other=1", "io.kelvarn.stub.kernel-cmdline-extra= console=ttyS0  \t" });

    CHAR16 *line = str16_dup_n(u"root=x", SIZE_MAX);
    int32_t measured = 1;
    cmdline_append_smbios_extra(&line, &measured);
    EXPECT_EQ(take(line), u"root=x console=ttyS0");
    EXPECT_EQ(measured, 1);
    EXPECT_EQ(tpm.events.size(), 1u);

    // A confidential VM does not look at the host's table.
    confidential = true;
    line = str16_dup_n(u"root=x", SIZE_MAX);
    cmdline_append_smbios_extra(&line, &measured);
    EXPECT_EQ(take(line), u"root=x");
    EXPECT_EQ(tpm.events.size(), 1u);
}

TEST_F(Cmdline, SmbiosExtraEmptyOrMissing) {
    for (auto strings : { std::vector<std::string>{ "io.kelvarn.stub.kernel-cmdline-extra=" },
                          std::vector<std::string>{ "io.kelvarn.stub.kernel-cmdline-extra=   " },
                          std::vector<std::string>{ "io.kelvarn.stub.kernel-cmdline-extra" } }) {
        OemTable oem(fw, strings);
        CHAR16 *line = nullptr;
        int32_t measured = -1;
        cmdline_append_smbios_extra(&line, &measured);
        EXPECT_EQ(line, nullptr) << strings[0];
        EXPECT_EQ(measured, -1);
    }
}

} // namespace
