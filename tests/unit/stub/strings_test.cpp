// String operations: comparisons, bounded copies, UTF-8 conversion, suffix test, array release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-string.h"
#include "fake-firmware.h"
#include "string-util-fundamental.h"
#include "util.h"

using testing::HasSubstr;

namespace {

class Strings : public testing::Test {
protected:
    void SetUp() override { fw.bind(ST, BS, RT); }
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    // Converts, checks the allocation (n + 1 units, never shrunk) and frees.
    std::u16string utf8(const std::string &in) { return utf8_n(in.data(), in.size()); }
    std::u16string utf8_n(const char *s, size_t n) {
        CHAR16 *r = utf8_to_utf16_dup(s, n);
        if (!r)
            return u"<null>";
        std::u16string out(r);
        for (auto &b : fw.live_pool())
            if (b.ptr == r)
                EXPECT_EQ(b.size, (n + 1) * sizeof(CHAR16));
        BS->FreePool(r);
        return out;
    }

    fake::Firmware fw;
};

TEST_F(Strings, Str16Compare) {
    const struct {
        const CHAR16 *a, *b;
        int exact, no_case;
    } cases[] = {
        { nullptr, nullptr, 0, 0 },
        { nullptr, u"", -1, -1 },
        { u"", nullptr, 1, 1 },
        { u"", u"", 0, 0 },
        { u"abc", u"abd", -1, -1 },
        { u"abd", u"abc", 1, 1 },
        { u"ab", u"abc", -1, -1 },
        { u"abc", u"ab", 1, 1 },
        { u"\u00e9", u"z", 1, 1 },
        { u"\xffff", u"a", 1, 1 },
        { u"ABC", u"abc", -1, 0 },
        { u"_", u"a", -1, -1 },
        { u"_", u"A", 1, -1 }, // folded: '_' (0x5F) sorts before 'a'
        { u"Z", u"[", -1, 1 },
        { u"\u00c4", u"\u00e4", -1, -1 }, // only ASCII letters fold
        { u"Foo.EFI", u"foo.efi", -1, 0 },
    };
    for (auto &c : cases) {
        EXPECT_EQ(str16_compare(c.a, c.b), c.exact) << (c.a ? fake::utf8(c.a) : "null") << " / "
                                                    << (c.b ? fake::utf8(c.b) : "null");
        EXPECT_EQ(str16_compare_no_case(c.a, c.b), c.no_case) << (c.a ? fake::utf8(c.a) : "null") << " / "
                                                              << (c.b ? fake::utf8(c.b) : "null");
    }
}

TEST_F(Strings, Str8CompareN) {
    const struct {
        const char *a, *b;
        size_t n;
        int r;
    } cases[] = {
        { nullptr, nullptr, 5, 0 }, { nullptr, "", 5, -1 }, { "", nullptr, 5, 1 },
        { "abcX", "abcY", 3, 0 },   { "abcX", "abcY", 4, -1 }, { "abc", "abd", 0, 0 },
        { "\xC3", "a", 1, -1 },     { "a", "\xC3", 1, 1 },    { "ab", "abc", 10, -1 },
        { "abc", "abc", 100, 0 },   { "abc", "ab", 3, 1 },
    };
    for (auto &c : cases)
        EXPECT_EQ(str8_compare_n(c.a, c.b, c.n), c.r) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null")
                                                      << " n=" << c.n;
    // The limit bounds the read: neither string needs a terminator within it.
    const char x[2] = { 'a', 'b' }, y[2] = { 'a', 'b' };
    EXPECT_EQ(str8_compare_n(x, y, 2), 0);
}

TEST_F(Strings, Duplicates) {
    EXPECT_EQ(str8_dup_n(nullptr, 3), nullptr);
    EXPECT_EQ(str16_dup_n(nullptr, SIZE_MAX), nullptr);

    const struct {
        const char *s;
        size_t n;
        const char *want;
    } cases[] = { { "abcdef", 3, "abc" }, { "abcdef", 0, "" }, { "abc", 10, "abc" }, { "abc", SIZE_MAX, "abc" } };
    for (auto &c : cases) {
        char *d = str8_dup_n(c.s, c.n);
        EXPECT_STREQ(d, c.want);
        std::vector<fake::PoolBlock> pool = fw.live_pool();
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].size, strlen(c.want) + 1) << "exact allocation";
        EXPECT_EQ(pool[0].type, EfiLoaderData);
        BS->FreePool(d);

        std::u16string ws = fake::u16(c.s), wwant = fake::u16(c.want);
        CHAR16 *w = str16_dup_n(ws.c_str(), c.n);
        EXPECT_EQ(std::u16string(w), wwant);
        pool = fw.live_pool();
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].size, (wwant.size() + 1) * sizeof(CHAR16));
        BS->FreePool(w);
    }
}

