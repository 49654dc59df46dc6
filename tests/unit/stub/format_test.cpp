// The stub's printf dialect: conversions, its deliberate differences from C, buffer growth,
// console output and the fatal paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "efi-string.h"
#include "fake-firmware.h"
#include "util.h"

using testing::HasSubstr;

namespace {

class Format : public testing::Test {
protected:
    void SetUp() override { fw.bind(ST, BS, RT); }
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    // Formats in allocation mode and returns the text; the pool block is checked and freed.
    std::u16string fmt(const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        CHAR16 *s = xvasprintf16(format, ap);
        va_end(ap);
        EXPECT_TRUE(fw.is_pool(s));
        std::u16string r(s);
        BS->FreePool(s);
        return r;
    }

    // Console mode through printf_internal.
    void print(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        EXPECT_EQ(printf_internal(status, format, ap, false), nullptr);
        va_end(ap);
    }

    std::u16string m(EFI_STATUS status) {
        fw.con_out.reset_record();
        print(status, "%m");
        return fw.con_out.text;
    }

    // Records the size of every pool allocation without failing any.
    void watch_pool() {
        auto sizes = std::make_shared<std::vector<uint64_t>>();
        pool_sizes = sizes;
        fw.fail_when(fake::Call::AllocatePool, EFI_SUCCESS, [sizes](const fake::CallContext &c) {
            sizes->push_back(c.size);
            return false;
        });
    }

