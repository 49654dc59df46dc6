// The EFI stub's formatter: the subset it shares with C's printf checked against the host's
// snprintf, then its own rules (%p, '#' with 0, UTF-16 strings, unknown conversions, bounds).
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "stub-format.h"

namespace {

// Formats with both at several buffer sizes; the results must agree byte for byte.
template <typename... A>
void same_as_host(const char *format, A... args) {
    char ref[512];
    int n = snprintf(ref, sizeof ref, format, args...);
    ASSERT_GE(n, 0);
    // For "plain text" (n = 10) the sizes are 0, 1, 2, 5, 10, 11 and 512: nothing, the terminator
    // alone, cuts inside the text, one byte too few for the terminator, an exact fit, and ample
    // room.
    for (size_t size : {(size_t)0, (size_t)1, (size_t)2, (size_t)n / 2, (size_t)n, (size_t)n + 1, sizeof ref}) {
        char ours[512], host[512];
        // The same fill in both buffers lets the comparison below cover all size bytes, so a stray
        // write after the terminator shows up as well.
        memset(ours, 'Z', sizeof ours);
        memset(host, 'Z', sizeof host);
        // The return value is the length of the uncut output, so it must equal n at every size,
        // even 0.
        int32_t r = stub_snprintf(ours, size, format, args...);
        snprintf(host, size, format, args...);
        EXPECT_EQ(r, n) << "format \"" << format << "\" size " << size;
        EXPECT_EQ(std::string(ours, size), std::string(host, size)) << "format \"" << format << "\" size " << size;
        for (size_t i = size; i < sizeof ours; i++)
            ASSERT_EQ(ours[i], 'Z') << "format \"" << format << "\" wrote past size " << size;
    }
}

TEST(StubFormat, SharedSubsetMatchesHostPrintf) {
    same_as_host("plain text");
    same_as_host("100%% sure");
    same_as_host("%5d|%-5d|%05d", 42, 42, -42);
    same_as_host("%+d % d %+d % d", 5, 5, -5, -5);
    same_as_host("%d %i %d", 0, INT_MAX, INT_MIN);
    // Precision 0 with value 0 prints no digits at all; the next line checks that a sign flag
    // still prints its character.
    same_as_host("%.0d|%.0u|%.0x", 0, 0u, 0u);
    same_as_host("%+.0d|% .0d", 0, 0);
    // An explicit precision turns the '0' flag off: %08.3d of 7 is five spaces and "007".
    same_as_host("%.3d|%8.3d|%-8.3d|%08.3d", 7, -7, 7, 7);
    same_as_host("%x %X %o %u", 0xbeefu, 0xbeefu, 8u, 4000000000u);
    // With 'o', '#' guarantees a leading zero but never doubles it: 8 gives "010", 0 gives "0",
    // and 0 with precision 0 still gives "0".
    same_as_host("%#o %#o %#.0o %#5o", 8u, 0u, 0u, 8u);
    same_as_host("%#x %#X %#10x %#-10x| %#010x", 0x1fu, 0x1fu, 0x1fu, 0x1fu, 0x1fu);
    same_as_host("%#.5x", 0x1fu);
    same_as_host("%lld %lld %llu", (long long)INT64_MIN, (long long)INT64_MAX, (unsigned long long)UINT64_MAX);
    same_as_host("%ld %lu %lx", (long)-1234567890123, (unsigned long)9876543210, (unsigned long)0xfedcba9876543210);
    // The arguments arrive as int and must be narrowed first: 300 prints as 44, 200 as -56, 70000
    // as 4464 and 0x18000 as -32768.
    same_as_host("%hhu %hhd %hu %hd", 300, 200, 70000, 0x18000);
    same_as_host("%hhx %hx", 0x1ff, 0x1ffff);
    same_as_host("%s|%10s|%-10s|%.2s|%10.2s", "abc", "abc", "abc", "abc", "abc");
    same_as_host("%s", "");
    same_as_host("%c%c|%5c|%-3c|", 'o', 'k', 'x', 'y');
    // A negative '*' width means left-justify in its absolute value, so -6 with 3 prints "3" and
    // five spaces.
    same_as_host("%*d|%-*d|%*d", 6, 1, 6, 2, -6, 3);
    same_as_host("%.*d|%.*d|%0*d", 4, 5, -1, 5, 5, -5);
    same_as_host("%0.*d", -1, 42);   // negative precision: none, '0' stays
    same_as_host("%-05d|%+05d|% 05d", 9, 9, 9);
    same_as_host("%.*s|%.*s", 2, "abcdef", -1, "abcdef");
    same_as_host("%-+8.4lld|", (long long)-77);
}

TEST(StubFormat, DecimalDigitsOfWholeRange) {
    // The base-10000 digit groups against the host's division.
    std::vector<uint64_t> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 4294967295u, 4294967296u, UINT64_MAX};
    for (int k = 0; k < 64; k++) {
        values.push_back(UINT64_C(1) << k);
        values.push_back((UINT64_C(1) << k) - 1);
    }
    // p runs from 1 to 10^19, the largest power of ten in 64 bits. The multiplication after the
    // last round wraps, but that value is not used.
    uint64_t p = 1;
    for (int k = 0; k < 20; k++, p *= 10) {
        values.push_back(p);
        values.push_back(p - 1);
        values.push_back(p + 1);
    }
    // The fixed seed makes a failure repeatable, and the random shift spreads the values over
    // short and long digit counts.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; i++)
        values.push_back(rng() >> (rng() % 64));
    for (uint64_t v : values) {
        char ours[32], host[32];
        stub_snprintf(ours, sizeof ours, "%llu", (unsigned long long)v);
        snprintf(host, sizeof host, "%llu", (unsigned long long)v);
        ASSERT_STREQ(ours, host);
    }
}

