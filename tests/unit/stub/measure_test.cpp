// Event records and protocol combinations of the TPM and confidential-computing measurements.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"

#include "measure.h"
#include "pe.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks measurements by comparing the raw event records handed to the firmware with records built
// byte by byte here. The small writers append little-endian fields to a buffer, and header and
// put_text combine them into an expected record. Hooks replace the extend functions of the fake
// TPM and confidential-computing protocols, note each attempt in a shared list and forward it to
// the saved original, so failed attempts and their order are visible too. The list pointer and the
// originals are globals because firmware callbacks carry no context, and a test must set them
// before it measures anything.
void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
void put16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// The terminating NUL is part of the record, so a text of n units takes 2 * (n + 1) bytes.
void put_text(Bytes &b, std::u16string_view s) {
    for (char16_t c : s)
        put16(b, c);
    put16(b, 0);
}
// Writes the 18 bytes that start each record: the total size, then a 14-byte header made of its
// own length (4), a version (2), the register index (4) and the event type (4). The size passed in
// has to include these 18 bytes.
Bytes header(uint32_t size, uint32_t index, uint32_t type) {
    Bytes b;
    put32(b, size);
    put32(b, 14);
    put16(b, 1);
    put32(b, index);
    put32(b, type);
    return b;
}
Bytes text_bytes(std::u16string_view s) {
    Bytes b;
    put_text(b, s);
    return b;
}
Bytes sha256(const Bytes &data) {
    Bytes d(32);
    SHA256(data.data(), data.size(), d.data());
    return d;
}

// Every attempt to extend, in order, with the raw record handed to the firmware.
struct Attempt {
    std::string who;   // "tpm" or "cc"
    Bytes record;
};
// Points to a list owned by the running test. The hooks use it without a null check, and it
// dangles once that test ends, so each test or case sets it anew.
std::vector<Attempt> *attempts;
// Each global holds a single original, so only the most recently hooked protocol of either kind is
// forwarded correctly.
decltype(EFI_TCG2_PROTOCOL::HashLogExtendEvent) tpm_extend_orig;
decltype(EFI_CC_MEASUREMENT_PROTOCOL::HashLogExtendEvent) cc_extend_orig;
Bytes capability_image;          // what the replaced GetCapability writes
uint8_t capability_size_seen;    // the Size byte the caller set

// The first four bytes give the record's total length, including themselves, which is all that is
// needed to copy it. Reading them with memcpy avoids any assumption about alignment.
Bytes raw_record(const void *ev) {
    uint32_t size;
    std::memcpy(&size, ev, 4);
    const uint8_t *p = static_cast<const uint8_t *>(ev);
    return Bytes(p, p + size);
}

