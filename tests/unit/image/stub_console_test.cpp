// The EFI stub's console: UTF-8 to the firmware's UTF-16 console in pieces, and the levelled
// logger with its threshold, prefix and truncation report.
//
// The image's unit tests link only the image's host library, so the console output protocol here
// is a small recorder of OutputString calls.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub-console.h"
#include "stub-firmware.h"

namespace {

// Construction points the stub's globals at this object, so whatever the stub prints next lands in
// pieces, one entry per OutputString call. The destructor clears efi_system_table whichever
// recorder set it, so two must not be alive at once.
struct RecordingConsole {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL proto{};   // first member: This points here
    std::vector<std::u16string> pieces;
    EFI_SYSTEM_TABLE st{};

    static EFI_STATUS EFIAPI output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *s) {
        // The text is copied up to its NUL during the call, so the record does not depend on the
        // caller's buffer afterwards.
        reinterpret_cast<RecordingConsole *>(self)->pieces.emplace_back(s);
        return EFI_SUCCESS;
    }
    RecordingConsole() {
        proto.OutputString = output;
        st.Hdr.Signature = 0x5453595320494249ull;
        st.ConOut = &proto;
        efi_system_table = &st;
        firmware_is_64bit = 1;
        log_level = 5;
    }
    ~RecordingConsole() {
        efi_system_table = nullptr;
        log_level = 5;
    }
    std::u16string text() const {
        std::u16string t;
        for (const auto &p : pieces)
            t += p;
        return t;
    }
};

std::u16string units(std::initializer_list<char16_t> u) { return std::u16string(u); }