// Arguments pass through C varargs unconverted, so callers must cast null pointers to the type the
// conversion reads. The returned length is dropped, and output beyond 255 bytes would be cut.
std::string fmt(const char *format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    stub_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

TEST(StubFormat, OwnRules) {
    // Without a precision, %p prints 16 digits and no prefix; '#' adds "0x", and a precision
    // replaces the 16.
    EXPECT_EQ(fmt("%p", (void *)0x1234), "0000000000001234");
    EXPECT_EQ(fmt("%#p", (void *)0x1234), "0x0000000000001234");
    EXPECT_EQ(fmt("%.4p", (void *)0x12), "0012");
    // Host printf leaves the prefix off a zero; here it stays, unless precision 0 removes the
    // digits too.
    EXPECT_EQ(fmt("%#x", 0u), "0x0");
    EXPECT_EQ(fmt("%#X", 0u), "0X0");
    EXPECT_EQ(fmt("%#.0x", 0u), "");
    EXPECT_EQ(fmt("%#u %#d", 5u, 5), "5 5");
    EXPECT_EQ(fmt("%s", (const char *)nullptr), "(null)");
    // The null text is printed whole or not at all: it needs 6 bytes, so precision 5 leaves
    // nothing.
    EXPECT_EQ(fmt("%.5s|%.6s|%8s", (const char *)nullptr, (const char *)nullptr, (const char *)nullptr),
              "|(null)|  (null)");
    EXPECT_EQ(fmt("%lls", "narrow"), "narrow");   // "ll" with s is not the wide form
}

TEST(StubFormat, UnknownConversionEndsTheOutput) {
    char buf[32];
    // The rest of the format is dropped along with the unknown conversion, and the result counts
    // only the 3 bytes before it.
    EXPECT_EQ(stub_snprintf(buf, sizeof buf, "abc%zd def", (size_t)1), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(stub_snprintf(buf, sizeof buf, "abc%"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(stub_snprintf(buf, sizeof buf, "x%-08"), 1);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(stub_snprintf(buf, sizeof buf, "x%f", 1.0), 1);
}

TEST(StubFormat, WideStringsAndCharacters) {
    // These units take 1, 2 and 3 bytes in UTF-8. Precision and width both count those bytes, not
    // UTF-16 units.
    const char16_t mixed[] = {u'a', 0x00e9, 0x20ac, 0};
    EXPECT_EQ(fmt("%ls", mixed), "a\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(fmt("%.3ls", mixed), "a\xc3\xa9");      // the 3-byte euro sign does not fit
    EXPECT_EQ(fmt("%.2ls", mixed), "a");
    EXPECT_EQ(fmt("%6ls|%-6ls|", mixed, mixed), "a\xc3\xa9\xe2\x82\xac|a\xc3\xa9\xe2\x82\xac|");   // exactly 6 bytes
    EXPECT_EQ(fmt("%5.3ls|", mixed), "  a\xc3\xa9|");

    const char16_t pair[] = {0xd83d, 0xde00, 0};
    const char16_t lone_low[] = {0xdc00, 0};
    const char16_t lone_high[] = {0xd800, u'x', 0};
    EXPECT_EQ(fmt("%ls", pair), "\xf0\x9f\x98\x80");
    EXPECT_EQ(fmt("%.3ls", pair), "");                  // a pair needs 4 bytes
    EXPECT_EQ(fmt("%ls", lone_low), "\xef\xbf\xbd");
    // An unpaired high surrogate becomes U+FFFD without swallowing the unit after it, so the 'x'
    // survives.
    EXPECT_EQ(fmt("%ls", lone_high), "\xef\xbf\xbdx");
    EXPECT_EQ(fmt("%.3ls", lone_high), "");              // a high surrogate is taken only with 4 bytes left
    EXPECT_EQ(fmt("%.4ls", lone_high), "\xef\xbf\xbdx");
    EXPECT_EQ(fmt("%ls|%.5ls", (const char16_t *)nullptr, (const char16_t *)nullptr), "(null)|");

    EXPECT_EQ(fmt("%lc", 0xe9), "\xc3\xa9");
    EXPECT_EQ(fmt("%lc", 0xd800), "\xef\xbf\xbd");
    EXPECT_EQ(fmt("%3lc|", 0x20ac), "\xe2\x82\xac|");
    EXPECT_EQ(fmt("%4lc|", 0x41), "   A|");
}

TEST(StubFormat, CutOutputNeverEndsInAPartialCharacter) {
    const char16_t text[] = {u'a', 0x00e9, u'b', 0};
    char buf[8];
    for (size_t size = 0; size <= 5; size++) {
        memset(buf, 'Z', sizeof buf);
        // The full length is 1 + 2 + 1 = 4 bytes, whatever the size.
        EXPECT_EQ(stub_snprintf(buf, size, "%ls", text), 4) << size;
        if (size == 0) {
            EXPECT_EQ(buf[0], 'Z');
            continue;
        }
        std::string got(buf);
        // Size 3 leaves room for two bytes of text, but 'a' and half of the next character would
        // be invalid UTF-8, so only 'a' is kept.
        std::string expect = size <= 1 ? "" : size <= 3 ? "a" : size == 4 ? "a\xc3\xa9" : "a\xc3\xa9" "b";
        EXPECT_EQ(got, expect) << size;
    }
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(stub_snprintf(buf, 3, "%lc", 0x20ac), 3);
    EXPECT_STREQ(buf, "");
}

TEST(StubFormat, BoundsAndLength) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(stub_snprintf(buf, 10, "%s", "hello world"), 11);
    EXPECT_STREQ(buf, "hello wor");
    EXPECT_EQ(buf[10], 'Z');
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(stub_snprintf(buf, 0, "%s", "hello world"), 11);
    EXPECT_EQ(buf[0], 'Z');
    // A null buffer is accepted with size 0, which lets a caller measure the output first.
    EXPECT_EQ(stub_snprintf(nullptr, 0, "%d", 12345), 5);
}

// Both calls get the same ap without a restart, so the second prints the right values only if the
// first left the list where it was.
int32_t twice(char *a, char *b, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    stub_vsnprintf(a, 32, format, ap);
    int32_t r = stub_vsnprintf(b, 32, format, ap);   // the list was copied, not consumed
    va_end(ap);
    return r;
}

TEST(StubFormat, ArgumentListIsNotConsumed) {
    char a[32], b[32];
    EXPECT_EQ(twice(a, b, "%d-%s-%llx", 7, "x", 0xabcull), 7);
    EXPECT_STREQ(a, "7-x-abc");
    EXPECT_STREQ(b, "7-x-abc");
}

TEST(StubFormat, Helpers) {
    char buf[8] = {};
    char *end = buf + 8;
    // The low four digits go in just before end, which moves back by 4, and the quotient is
    // returned: 123456789 = 12345 * 10000 + 6789.
    EXPECT_EQ(dec4_split(&end, 123456789u), 12345u);
    EXPECT_EQ(end, buf + 4);
    EXPECT_EQ(std::string(buf + 4, 4), "6789");
    // Small groups are padded to four digits, as inner groups of a longer number need their zeros.
    dec4_small(&end, 42);
    EXPECT_EQ(std::string(buf, 4), "0042");

    struct Holder {
        static int32_t read(const char **f, ...) {
            va_list ap;
            va_start(ap, f);
            int32_t v = format_read_int(f, &ap);
            va_end(ap);
            return v;
        }
    };
    const char *f = "123x";
    // Plain digits take nothing from the argument list, and f is left on the first character after
    // the number.
    EXPECT_EQ(Holder::read(&f), 123);
    EXPECT_EQ(*f, 'x');
    f = "*y";
    // A '*' takes its value from the list and returns it with its sign.
    EXPECT_EQ(Holder::read(&f, -9), -9);
    EXPECT_EQ(*f, 'y');
}

} // namespace
