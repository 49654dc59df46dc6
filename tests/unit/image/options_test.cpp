// Load options to the kernel command line (measurement, cut at 2047 bytes, UTF-16 to UTF-8, the
// EFI_LOAD_OPTION workaround) and the stub's own options.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "memory-map.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "stub-options.h"

namespace {

// Gives the units' bytes in memory order, with no terminator added, so a test that wants a
// trailing NUL must put it into the string. An empty string skips the memcpy, since data() of an
// empty vector may be null.
std::vector<uint8_t> bytes_of(const std::u16string &u) {
    std::vector<uint8_t> v(u.size() * 2);
    if (!v.empty())
        memcpy(v.data(), u.data(), v.size());
    return v;
}

// Each test gets fresh fake firmware, with a TPM already installed on it. The code under test
// works through process-wide globals, so the constructor puts these back to known values before
// each test. `fw` must stay declared before `tpm`, which is built from it and is destroyed first.
struct OptionsTest : testing::Test {
    fake::Firmware fw;
    fake::Tcg2 tpm{fw};

    OptionsTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        stub_options = {};
        log_level = 5;
        tpm.install();
    }
    ~OptionsTest() override {
        // The table belongs to `fw`, which is destroyed after this body, so the global must not
        // outlive it.
        efi_system_table = nullptr;
        log_level = 5;
    }
    // The command line made from raw load options (empty vector: none at all).
    std::string convert(const std::vector<uint8_t> &raw) {
        fake::ImageSpec spec;
        spec.raw_load_options = raw;
        spec.has_load_options = !raw.empty();
        EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.make_image(spec));
        // No options at all means a null pointer and size 0, set directly on the protocol.
        if (raw.empty()) {
            li->LoadOptions = nullptr;
            li->LoadOptionsSize = 0;
        }
        char *c = load_options_to_cmdline(li);
        // A non-fatal check, because ASSERT_NE cannot be used in a function that returns a value.
        // The early return below keeps a null out of the std::string constructor.
        EXPECT_NE(c, nullptr);
        if (!c)
            return "<null>";
        // The result is pool memory that the caller must free. It is copied before FreePool, and a
        // missed free would show up in the leak check of ConversionTable.
        EXPECT_TRUE(fw.is_pool(c));
        std::string s(c);
        fw.bs->FreePool(c);
        return s;
    }
    std::string convert(const std::u16string &units) { return convert(bytes_of(units)); }
};