// Widens byte by byte, which is right for ASCII only; a UTF-8 sequence would not be decoded.
std::u16string widen(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A valid sequence becomes one unit or a surrogate pair: f0 9f 98 80 is U+1F600, and 0xf600 above
// 0x10000 splits into 0xd83d and 0xde00. A malformed one is not dropped or replaced; each of its
// bytes comes out as a unit of the same value. The literal before "A" is split because A would
// otherwise be read as a further hex digit.
TEST(ConOutUtf8, Conversion) {
    struct Case {
        const char *in;
        std::u16string out;
    } cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\xc3\xa9", units({0x00e9})},
        {"\xe2\x82\xac", units({0x20ac})},
        {"\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
        {"\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},               // U+10FFFF
        {"\xc0\xaf", units({0x00c0, 0x00af})},                      // overlong
        {"\xe0\x80\xaf", units({0x00e0, 0x0080, 0x00af})},          // overlong, 3 bytes
        {"\xed\xa0\x80", units({0x00ed, 0x00a0, 0x0080})},          // a surrogate
        {"\xf4\x90\x80\x80", units({0x00f4, 0x0090, 0x0080, 0x0080})},   // above U+10FFFF
        {"\xe2\x82" "A", units({0x00e2, 0x0082, u'A'})},            // cut sequence
        {"\xe2\x82", units({0x00e2, 0x0082})},                      // the NUL ends the text
        {"\xf8\x88\x80\x80\x80", units({0x00f8, 0x0088, 0x0080, 0x0080, 0x0080})},
        {"\x80x", units({0x0080, u'x'})},                           // stray continuation byte
    };
    for (const Case &c : cases) {
        RecordingConsole con;
        con_out_utf8(c.in);
        EXPECT_EQ(con.text(), c.out) << c.in;
    }
}

TEST(ConOutUtf8, WritesInPiecesAndNothingForEmptyText) {
    RecordingConsole con;
    con_out_utf8("");
    EXPECT_TRUE(con.pieces.empty());

    // A piece is closed once it holds 126 units, so 300 comes out as 126 + 126 + 48.
    con_out_utf8(std::string(300, 'x').c_str());
    ASSERT_EQ(con.pieces.size(), 3u);
    EXPECT_EQ(con.pieces[0].size(), 126u);
    EXPECT_EQ(con.pieces[1].size(), 126u);
    EXPECT_EQ(con.pieces[2].size(), 48u);

    // A line feed that lands at the limit makes a piece of 127 units; a surrogate pair is never split.
    con.pieces.clear();
    // After 125 units there is still room, so the line feed is taken and its two units bring the
    // piece to 127; z starts the next one.
    con_out_utf8((std::string(125, 'y') + "\nz").c_str());
    ASSERT_EQ(con.pieces.size(), 2u);
    EXPECT_EQ(con.pieces[0].size(), 127u);
    EXPECT_EQ(con.pieces[0].substr(125), u"\r\n");
    con.pieces.clear();
    std::string emoji;
    for (int i = 0; i < 70; i++)
        emoji += "\xf0\x9f\x98\x80";
    con_out_utf8(emoji.c_str());
    for (const auto &p : con.pieces) {
        EXPECT_LE(p.size(), 127u);
        // A piece ending in a high surrogate would have its low half in the next call.
        EXPECT_FALSE(p.back() >= 0xd800 && p.back() <= 0xdbff);
    }
    EXPECT_EQ(con.text().size(), 140u);
}

TEST(ConOut, NoTableOrNoConsoleIsHarmless) {
    // This call has to come before the recorder exists, since its constructor sets the table
    // again; the second call then tests a table whose ConOut is null.
    efi_system_table = nullptr;
    con_out_utf8("x");
    RecordingConsole con;
    con.st.ConOut = nullptr;
    con_out_utf8("x");
    EXPECT_TRUE(con.pieces.empty());
}

// A message may start with \001 and a level digit, and is printed only if the level is below the
// threshold: '4' passes at 5 but not at 4. An octal escape takes at most three digits, so "\0016"
// is \001 followed by '6'. The result counts the message without its level bytes, the prefix or
// the added carriage return, hence 6 for "hello\n". Text without a level, or with 'c', gets no
// prefix and appears even at threshold 0.
TEST(StubLog, Thresholds) {
    struct Case {
        int32_t threshold;
        const char *message;
        int32_t result;   // 0: suppressed
        std::u16string text;
    } cases[] = {
        {5, "\0016hello\n", 0, u""},
        {10, "\0016hello\n", 6, u"EFI stub: hello\r\n"},
        {5, "\0014WARNING: w\n", 11, u"EFI stub: WARNING: w\r\n"},
        {4, "\0014WARNING: w\n", 0, u""},
        {4, "\0013ERROR: e\n", 9, u"EFI stub: ERROR: e\r\n"},
        {3, "\0013ERROR: e\n", 0, u""},
        {10, "\0017DEBUG: d\n", 9, u"EFI stub: DEBUG: d\r\n"},
        {0, "plain\n", 6, u"plain\r\n"},
        {0, "\001ccontinued\n", 10, u"continued\r\n"},
        {5, "\0018eight", 7, u"\x0001" u"8eight"},   // no level: printed from its first byte
        {5, "\001", 1, u"\x0001"},
    };
    for (const Case &c : cases) {
        RecordingConsole con;
        // Set after the recorder is built, because its constructor puts the threshold back to 5.
        log_level = c.threshold;
        // The + 1 keeps the leading \001 out of the failure text.
        EXPECT_EQ(stub_log_print(c.message), c.result) << c.threshold << " " << c.message + 1;
        EXPECT_EQ(con.text(), c.text) << c.threshold << " " << c.message + 1;
    }
}

TEST(StubLog, PrefixIsItsOwnPieceAndArgumentsAreFormatted) {
    RecordingConsole con;
    EXPECT_EQ(stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to parse options: %d\n", -22), 36);
    ASSERT_EQ(con.pieces.size(), 2u);
    EXPECT_EQ(con.pieces[0], u"EFI stub: ");
    EXPECT_EQ(con.pieces[1], u"ERROR: Failed to parse options: -22\r\n");
}

TEST(StubLog, LongMessagesAreCutAndReported) {
    RecordingConsole con;
    std::string long_text(300, 'm');
    // The limit is 255 characters of formatted text, with the level bytes and the prefix not
    // counted; -1 tells the caller that the rest was lost.
    EXPECT_EQ(stub_log_print(STUB_LEVEL_WARNING "%s", long_text.c_str()), -1);
    EXPECT_EQ(con.text(), u"EFI stub: " + widen(std::string(255, 'm')) + u"[Message truncated]\r\n");

    con.pieces.clear();
    // The boundary: 255 characters fit and are printed with no report, and one more below is cut.
    std::string exact(255, 'e');
    EXPECT_EQ(stub_log_print("%s", exact.c_str()), 255);
    EXPECT_EQ(con.text(), widen(exact));

    con.pieces.clear();
    exact += "e";
    EXPECT_EQ(stub_log_print("%s", exact.c_str()), -1);
    EXPECT_EQ(con.text(), widen(std::string(255, 'e')) + u"[Message truncated]\r\n");
}

// ---------------------------------------------------------------- 32-bit firmware
struct Thunk {
    // The hook is a plain function pointer with no context argument, so the records are static and
    // outlive a test; clear them before use.
    static inline std::vector<std::vector<uint64_t>> calls;
    static inline std::vector<std::u16string> texts;
    static uint32_t call(uint64_t function, const uint64_t args[8]) {
        calls.push_back({function, args[0], args[1]});
        texts.emplace_back((const char16_t *)(uintptr_t)args[1]);
        return 0;
    }
};

TEST(ConOut, ThirtyTwoBitFirmwareGoesThroughTheThunk) {
    // IA-32 tables below 4 GiB: system table with ConOut at 0x2c, the protocol's OutputString at 4.
    void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    uint8_t *mem = (uint8_t *)low;
    // Both tables share the one low page, so their addresses fit the 32-bit fields that hold them.
    uint32_t st32 = (uint32_t)(uintptr_t)mem, conout32 = st32 + 0x100;
    memcpy(mem + 0x2c, &conout32, 4);
    // Only a number to recognise in the record; Thunk::call stores it and nothing jumps there.
    uint32_t fn = 0x7f001234;
    memcpy(mem + 0x100 + 4, &fn, 4);

    efi_system_table = (EFI_SYSTEM_TABLE *)mem;
    firmware_is_64bit = 0;
    stub_host_call_32bit = Thunk::call;
    Thunk::calls.clear();
    Thunk::texts.clear();
    con_out_utf8("hi\n");
    // The globals are restored before the assertions, as a failing ASSERT leaves the test at once
    // and later tests would inherit the 32-bit setup.
    firmware_is_64bit = 1;
    stub_host_call_32bit = nullptr;
    efi_system_table = nullptr;

    ASSERT_EQ(Thunk::calls.size(), 1u);
    EXPECT_EQ(Thunk::calls[0][0], fn);
    EXPECT_EQ(Thunk::calls[0][1], conout32);
    EXPECT_EQ(Thunk::texts[0], u"hi\r\n");
    munmap(low, 4096);
}

} // namespace