EFI_STATUS EFIAPI tpm_extend_hook(EFI_TCG2_PROTOCOL *p, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t len,
                                  EFI_TCG2_EVENT *ev) {
    // Noted before forwarding, so an extension that the fake then refuses still appears in the
    // list.
    attempts->push_back({ "tpm", raw_record(ev) });
    return tpm_extend_orig(p, flags, data, len, ev);
}
EFI_STATUS EFIAPI cc_extend_hook(EFI_CC_MEASUREMENT_PROTOCOL *p, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                 uint64_t len, EFI_CC_EVENT *ev) {
    attempts->push_back({ "cc", raw_record(ev) });
    return cc_extend_orig(p, flags, data, len, ev);
}
EFI_STATUS EFIAPI tpm_capability_hook(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *caps) {
    uint8_t *p = reinterpret_cast<uint8_t *>(caps);
    // The caller's size has to be read first, because the copy below overwrites that byte. It also
    // limits the copy to what the caller said it has room for.
    capability_size_seen = p[0];
    std::memcpy(p, capability_image.data(), std::min<size_t>(capability_image.size(), p[0]));
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI cc_capability_hook(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_BOOT_SERVICE_CAPABILITY *caps) {
    // Works like the TPM hook and shares its globals, so a test can usefully replace only one of
    // the two capability calls at a time.
    uint8_t *p = reinterpret_cast<uint8_t *>(caps);
    capability_size_seen = p[0];
    std::memcpy(p, capability_image.data(), std::min<size_t>(capability_image.size(), p[0]));
    return EFI_SUCCESS;
}

// A 36-byte TCG2 capability record with the given structure version and flag bytes.
Bytes tcg2_capability(uint8_t major, uint8_t minor, uint8_t byte10, uint8_t byte16) {
    Bytes b(36, 0);
    b[0] = 36;
    b[1] = major;
    b[2] = minor;
    // Both candidate presence bytes are set independently, so a test can tell which of them is
    // consulted.
    b[10] = byte10;
    b[16] = byte16;
    return b;
}
// A 20-byte CC capability record with the given event-log formats at offset 12.
Bytes cc_capability(uint32_t logs) {
    Bytes b(20, 0);
    b[0] = 20;
    std::memcpy(&b[12], &logs, 4);
    return b;
}

// Both protocols are optional and start out absent; a test installs what it needs with add_tpm or
// add_cc. The firmware is declared first because the fakes refer to it and must be destroyed
// before it.
class Measure : public testing::Test {
protected:
    fake::Firmware fw;
    std::optional<fake::Tcg2> tpm;
    std::optional<fake::CcMeasurement> cc;
    std::vector<Attempt> seen;

    void SetUp() override {
        fw.bind(ST, BS, RT);
        attempts = &seen;
    }
    void TearDown() override {
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    void add_tpm() {
        tpm.emplace(fw);
        tpm->install();
        // The original is saved before it is replaced; in the other order the hook would end up
        // calling itself.
        tpm_extend_orig = tpm->protocol()->HashLogExtendEvent;
        tpm->protocol()->HashLogExtendEvent = tpm_extend_hook;
    }
    void add_cc() {
        cc.emplace(fw);
        cc->install();
        cc_extend_orig = cc->protocol()->HashLogExtendEvent;
        cc->protocol()->HashLogExtendEvent = cc_extend_hook;
    }
    std::vector<std::string> who() const {
        std::vector<std::string> w;
        for (auto &a : seen)
            w.push_back(a.who);
        return w;
    }
};

using Who = std::vector<std::string>;

// ---------------------------------------------------------------- record bytes

TEST_F(Measure, IplEventRecordBytes) {
    add_tpm();
    const Bytes data = { 'x', 'y', 'z' };
    bool measured = false;
    ASSERT_EQ(tpm_log_ipl_event(12, data.data(), data.size(), u"ab", &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);

    // 18 header bytes plus "ab" with its NUL, 3 units of 2 bytes, make 24.
    Bytes want = header(24, 12, 13);
    put_text(want, u"ab");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].record, want);

    ASSERT_EQ(tpm->events.size(), 1u);
    EXPECT_EQ(tpm->events[0].index, 12u);
    EXPECT_EQ(tpm->events[0].flags, 0u);
    EXPECT_EQ(tpm->events[0].data, data);
    // The register is extended with the digest of the data alone; the description only goes into
    // the log.
    EXPECT_EQ(tpm->pcrs[12], fake::Tcg2::replay({ sha256(data) }));
}

TEST_F(Measure, TaggedEventRecordBytes) {
    add_tpm();
    add_cc();   // never used for tagged events
    const std::u16string name = u"01234567890123456789";   // 20 characters
    const Bytes dtb = { 0xd0, 0x0d, 0xfe, 0xed };
    bool measured = false;
    ASSERT_EQ(tpm_log_tagged_event(dtb.data(), dtb.size(), devicetree_addon_event_tag, name.c_str(), &measured),
              EFI_SUCCESS);
    EXPECT_TRUE(measured);

    // The size is 18 for the header, 4 for the tag, 4 for the text length and 42 for the text, 68
    // in all. The 42 comes from 20 characters plus the NUL, two bytes each.
    Bytes want = header(68, 12, 6);
    put32(want, 0x6c46f751);
    put32(want, 42);
    put_text(want, name);
    ASSERT_EQ(who(), (Who{ "tpm" }));
    EXPECT_EQ(seen[0].record, want);
    EXPECT_EQ(tpm->events[0].data, dtb);
    EXPECT_TRUE(cc->events.empty());
}

// The tags are written into the logged records, so a changed constant would alter the bytes that
// readers of the event log look for.
TEST_F(Measure, EventTagValues) {
    EXPECT_EQ(profile_event_tag, 0x13aed6dbu);
    EXPECT_EQ(devicetree_addon_event_tag, 0x6c46f751u);
    EXPECT_EQ(ucode_addon_event_tag, 0xdac08e1au);
    EXPECT_EQ(initrd_addon_event_tag, 0x49dffe0fu);
}

// ---------------------------------------------------------------- protocol combinations

// Each case on a firmware of its own.
TEST(MeasureCombinations, ProtocolCombinations) {
    // The middle kinds install a protocol that must not be used: a CC one that offers only the
    // older log format, and a TPM one whose capability says that no TPM is present.
    enum CcKind { NoCc, CcWithoutTcg2Log, CcUsable };
    enum TpmKind { NoTpm, TpmAbsentFlag, TpmPresent };
    struct Case {
        CcKind cc;
        TpmKind tpm;
        Who ipl;           // extensions of one text event, in order
        bool measured;
    } cases[] = {
        { NoCc, NoTpm, {}, false },
        { NoCc, TpmAbsentFlag, {}, false },
        { NoCc, TpmPresent, { "tpm" }, true },
        { CcWithoutTcg2Log, NoTpm, {}, false },
        { CcWithoutTcg2Log, TpmPresent, { "tpm" }, true },
        { CcUsable, NoTpm, { "cc" }, true },
        { CcUsable, TpmAbsentFlag, { "cc" }, true },
        { CcUsable, TpmPresent, { "cc", "tpm" }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cc " << c.cc << " tpm " << c.tpm);
        fake::Firmware f;
        f.bind(ST, BS, RT);
        std::vector<Attempt> s;
        // The list lives for one case only, so the global is pointed at the new one before any
        // hook can run.
        attempts = &s;
        std::optional<fake::Tcg2> t;
        std::optional<fake::CcMeasurement> m;
        if (c.tpm != NoTpm) {
            t.emplace(f);
            t->present = c.tpm == TpmPresent;
            t->install();
            tpm_extend_orig = t->protocol()->HashLogExtendEvent;
            t->protocol()->HashLogExtendEvent = tpm_extend_hook;
        }
        if (c.cc != NoCc) {
            m.emplace(f);
            m->install();
            cc_extend_orig = m->protocol()->HashLogExtendEvent;
            m->protocol()->HashLogExtendEvent = cc_extend_hook;
            if (c.cc == CcWithoutTcg2Log) {
                capability_image = cc_capability(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
                m->protocol()->GetCapability = cc_capability_hook;
            }
        }

        EXPECT_EQ(tcg2_locate_present() != nullptr, c.tpm == TpmPresent);

        const char16_t *line = u"quiet";
        // Starts as the opposite of the expected value, so a report that is never written fails
        // the check.
        bool measured = !c.measured;
        EXPECT_EQ(tpm_log_load_options(line, &measured), EFI_SUCCESS);
        EXPECT_EQ(measured, c.measured);
        std::vector<std::string> w;
        for (auto &a : s)
            w.push_back(a.who);
        EXPECT_EQ(w, c.ipl);

        // Both extensions carry the same description; the CC one the mapped register (12 -> 3).
        for (auto &a : s) {
            // "quiet" and its NUL are 6 units, or 12 bytes, on top of the 18 header bytes.
            Bytes want = header(18 + 12, a.who == "cc" ? 3 : 12, 13);
            put_text(want, line);
            EXPECT_EQ(a.record, want) << a.who;
        }
        if (m && c.cc == CcUsable) {
            ASSERT_EQ(m->events.size(), 1u);
            // The measured data is the command line as UTF-16 with its terminator, the same 12
            // bytes as the description.
            EXPECT_EQ(m->events[0].data, text_bytes(line));
        }

        // Tagged events go to the TPM alone, or nowhere.
        s.clear();
        measured = !c.measured;
        const char16_t *profile = u"1";
        // Four bytes cover the character "1" and its NUL.
        EXPECT_EQ(tpm_log_tagged_event(profile, 4, profile_event_tag, profile, &measured), EFI_SUCCESS);
        // With a usable CC protocol but no TPM this is false, although the text event above was
        // reported as measured.
        EXPECT_EQ(measured, c.tpm == TpmPresent);
        w.clear();
        for (auto &a : s)
            w.push_back(a.who);
        EXPECT_EQ(w, c.tpm == TpmPresent ? Who{ "tpm" } : Who{});

        EXPECT_TRUE(f.leak_free()) << f.ledger_report();
    }
}

TEST_F(Measure, TpmPresenceByCapabilityVersion) {
    struct Case {
        uint8_t major, minor, byte10, byte16;
        bool present;
    } cases[] = {
        { 1, 0, 1, 0, true },    // the older layout's flag
        { 1, 0, 0, 1, true },
        { 1, 0, 0, 0, false },
        { 1, 1, 1, 0, false },   // byte 10 counts only for version 1.0
        { 1, 1, 0, 1, true },
        { 0, 0, 1, 0, false },
    };
    add_tpm();
    // The replacement answers from capability_image, so the fake's own presence setting plays no
    // part in this test.
    tpm->protocol()->GetCapability = tpm_capability_hook;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << " " << int(c.byte10) << "/"
                                        << int(c.byte16));
        capability_image = tcg2_capability(c.major, c.minor, c.byte10, c.byte16);
        capability_size_seen = 0;
        EXPECT_EQ(tcg2_locate_present() != nullptr, c.present);
        // The caller must announce the full 36 bytes in the size field, since the firmware fills
        // no more than that.
        EXPECT_EQ(capability_size_seen, 36);
    }
}

TEST_F(Measure, CcCapabilityRecord) {
    add_cc();
    cc->protocol()->GetCapability = cc_capability_hook;
    // The counterpart of the older-format case above: a protocol that offers the TCG 2 log format
    // is used.
    capability_image = cc_capability(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
    bool measured = false;
    EXPECT_EQ(tpm_log_ipl_event(11, "a", 1, u"a", &measured), EFI_SUCCESS);
    EXPECT_EQ(capability_size_seen, 20);
    EXPECT_TRUE(measured);
    EXPECT_EQ(who(), (Who{ "cc" }));
}

TEST_F(Measure, UnusedPcrMeasuresNothing) {
    add_tpm();
    add_cc();
    bool measured = true;
    // UINT32_MAX stands for no register. The call returns success and reports nothing measured
    // before it looks at the description, which is why a null one passes here but is fatal for a
    // real register.
    EXPECT_EQ(tpm_log_ipl_event(UINT32_MAX, "a", 1, nullptr, &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    EXPECT_EQ(tpm_log_ipl_event(UINT32_MAX, "a", 1, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Measure, NullReportIsAllowedForTextEvents) {
    add_tpm();
    EXPECT_EQ(tpm_log_ipl_event(13, "abc", 3, u"System extension initrd", nullptr), EFI_SUCCESS);
    ASSERT_EQ(tpm->events.size(), 1u);
    EXPECT_EQ(tpm->events[0].index, 13u);
}

TEST_F(Measure, NullDescriptionIsFatal) {
    EXPECT_EXIT(tpm_log_ipl_event(12, "a", 1, nullptr, nullptr), testing::ExitedWithCode(fake::kHaltExitCode),
                "Assertion 'description' failed");
}

// ---------------------------------------------------------------- failures

TEST_F(Measure, FailedRegisterMappingMeasuresNothing) {
    add_tpm();
    add_cc();
    fw.fail(fake::Call::CcMapPcrToMrIndex, EFI_INVALID_PARAMETER);
    bool measured = true;   // must stay untouched
    // The firmware's own error is replaced by EFI_NOT_FOUND. Mapping comes before any extension,
    // so the TPM is not tried either and the report keeps its old value.
    EXPECT_EQ(tpm_log_ipl_event(12, "a", 1, u"a", &measured), EFI_NOT_FOUND);
    EXPECT_TRUE(measured);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(tpm->events.empty());
}

TEST_F(Measure, FailedExtensions) {
    struct Case {
        fake::Call call;
        Who tried;
    } cases[] = {
        { fake::Call::CcHashLogExtendEvent, { "cc" } },           // the TPM is not tried after it
        { fake::Call::Tcg2HashLogExtendEvent, { "cc", "tpm" } },  // the CC extension stands
    };
    add_tpm();
    add_cc();
    for (const Case &c : cases) {
        SCOPED_TRACE(fake::call_name(c.call));
        seen.clear();
        fw.clear_failures();
        fw.fail(c.call, EFI_DEVICE_ERROR);
        bool measured = false;
        // The CC extension goes first and an error ends the call, so the caller sees a failure
        // even when one of the two extensions has already been made.
        EXPECT_EQ(tpm_log_ipl_event(12, "a", 1, u"a", &measured), EFI_DEVICE_ERROR);
        EXPECT_FALSE(measured);
        EXPECT_EQ(who(), c.tried);
    }
    // The single CC event comes from the second case, where only the TPM step failed; in the first
    // case the CC step itself failed.
    EXPECT_EQ(cc->events.size(), 1u);
    EXPECT_TRUE(tpm->events.empty());

    // A tagged event whose extension fails leaves the report untouched.
    fw.clear_failures();
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
    bool measured = false;
    EXPECT_EQ(tpm_log_tagged_event("a", 1, initrd_addon_event_tag, u"x.addon.efi", &measured), EFI_DEVICE_ERROR);
    EXPECT_FALSE(measured);
}

TEST_F(Measure, FailedCapabilityMeansNoProtocol) {
    add_tpm();
    add_cc();
    // The errors are permanent so that the outcome does not depend on how often the capabilities
    // are queried. A protocol that cannot describe itself is treated like a missing one, so the
    // call succeeds with nothing measured.
    fw.fail(fake::Call::Tcg2GetCapability, EFI_DEVICE_ERROR, 0, fake::forever);
    fw.fail(fake::Call::CcGetCapability, EFI_DEVICE_ERROR, 0, fake::forever);
    bool measured = true;
    EXPECT_EQ(tpm_log_ipl_event(12, "a", 1, u"a", &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Measure, LoadOptionsFailureIsLogged) {
    add_tpm();
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
    bool measured = false;
    EXPECT_EQ(tpm_log_load_options(u"root=/dev/sda", &measured), EFI_DEVICE_ERROR);
    EXPECT_FALSE(measured);
    // The caller gets the status, and the console also gets a line naming the register.
    EXPECT_NE(fw.console_utf8().find("Unable to add load options (i.e. kernel command) line measurement to PCR 12: "),
              std::string::npos)
        << fw.console_utf8();
}

// Text records take 20 + 2n bytes for n units and tagged ones 28 + 2n. For n = 2147483633 that
// gives 0xfffffff6 and 0xfffffffe, both still in range. One unit more pushes the tagged size to
// 2^32, and the text size gets there at 2147483638.
TEST(MeasureSize, EventSizesRefuseWhatDoesNotFit32Bits) {
    // Description code units (without the NUL) -> record size; 0: refused.
    struct Case {
        size_t units;
        uint32_t ipl, tagged;
    } cases[] = {
        { 0, 20, 28 },
        { 20, 60, 68 },
        { 2147483633, 0xfffffff6, 0xfffffffe },
        { 2147483634, 0xfffffff8, 0 },
        { 2147483637, 0xfffffffe, 0 },
        { 2147483638, 0, 0 },
        { SIZE_MAX / 2, 0, 0 },   // the byte count overflows 64 bits
        { SIZE_MAX, 0, 0 },       // so does the unit count with its NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        // Preset to 1 so that a refused size can be seen to leave the output untouched.
        uint32_t size = 1;
        EXPECT_EQ(ipl_event_size(c.units, &size), c.ipl != 0);
        EXPECT_EQ(size, c.ipl != 0 ? c.ipl : 1);
        size = 1;
        EXPECT_EQ(tagged_event_size(c.units, &size), c.tagged != 0);
        EXPECT_EQ(size, c.tagged != 0 ? c.tagged : 1);
    }
}

// ---------------------------------------------------------------- sections

TEST_F(Measure, SectionsNameThenContentsSkippingPcrsig) {
    add_tpm();
    Bytes image(0x4000, 0);
    SectionSpan sections[SECTION_MAX] = {};
    // Copies the contents into the image and records a span whose size and offset match; an offset
    // plus contents beyond 0x4000 would write outside the buffer.
    auto place = [&](ImageSectionId id, uint64_t offset, std::string_view content) {
        std::memcpy(&image[offset], content.data(), content.size());
        sections[id] = { content.size(), offset, content.size(), offset };
    };
    place(SECTION_SBAT, 0x3000, "sbat,1\n");        // listed after .tovan: order is by id
    place(SECTION_TOVAN, 0x1000, "MZkernel");
    place(SECTION_PCRSIG, 0x2000, "{\"sig\":1}");
    place(SECTION_CMDLINE, 0x2800, "console=ttyS0");
    fw.loaded_image(fw.image)->ImageBase = image.data();

    // 7 is not a value the function produces in these tests, so a flag that was never assigned
    // would stand out.
    int32_t flag = 7;
    measure_sections(fw.loaded_image(fw.image), sections, &flag);
    EXPECT_EQ(flag, 1);

    // Each section gives two events, first its name with the NUL and then its contents. The
    // explicit lengths keep that NUL: ".tovan" has 6 characters and is measured as 7 bytes.
    struct Want {
        const char *name;
        std::string data;
    } want[] = {
        { ".tovan", std::string(".tovan", 7) }, { ".tovan", "MZkernel" },
        { ".cmdline", std::string(".cmdline", 9) }, { ".cmdline", "console=ttyS0" },
        { ".sbat", std::string(".sbat", 6) }, { ".sbat", "sbat,1\n" },
    };
    // Three sections with two events each make six; the signature section adds none.
    ASSERT_EQ(tpm->events.size(), std::size(want));
    std::vector<Bytes> digests;
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tpm->events[i].index, 11u);
        EXPECT_EQ(tpm->events[i].type, 13u);
        // The name event and the contents event both carry the section name as their description.
        EXPECT_EQ(tpm->events[i].event, text_bytes(fake::u16(want[i].name)));
        EXPECT_EQ(tpm->events[i].data, Bytes(want[i].data.begin(), want[i].data.end()));
        digests.push_back(sha256(tpm->events[i].data));
    }
    // Replaying the digests in event order has to give the same register value, so both the order
    // and the data are covered.
    EXPECT_EQ(tpm->pcrs[11], fake::Tcg2::replay(digests));
}

TEST_F(Measure, SectionsFlag) {
    Bytes image(0x100, 'k');
    SectionSpan sections[SECTION_MAX] = {};
    sections[SECTION_TOVAN] = { 0x10, 0x20, 0x10, 0x20 };
    sections[SECTION_OSREL] = { 0x10, 0x40, 0x10, 0x40 };
    fw.loaded_image(fw.image)->ImageBase = image.data();

    int32_t flag = 7;
    measure_sections(fw.loaded_image(fw.image), sections, &flag);
    EXPECT_EQ(flag, 0) << "no TPM: nothing measured";

    add_tpm();
    // The first two extensions, the name and contents of .tovan, go through and the third fails.
    // The contents of .osrel are still measured afterwards, which gives the three events expected
    // below.
    fw.fail(fake::Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR, /*after*/ 2);   // .osrel's name
    measure_sections(fw.loaded_image(fw.image), sections, &flag);
    EXPECT_EQ(flag, 0) << "one failed extension";
    EXPECT_EQ(tpm->events.size(), 3u) << "the rest is still measured";

    SectionSpan none[SECTION_MAX] = {};
    none[SECTION_PCRSIG] = { 0x10, 0x20, 0x10, 0x20 };
    measure_sections(fw.loaded_image(fw.image), none, &flag);
    // With only the skipped section present there was nothing to measure. That is reported as -1,
    // apart from the 0 used when a measurement was due but did not fully happen.
    EXPECT_EQ(flag, -1);
}

} // namespace