TEST_F(OptionsTest, ConversionTable) {
    struct Case {
        std::u16string units;
        std::string want;
    };
    // Sizes around the 2047-byte limit: x2048 is one byte too long, and x1000, a blank and y1100
    // make 2101 bytes, whose only blank lies at offset 1000.
    const std::u16string x1000(1000, u'x'), y1100(1100, u'y'), x2048(2048, u'x');
    const Case cases[] = {
        {std::u16string(u"a b\0", 4), "a b"},
        {u"a\nb", "a"},                                              // LF ends the text
        {u"q \"a b\" c", "q \"a b\" c"},                             // quotes stay
        {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},                   // 2 and 3 bytes
        {u"\xd83d\xde00", "\xf0\x9f\x98\x80"},                       // a pair: 4 bytes
        {std::u16string{u'a', 0xdc00}, "a\xef\xbf\xbd"},             // lone low surrogate
        {std::u16string{u'a', 0xd800, u'b', 0}, "a\xef\xbf\xbd" "b"},  // unpaired high surrogate
        {std::u16string{u'a', 0xd800, 0}, "a"},                      // ... before the NUL
        {std::u16string{u'a', 0xd800}, "a"},                         // ... as the last unit
        {x2048, ""},                                                 // no blank: cut to nothing
        {x1000 + u" " + y1100, std::string(1000, 'x')},              // cut at the blank
        {u"\"" + x1000 + u" " + y1100, ""},                          // a quoted blank is no cut point
    };
    // The label shows just the first 20 units, so that a failing long case stays readable.
    for (const Case &c : cases)
        EXPECT_EQ(convert(c.units), c.want) << fake::utf8(c.units.substr(0, 20));
    // The two cut lines report where the cut fell.
    const std::string console = fw.console_utf8();
    EXPECT_NE(console.find("EFI stub: ERROR: Command line is too long: truncated to 0 bytes"), std::string::npos);
    EXPECT_NE(console.find("EFI stub: ERROR: Command line is too long: truncated to 1000 bytes"), std::string::npos);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(OptionsTest, RawOptionsAreMeasuredBeforeConversion) {
    EXPECT_EQ(convert(std::vector<uint8_t>{}), "");
    EXPECT_TRUE(tpm.events.empty()) << "no options, no measurement";

    const std::u16string text(u"a\nb\0", 4);
    EXPECT_EQ(convert(text), "a");
    ASSERT_EQ(tpm.events.size(), 1u);
    const fake::MeasuredEvent &e = tpm.events[0];
    EXPECT_EQ(e.index, 9u);
    EXPECT_EQ(e.type, 6u);
    EXPECT_EQ(e.data, bytes_of(text)) << "all 8 raw bytes, LF and b included";
    // The array includes its terminating NUL: 25 characters and the NUL make the 26 that the event
    // header below gives as a little-endian 32-bit length.
    const char tag[] = "LOADED_IMAGE::LoadOptions";
    std::vector<uint8_t> want = {0xed, 0x22, 0x3b, 0x8f, 26, 0, 0, 0};
    want.insert(want.end(), tag, tag + sizeof tag);
    EXPECT_EQ(e.event, want);

    // Without a TPM the conversion goes on.
    fw.uninstall(fw.handles_with(EFI_TCG2_PROTOCOL_GUID)[0], EFI_TCG2_PROTOCOL_GUID);
    EXPECT_EQ(convert(std::u16string(u"z")), "z");
}

// A whole boot-option record: attributes, path length, description, a hard-drive node and the
// end node, then the optional data.
std::vector<uint8_t> load_option(uint32_t attributes, int path_length_error, const std::u16string &optional) {
    fake::DevicePath path;
    EFI_GUID part{};
    path.hard_drive(1, 2048, 4096, part);
    // The fixed header takes 6 bytes: 4 of attributes, then 2 of path length.
    std::vector<uint8_t> r(6);
    memcpy(r.data(), &attributes, 4);
    // The error changes just the recorded length. The path itself is appended whole, so +1 or -1
    // makes the field disagree with the bytes that follow.
    const uint16_t length = uint16_t(path.size() + path_length_error);
    memcpy(r.data() + 4, &length, 2);
    // The explicit length 11 keeps the NUL after the 10 characters, which ends the description
    // inside the record.
    const std::u16string description(u"Boot entry\0", 11);
    auto d = bytes_of(description);
    r.insert(r.end(), d.begin(), d.end());
    r.insert(r.end(), path.bytes().begin(), path.bytes().end());
    auto o = bytes_of(optional);
    r.insert(r.end(), o.begin(), o.end());
    return r;
}

TEST_F(OptionsTest, WholeLoadOptionRecordIsUnwrappedOnce) {
    const auto record = load_option(1, 0, std::u16string(u"q\0", 2));
    EXPECT_EQ(convert(record), "q");
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].data, record) << "the measurement covers the whole record";
    const std::string console = fw.console_utf8();
    EXPECT_NE(console.find("WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor"), std::string::npos);
    EXPECT_NE(console.find("WARNING: [Firmware Bug]: Using OptionalData as a workaround"), std::string::npos);

    // Once per run: the second record unwraps silently.
    fw.con_out.reset_record();
    EXPECT_EQ(convert(record), "q");
    EXPECT_EQ(fw.console_utf8(), "");

    // Not a record: attribute bit 1, or a path length one byte off; a record without optional data.
    for (const auto &raw : {load_option(2, 0, u"q"), load_option(1, 1, u"q"), load_option(1, -1, u"q")}) {
        const void *p = raw.data();
        uint32_t n = uint32_t(raw.size());
        // Pointer and size are both input and output. Calling the function directly shows that a
        // rejected record leaves both untouched, which the converted text alone would not prove.
        unwrap_load_option(&p, &n);
        EXPECT_EQ(p, raw.data());
        EXPECT_EQ(n, raw.size());
    }
    const auto bare = load_option(1, 0, u"");
    const void *p = bare.data();
    uint32_t n = uint32_t(bare.size());
    unwrap_load_option(&p, &n);
    // An accepted record with nothing after its path gives null and 0, not a pointer to the
    // record's end.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(OptionsTest, ConversionAllocationFailure) {
    fake::ImageSpec spec;
    spec.load_options = u"abc";
    spec.has_load_options = true;
    // The image is set up before the failure is armed, so that the failure hits the conversion.
    // convert() is no use here, as it expects a non-null result.
    EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.make_image(spec));
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES, 0, fake::forever);
    EXPECT_EQ(load_options_to_cmdline(li), nullptr);
}