TEST_F(Strings, Utf8ToUtf16) {
    using namespace std::string_literals;
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        { "abc", u"abc" },
        { "A\xC3\xA9", u"A\u00e9" },
        { "\xE2\x82\xAC", u"\u20ac" },
        { "\xEF\xBF\xBF", u"\xffff" },
        { "\xEE\x80\x80", u"\ue000" },
        { "x\xF0\x9F\x98\x80y", u"xy" },      // above U+FFFF: dropped
        { "x\xED\xA0\x80y", u"xy" },          // a surrogate: dropped
        { "x\xED\x9F\xBFy", u"x\ud7ff" "y" }, // last value below the surrogates
        { "\xC3" "A", u"" },                  // invalid: both bytes skipped
        { "\xE2" "AB" "c", u"c" },            // the whole counted sequence is skipped
        { "\xC3\xC3\xA9" "c", u"c" },         // even a valid lead inside it
        { "\x80" "A", u"A" },                 // lone continuation byte
        { "\xFE\xFF" "A", u"A" },
        { "ab\xE2\x82", u"ab" },              // incomplete at the end
        { "ab\0cd"s, u"ab" },                 // a 0 byte ends the text
        { "\xC1\x81", u"A" },                 // overlong forms decode
        { "\xC0\x80" "x", u"" },              // ... and an overlong NUL ends the string for readers
        { "\xF8\x88\x80\x80\x80z", u"z" },    // five- and six-byte forms are beyond UCS-2
        { "\xFC\x84\x80\x80\x80\x80z", u"z" },
        { "\xF0\x80\x80\x81", u"\x0001" },    // overlong four-byte form of U+0001
        { "\xE0\x80", u"" },                  // too short
    };
    for (auto &c : cases)
        EXPECT_EQ(utf8(c.in), c.out) << testing::PrintToString(c.in);

    EXPECT_EQ(utf8_n("abc", 2), u"ab");
    EXPECT_EQ(utf8_n("abc", 0), u"<null>");
    EXPECT_EQ(utf8_n(nullptr, 4), u"<null>");
}

TEST_F(Strings, EndsWithNoCase) {
    const CHAR16 *s = u"Foo.ADDON.EFI";
    EXPECT_EQ(endswith_no_case(s, u".addon.efi"), s + 3);
    EXPECT_EQ(endswith_no_case(s, u"FOO.ADDON.EFI"), s);
    EXPECT_EQ(endswith_no_case(u".efi", u".addon.efi"), nullptr);
    EXPECT_EQ(endswith_no_case(u"x.cred", u".raw"), nullptr);
    EXPECT_EQ(endswith_no_case(u"a.confext.raw", u".raw") != nullptr, true);
    const CHAR16 *x = u"x";
    EXPECT_EQ(endswith_no_case(x, u""), x + 1);
    EXPECT_EQ(endswith_no_case(u"", u"") != nullptr, true);
    EXPECT_EQ(endswith_no_case(u"a.\u00c4", u".\u00e4"), nullptr);

    CHAR16 buf[] = u"name.RAW";
    CHAR16 *tail = endswith_no_case(buf, u".raw");
    ASSERT_EQ(tail, buf + 4);
    *tail = 0; // the mutable overload gives a writable position
    EXPECT_EQ(std::u16string(buf), u"name");
}

TEST_F(Strings, StringArrayFree) {
    string_array_free(nullptr);

    CHAR16 **empty = xnew(CHAR16 *, 1);
    empty[0] = nullptr;
    string_array_free(empty);
    EXPECT_TRUE(fw.live_pool().empty());

    CHAR16 **a = xnew(CHAR16 *, 4);
    a[0] = str16_dup_n(u"one", SIZE_MAX);
    a[1] = str16_dup_n(u"two", SIZE_MAX);
    a[2] = xasprintf16("%s", "three");
    a[3] = nullptr;
    string_array_free(a);
    // The fixture checks that all five blocks went back without a bad free.
}

using StringsDeath = Strings;

TEST_F(StringsDeath, NullSuffixHalts) {
    EXPECT_EXIT(endswith_no_case_internal(u"x", nullptr), testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("Assertion 'suffix' failed at src/fundamental/string-util-fundamental.cpp:"));
}

TEST_F(StringsDeath, OverflowingByteCountHalts) {
    const char *s = "abc";
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)utf8_to_utf16_dup(s, SIZE_MAX), testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed at src/boot/util.h:"));
    EXPECT_EXIT((void)utf8_to_utf16_dup(s, SIZE_MAX / 2), testing::ExitedWithCode(fake::kHaltExitCode),
                HasSubstr("@xmalloc_multiply"));
}

} // namespace