    fake::Firmware fw;
    std::shared_ptr<std::vector<uint64_t>> pool_sizes;
};

TEST_F(Format, WorkedResults) {
    EXPECT_EQ(fmt("%5d", 42), u"   42");
    EXPECT_EQ(fmt("%-5d|", 42), u"42   |");
    EXPECT_EQ(fmt("%+05d", -3), u"-0003");
    EXPECT_EQ(fmt("%.3d", 7), u"007");
    EXPECT_EQ(fmt("%#5x", 42), u" 0x2a");
    EXPECT_EQ(fmt("%#010x", 42), u"0x0000002a");
    EXPECT_EQ(fmt("%p", (void *)0x1000), u"0x1000");
    EXPECT_EQ(fmt("%x %X %#x %#x", 255, 255, 255, 0), u"ff FF 0xff 0x0");
    EXPECT_EQ(fmt("%5%"), u"    %");
    EXPECT_EQ(fmt("%-3%|"), u"%  |");
    EXPECT_EQ(fmt("%lld %zd", (long long)INT64_MIN, (ssize_t)INT64_MIN),
              u"-9223372036854775808 -9223372036854775808");
    EXPECT_EQ(fmt("%llu %lx", (unsigned long long)UINT64_MAX, (unsigned long)0x123456789abcdef0),
              u"18446744073709551615 123456789abcdef0");
    EXPECT_EQ(fmt("%d %i %u", INT_MIN, INT_MAX, UINT_MAX), u"-2147483648 2147483647 4294967295");
    EXPECT_EQ(fmt(""), u"");
    EXPECT_EQ(fmt("100%% sure"), u"100% sure");
}

// Where the dialect deliberately parts from C's printf.
TEST_F(Format, DifferencesFromC) {
    // Value 0 with precision 0 prints nothing at all, not even its width.
    EXPECT_EQ(fmt("[%.0d]", 0), u"[]");
    EXPECT_EQ(fmt("[%5.0d]", 0), u"[]");
    EXPECT_EQ(fmt("[%5.0x]", 0), u"[]");
    EXPECT_EQ(fmt("[%d]", 0), u"[0]");
    // A bare '.' leaves the precision unset.
    EXPECT_EQ(fmt("[%.d]", 0), u"[0]");
    // '+' and ' ' also print before unsigned numbers.
    EXPECT_EQ(fmt("%+u % u %+x", 5u, 5u, 255u), u"+5  5 +ff");
    // '#' with 'd' puts "0X" before the decimal digits; '#' with 0 keeps the prefix.
    EXPECT_EQ(fmt("%#d", 12), u"0X12");
    EXPECT_EQ(fmt("%#x", 0), u"0x0");
    // '0' stretches the number to its width even with '-' or a precision.
    EXPECT_EQ(fmt("%-05d|", 7), u"00007|");
    EXPECT_EQ(fmt("%08.3d", 7), u"00000007");
    // 'h' and "hh" are ignored: the full int is printed.
    EXPECT_EQ(fmt("%hhd %hd %hhu", 300, 70000, 300), u"300 70000 300");
    // "ll" alone before 's' keeps it an 8-bit string; 'l' makes it UCS-2.
    EXPECT_EQ(fmt("%lls|%ls", "ab", u"cd"), u"ab|cd");
    // The last of ' ' and '+' wins.
    EXPECT_EQ(fmt("%+ d|% +d", 1, 1), u" 1|+1");
    // A '*' precision below zero is unset; a '*' width below zero aligns left.
    EXPECT_EQ(fmt("%.*s|%*d|", -1, "abc", -4, 7), u"abc|7   |");
}

// Integer conversions compared with the host's snprintf over the combinations where both agree.
TEST_F(Format, AgreesWithSnprintf) {
    const char *flags[] = { "", "-", "0", "+", " ", "#", "-+", "0+", "#0", "- ", "-#" };
    const char *widths[] = { "", "1", "5", "12", "30" };
    const char *precisions[] = { "", ".0", ".1", ".3", ".8", ".25" };
    const char convs[] = { 'd', 'i', 'u', 'x', 'X' };
    const int ivals[] = { 0, 1, -1, 7, 42, 255, -300, INT_MAX, INT_MIN };
    const int64_t lvals[] = { 0, -1, INT64_MIN, INT64_MAX, 0x123456789, -987654321012 };

    size_t compared = 0;
    for (const char *fl : flags)
        for (const char *w : widths)
            for (const char *p : precisions)
                for (char c : convs)
                    for (int ll = 0; ll < 2; ll++) {
                        std::string f = fl;
                        bool is_signed = c == 'd' || c == 'i';
                        bool alt = f.find('#') != std::string::npos;
                        bool zero = f.find('0') != std::string::npos;
                        bool left = f.find('-') != std::string::npos;
                        bool sign = f.find('+') != std::string::npos || f.find(' ') != std::string::npos;
                        // Combinations where the dialect deliberately differs (see above).
                        if (sign && !is_signed)
                            continue;
                        if (alt && (c == 'd' || c == 'i' || c == 'u'))
                            continue; // "0X" before decimal digits
                        if (zero && (left || *p != 0))
                            continue;
                        std::string spec = "%" + f + w + p + (ll ? "ll" : "") + c;
                        auto check = [&](long long v) {
                            if (alt && v == 0)
                                return; // "0x0" against C's "0"
                            if (v == 0 && std::string(p) == ".0")
                                return; // nothing against C's padding
                            char expect[128];
                            std::u16string got;
                            if (ll) {
                                snprintf(expect, sizeof(expect), spec.c_str(), v);
                                got = fmt(spec.c_str(), v);
                            } else {
                                snprintf(expect, sizeof(expect), spec.c_str(), (int)v);
                                got = fmt(spec.c_str(), (int)v);
                            }
                            ASSERT_EQ(fake::utf8(got), expect) << spec << " of " << v;
                            compared++;
                        };
                        if (ll)
                            for (int64_t v : lvals)
                                check(v);
                        else
                            for (int v : ivals)
                                check(v);
                    }
    EXPECT_GT(compared, 10000u);
}

TEST_F(Format, Strings) {
    EXPECT_EQ(fmt("%.3s", "abcdef"), u"abc");
    EXPECT_EQ(fmt("%.s", "abcdef"), u"abcdef");
    EXPECT_EQ(fmt("%.*s", -1, "abcdef"), u"abcdef");
    EXPECT_EQ(fmt("[%6s][%-6s]", "ab", "ab"), u"[    ab][ab    ]");
    EXPECT_EQ(fmt("[%*.*s]", 5, 2, "abcdef"), u"[   ab]");
    EXPECT_EQ(fmt("%s", (const char *)nullptr), u"(null)");
    EXPECT_EQ(fmt("%ls", (const CHAR16 *)nullptr), u"(null)");
    EXPECT_EQ(fmt("%.2s", (const char *)nullptr), u"(n");
    EXPECT_EQ(fmt("[%8p]", (void *)nullptr), u"[  (null)]");
    EXPECT_EQ(fmt("[%.2p][%-8.0p]", (void *)nullptr, (void *)nullptr), u"[(null)][(null)  ]");
    EXPECT_EQ(fmt("%ls", u"\u00e9t\u00e9"), u"\u00e9t\u00e9");
    // A precision bounds the read: the string needs no terminator within it.
    const char unterminated[3] = { 'x', 'y', 'z' };
    EXPECT_EQ(fmt("%.3s", unterminated), u"xyz");
    // Bytes are widened as signed values.
    EXPECT_EQ(fmt("%s", "\xE9"), std::u16string(1, u'\xFFE9'));
    EXPECT_EQ(fmt("\x80"), std::u16string(1, u'\xFF80'));
    EXPECT_EQ(fmt("%c|%-3c|", 0x263A, 'a'), u"\u263A|a  |");
    EXPECT_EQ(fmt("%c", 0x1263A), u"\u263A");
}

TEST_F(Format, Newlines) {
    EXPECT_EQ(fmt("a\nb"), u"a\r\nb");
    EXPECT_EQ(fmt("\n\n"), u"\r\n\r\n");
    EXPECT_EQ(fmt("%s|%ls", "x\ny", u"p\nq"), u"x\ny|p\nq");
}

TEST_F(Format, StatusTexts) {
    const std::pair<EFI_STATUS, std::u16string> cases[] = {
        { EFI_SUCCESS, u"Success" },
        { EFI_WARN_UNKNOWN_GLYPH, u"Unknown glyph" },
        { EFI_WARN_RESET_REQUIRED, u"Reset required" },
        { 8, u"0x8" },
        { 9, u"0x9" },
        { EFI_ERR(0), u"Error" },
        { EFI_LOAD_ERROR, u"Load error" },
        { EFI_BUFFER_TOO_SMALL, u"Buffer too small" },
        { EFI_NOT_FOUND, u"Not found" },
        { EFI_TIMEOUT, u"Time out" },
        { EFI_ERR(29), u"Reserved (29)" },
        { EFI_ERR(30), u"Reserved (30)" },
        { EFI_END_OF_FILE, u"End of file" },
        { EFI_HTTP_ERROR, u"HTTP error" },
        { EFI_ERR(36), u"0x8000000000000024" },
        { EFI_ERR(0x100000000), u"0x8000000100000000" },
    };
    for (auto &[status, text] : cases)
        EXPECT_EQ(m(status), text) << std::hex << status;

    // Width applies, precision does not; no argument is consumed.
    fw.con_out.reset_record();
    print(EFI_NOT_FOUND, "[%12.3m][%6m]%d", 9);
    EXPECT_EQ(fw.con_out.text, u"[   Not found][Not found]9");
    fw.con_out.reset_record();
    print(9, "[%-5m]", 0);
    EXPECT_EQ(fw.con_out.text, u"[0x9  ]");

    // The allocating front end formats with status 0.
    EXPECT_EQ(fmt("%m"), u"Success");
}

TEST_F(Format, ConsoleModeWritesOnce) {
    std::string long_arg(300, 'z');
    print(EFI_SUCCESS, "first\nsecond %s\nthird %m", long_arg.c_str());
    ASSERT_EQ(fw.con_out.chunks.size(), 1u);
    EXPECT_EQ(fw.con_out.chunks[0].text, u"first\r\nsecond " + fake::u16(long_arg) + u"\r\nthird Success");
    // The grown buffer was released (checked by the fixture's ledger test).
}

TEST_F(Format, StackBufferAndGrowth) {
    watch_pool();
    // 127 units fit the stack buffer: allocation mode returns an exact copy.
    std::string s127(127, 'a');
    CHAR16 *r = xasprintf16("%s", s127.c_str());
    ASSERT_EQ(*pool_sizes, std::vector<uint64_t>{ 128 * sizeof(CHAR16) });
    EXPECT_EQ(std::u16string(r), fake::u16(s127));
    BS->FreePool(r);

    // 128 units move to a pool buffer of 256 units, returned without a further copy.
    pool_sizes->clear();
    std::string s128(128, 'b');
    r = xasprintf16("%s", s128.c_str());
    ASSERT_EQ(*pool_sizes, std::vector<uint64_t>{ 256 * sizeof(CHAR16) });
    EXPECT_EQ(std::u16string(r), fake::u16(s128));
    BS->FreePool(r);

    // Piece by piece: each time the text plus its NUL no longer fits, the buffer becomes twice the need.
    pool_sizes->clear();
    std::string a(100, 'c'), b(100, 'd'), c(200, 'e'), d(500, 'f');
    r = xasprintf16("%s%s%s%s", a.c_str(), b.c_str(), c.c_str(), d.c_str());
    EXPECT_EQ(*pool_sizes, (std::vector<uint64_t>{ 400 * 2, 800 * 2, 1800 * 2 }));
    EXPECT_EQ(std::u16string(r), fake::u16(a + b + c + d));
    EXPECT_EQ(fw.live_pool().size(), 1u) << "the outgrown buffers are freed";
    BS->FreePool(r);

    // Console mode with a short text allocates nothing.
    pool_sizes->clear();
    print(EFI_SUCCESS, "%s", s127.c_str());
    EXPECT_TRUE(pool_sizes->empty());
}

// ---------------------------------------------------------------- fatal paths

using FormatDeath = Format;

TEST_F(FormatDeath, UnknownConversionsHalt) {
    const char *bad[] = { "%o", "%f", "%Lf", "%", "abc%", "%5", "%99999999999d", "%.2147483648d", "%{", "%\x7f" };
    for (const char *f : bad)
        EXPECT_EXIT(fmt(f, 1), testing::ExitedWithCode(fake::kHaltExitCode),
                    testing::ContainsRegex("Assertion 'Code should not be reached' failed at "
                                           "src/boot/efi-string\\.cpp:[0-9]+@handle_format_specifier"))
            << f;
    EXPECT_EXIT(fmt("%2147483647.2147483647d|", 1), testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("@xmalloc"));
    EXPECT_EQ(fmt("%2147483647.0d|", 0), u"|") << "the largest accepted number";
}

TEST_F(FormatDeath, NullFormatHalts) {
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)xasprintf16(nullptr), testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("Assertion 'format' failed at src/boot/efi-string.cpp:"));
}

TEST_F(FormatDeath, AllocationFailureHalts) {
    std::string s(200, 'x');
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)xasprintf16("%s", s.c_str()), testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed at "
                          "src/boot/util.cpp:"));
}

} // namespace