// ---------------------------------------------------------------- stub options
struct Parsed {
    // A copy of the global state, so a later parse() does not change results already taken. The
    // log level is a global of its own and is carried separately.
    stub_option_state o;
    int32_t level;
};
// Resets both globals first, so no case depends on the one before it. The parsed state also stays
// in the globals afterwards, which the soft_reserve_wanted() checks rely on.
Parsed parse(const char *cmdline) {
    stub_options = {};
    log_level = 5;
    EXPECT_EQ(parse_stub_options(cmdline), EFI_SUCCESS) << cmdline;
    return {stub_options, log_level};
}

TEST_F(OptionsTest, StubOptionTable) {
    // The later option wins: the same two words give 10 or 4 depending on their order.
    EXPECT_EQ(parse("quiet efi=debug").level, 10);
    EXPECT_EQ(parse("efi=debug quiet").level, 4);
    Parsed p = parse("efi=nochunk efi=novamap");
    EXPECT_FALSE(p.o.nochunk) << "a later efi= without nochunk clears it";
    EXPECT_TRUE(p.o.novamap);
    EXPECT_EQ(parse("mem_encrypt=off,on").o.mem_encrypt, 1);
    EXPECT_EQ(parse("mem_encrypt=off").o.mem_encrypt, -1);
    // Neither a missing value nor an unknown one changes the setting from 0.
    EXPECT_EQ(parse("mem_encrypt mem_encrypt=maybe").o.mem_encrypt, 0);
    // The name alone counts; the value 0 does not switch the option off.
    EXPECT_TRUE(parse("nokaslr=0").o.nokaslr);
    EXPECT_FALSE(parse("root=x -- nokaslr").o.nokaslr) << "options after -- are the first program's";
    EXPECT_TRUE(parse("\"nokaslr\" noinitrd no5lvl").o.nokaslr);
    p = parse("noinitrd no5lvl NOKASLR");
    EXPECT_TRUE(p.o.noinitrd && p.o.no5lvl);
    EXPECT_FALSE(p.o.nokaslr) << "names are case-sensitive";
    EXPECT_FALSE(parse("efi=no_disable_early_pci_dma").o.disable_early_pci_dma);
    EXPECT_TRUE(parse("efi=disable_early_pci_dma").o.disable_early_pci_dma);
    EXPECT_FALSE(parse("efi=disable_early_pci_dma,no_disable_early_pci_dma").o.disable_early_pci_dma);
    EXPECT_TRUE(parse("efi=\"nosoftreserve,nochunk\"").o.nosoftreserve);
    // Reads the global left by the parse() call just above, so no other parse may come between
    // them.
    EXPECT_FALSE(soft_reserve_wanted());
    // The left operand of && runs first, so its parse() has reset the state before
    // soft_reserve_wanted() looks at it.
    EXPECT_TRUE(parse("efi").o.nosoftreserve == false && soft_reserve_wanted());
    EXPECT_EQ(parse(nullptr).level, 5);

    // Only the first 2047 bytes are seen.
    std::string long_line(2040, 'a');
    long_line += " nokaslr";
    EXPECT_FALSE(parse(long_line.c_str()).o.nokaslr);
    EXPECT_TRUE(parse(long_line.substr(6).c_str()).o.nokaslr);
    stub_options = {};
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(OptionsTest, ParseAllocationFailure) {
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    // Called directly because parse() expects success. The option must stay unset when the parser
    // cannot get its memory.
    EXPECT_EQ(parse_stub_options("nokaslr"), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(stub_options.nokaslr);
}

}  // namespace
