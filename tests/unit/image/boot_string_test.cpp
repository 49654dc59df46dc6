// Byte, string, number and command-line helpers of the boot image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot-params.h"
#include "boot-string.h"
#include "early-console.h"
#include "guarded-text.h"
#include "mock-ports.h"

namespace {

// Goes through uintptr_t first, so the pointer becomes an integer of its own width before it is
// widened to the 64-bit address the scanners take.
uint64_t addr(const void *p) { return (uint64_t)(uintptr_t)p; }

// ---------------------------------------------------------------- numbers
TEST(Numbers, StringToU64) {
    // `end` is the number of characters consumed. Base 0 lets the text choose its base: "0x1f" is
    // hexadecimal, "42abc" is decimal and stops after two digits, and "017" is octal, 1 * 8 + 7 =
    // 15. Text that holds no number gives 0 with the end pointer still at the start.
    struct Case {
        const char *text;
        uint32_t base;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0x", 0, 0, 1},           // no hexadecimal digit: octal 0, the x is not taken
        {"0xg", 16, 0, 2},         // base 16 skips a leading 0x whatever follows
        {"0X", 16, 0, 2},
        {"017", 0, 15, 3},
        {"019", 0, 1, 2},          // 9 is no octal digit
        {"42abc", 0, 42, 2},
        {"ff", 16, 255, 2},
        {"0xffz", 16, 255, 4},
        {"101", 2, 5, 3},
        {"", 0, 0, 0},
        {" 1", 0, 0, 0},           // no leading blanks
        {"-1", 0, 0, 0},           // no sign
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},   // wraps
    };
    for (const Case &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(string_to_u64(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
    }
    // A caller that does not need the stop position may pass a null end pointer.
    EXPECT_EQ(string_to_u64("12", nullptr, 10), 12u);
}

TEST(Numbers, ParseChecked) {
    // Here the whole text has to be a number, apart from one leading plus and one final newline.
    // "08" therefore fails in base 0: the leading zero selects octal and the 8 is left over.
    // Overflow has its own result, and 0x10000000000000000 is 2^64, the first value that no longer
    // fits.
    struct Case {
        const char *text;
        uint32_t base;
        int result;
        uint64_t value;
    } cases[] = {
        {"18446744073709551616", 10, BOOT_ERANGE, 0},
        {"99999999999999999999999", 0, BOOT_ERANGE, 0},
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 0, BOOT_ERANGE, 0},
        {"12\n", 10, 0, 12},
        {"12 ", 10, BOOT_EINVAL, 0},
        {"12\n\n", 10, BOOT_EINVAL, 0},
        {"", 10, BOOT_EINVAL, 0},
        {"\n", 10, BOOT_EINVAL, 0},
        {"+7", 0, 0, 7},
        {"+", 0, BOOT_EINVAL, 0},
        {"++7", 0, BOOT_EINVAL, 0},
        {"010", 0, 0, 8},
        {"0x10", 0, 0, 16},
        {"10", 16, 0, 16},
        {"0x", 0, BOOT_EINVAL, 0},
        {"08", 0, BOOT_EINVAL, 0},
    };
    for (const Case &c : cases) {
        // The start value equals none of the expected results, so a store on a failing parse shows
        // up.
        uint64_t v = 0x5a5a;
        EXPECT_EQ(string_parse_u64_checked(c.text, c.base, &v), c.result) << c.text;
        EXPECT_EQ(v, c.result == 0 ? c.value : 0x5a5a) << c.text;   // untouched on failure
    }
}

TEST(Numbers, SizeWithSuffix) {
    // A suffix in either case multiplies by a power of 1024, so "3k" is 3 * 1024 = 3072 and
    // "0x10K" is 16 * 1024 = 16384. An unknown letter such as Q is left unread, with the end at 1.
    // "16E" is 2^4 * 2^60 = 2^64, which wraps to 0 although the suffix is consumed.
    struct Case {
        const char *text;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"2G", UINT64_C(1) << 31, 2},   {"16m", UINT64_C(1) << 24, 3}, {"1Q", 1, 1},
        {"3k", 3072, 2},                {"1T", UINT64_C(1) << 40, 2},  {"1p", UINT64_C(1) << 50, 2},
        {"1E", UINT64_C(1) << 60, 2},   {"16E", 0, 3},                 {"0x10K", 16384, 5},
        {"512", 512, 3},
    };
    for (const Case &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(size_with_suffix_parse(c.text, &end), c.value) << c.text;
        EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
    }
}

// ---------------------------------------------------------------- strings and memory
TEST(Strings, CompareAndSearch) {
    // string_compare returns the difference of the first unequal bytes, while string_compare_n
    // below returns just -1, 0 or 1. Callers of either should test the sign, not a particular
    // value.
    EXPECT_EQ(string_compare("abc", "abc"), 0);
    EXPECT_LT(string_compare("ab", "abc"), 0);
    EXPECT_EQ(string_compare("\xff", "a"), 0xff - 'a');   // bytes compare unsigned
    EXPECT_EQ(string_compare_n("abcX", "abcY", 3), 0);
    EXPECT_EQ(string_compare_n("ab", "ab", 10), 0);      // both end before n
    EXPECT_EQ(string_compare_n("ab", "abc", 10), -1);
    // 0x80 is 128 as an unsigned byte and so above 'a', which is 97. Compared as signed characters
    // it would be -128 and the order would flip.
    EXPECT_EQ(string_compare_n("\x80", "a", 1), 1);
    EXPECT_EQ(string_compare_n("a", "b", 0), 0);

    EXPECT_EQ(string_length(""), 0u);
    // The limit caps the result, so text longer than the limit reports the limit itself.
    EXPECT_EQ(string_length_max("abcdef", 3), 3u);
    EXPECT_EQ(string_length_max("ab", 10), 2u);
    EXPECT_EQ(string_length_max("ab", 0), 0u);

    const char *hay = "one two two";
    EXPECT_EQ(string_find_substring(hay, "two"), hay + 4);
    EXPECT_EQ(string_find_substring(hay, ""), hay);
    // The last "two" matches three characters and then meets the terminator where the second 'o'
    // is wanted; the search has to end there.
    EXPECT_EQ(string_find_substring(hay, "twoo"), nullptr);
    EXPECT_EQ(string_find_char(hay, 't'), hay + 4);
    // Searching for the zero byte finds the terminator, as strchr does, instead of returning null.
    EXPECT_EQ(string_find_char(hay, 0), hay + strlen(hay));
    EXPECT_EQ(string_find_char(hay, 'z'), nullptr);
}

TEST(Strings, CharacterClasses) {
    // Bytes above 0x7f are classified as Latin-1, where 0xa0 is the no-break space. It counts as a
    // space and carries the extra hard-space class, which the tab does not.
    EXPECT_TRUE(char_is_space(0xa0) && char_has_class(0xa0, CHAR_HARD_SPACE));
    EXPECT_TRUE(char_is_space('\t') && !char_has_class('\t', CHAR_HARD_SPACE));
    EXPECT_FALSE(char_is_space(0));
    // The multiplication and division signs lie in the middle of the Latin-1 letters, so a plain
    // range test for letters would take them in.
    EXPECT_TRUE(char_has_class(0xd7, CHAR_PUNCT) && char_has_class(0xf7, CHAR_PUNCT));
    // These two neighbours mark the border: 0xde is the last upper-case letter and 0xdf the first
    // lower-case one.
    EXPECT_TRUE(char_has_class(0xdf, CHAR_LOWER) && char_has_class(0xde, CHAR_UPPER));
    EXPECT_TRUE(char_has_class(0x7f, CHAR_CONTROL));
    EXPECT_TRUE(char_is_xdigit('F') && char_is_xdigit('a') && !char_is_xdigit('g'));
    EXPECT_EQ(char_to_lower('Q'), 'q');
}

TEST(Memory, MoveFillCompareAgainstReference) {
    // The source starts at 30, so with shifts from -9 to 17 and at most 40 bytes the writes stay
    // between index 21 and 86, inside the 96 bytes.
    std::vector<uint8_t> a(96), b(96);
    for (size_t n : {0, 1, 7, 8, 9, 16, 31, 40}) {
        // The shifts cover overlap from below and from above, on both sides of a distance of eight
        // bytes, as well as moving a block onto itself.
        for (int shift : {-9, -8, -1, 0, 1, 3, 8, 17}) {
            // Since 7 is odd, i * 7 + 1 gives a different byte at each of the 96 positions, and a
            // byte copied from the wrong place cannot look right.
            for (size_t i = 0; i < a.size(); i++)
                a[i] = b[i] = (uint8_t)(i * 7 + 1);
            uint8_t *src = &a[30], *dst = &a[30 + shift];
            mem_move(dst, src, n);
            memmove(&b[30 + shift], &b[30], n);
            // Comparing the whole buffers, not just the n moved bytes, also catches writes before
            // or after the destination.
            EXPECT_EQ(a, b) << "n=" << n << " shift=" << shift;
        }
        for (size_t off : {0, 1, 5}) {
            std::fill(a.begin(), a.end(), 0);
            std::fill(b.begin(), b.end(), 0);
            EXPECT_EQ(mem_fill(&a[off], 0xab, n), &a[off]);
            memset(&b[off], 0xab, n);
            EXPECT_EQ(a, b);
        }
    }
    EXPECT_EQ(mem_compare("abc", "abd", 2), 0);
    // mem_compare tells equal from different and gives no order: the result is 1 here, where the
    // first block is smaller, and 1 again below, where it is larger. Use mem_order when the sign
    // matters.
    EXPECT_EQ(mem_compare("abc", "abd", 3), 1);
    EXPECT_EQ(mem_compare("b", "a", 1), 1);
    // With a length of zero neither pointer is read, so null is accepted.
    EXPECT_EQ(mem_compare(nullptr, nullptr, 0), 0);
    EXPECT_LT(mem_order("\x01", "\xff", 1), 0);
}

TEST(Memory, OverlappingCopyWarnsAndStillMoves) {
    MockPorts ports;
    // Offset 5 from the serial base is the UART's line status register, and bit 0x20 reports an
    // empty transmit holding register, so the console finds the port ready to send.
    ports.registers[0x3f8 + 5] = 0x20;
    early_console = {};
    early_console.serial_base = 0x3f8;

    uint8_t buf[17], expect[17];
    for (int i = 0; i < 17; i++)
        buf[i] = expect[i] = (uint8_t)(i + 1);
    memmove(expect + 1, expect, 16);
    // The destination lies one byte above the source, so a plain forward copy would overwrite each
    // byte before reading it and smear the first value over the buffer.
    EXPECT_EQ(mem_copy(buf + 1, buf, 16), buf + 1);
    EXPECT_EQ(0, memcmp(buf, expect, 17));
    EXPECT_EQ(ports.written_to(0x3f8), "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");

    // Disjoint, or overlapping from below: no warning.
    ports.log.clear();
    uint8_t other[16];
    mem_copy(other, buf, 16);
    mem_copy(buf, buf + 1, 16);
    EXPECT_EQ(ports.written_to(0x3f8), "");
    // The console is global; clearing it keeps later tests from writing to this serial port.
    early_console = {};
}

// ---------------------------------------------------------------- command-line scanners
TEST(CmdlineValue, Cases) {
    struct Case {
        // `result` is the full length of the value, or -1 when the option does not occur with "=".
        // `size` is the capacity told to the scanner and includes the terminator: with size 2,
        // "12345" is stored as "1" while 5 is returned, so a caller sees the cut by comparing the
        // two.
        const char *line;
        const char *option;
        uint32_t size;
        int32_t result;
        const char *buffer;
    } cases[] = {
        {"a=1 a=22", "a", 16, 2, "22"},          // the last match wins
        {"ab=1", "a", 16, -1, ""},
        {"x=12345", "x", 2, 5, "1"},             // cut, full length reported
        {"x=12345", "x", 1, 5, ""},
        {"a=", "a", 16, 0, ""},
        {"a", "a", 16, -1, ""},                  // no "="
        {"a=long a=", "a", 16, 0, ""},           // a later empty value replaces
        {"\ta=5\n", "a", 16, 1, "5"},
        {"b=1 a=xyz c", "a", 16, 3, "xyz"},
        {"ba=1", "a", 16, -1, ""},
        {"a=1=2", "a", 16, 3, "1=2"},
        {"console=ttyS0,115200 console=tty0", "console", 64, 4, "tty0"},
        {"", "a", 16, -1, ""},
    };
    GuardedText g;
    for (const Case &c : cases) {
        char *line = g.place(c.line);
        char buf[64];
        // Filling the buffer first proves that the scanner writes the terminator itself, even in
        // the -1 cases, which expect an empty string.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(cmdline_scan_value(addr(line), c.option, buf, c.size), c.result) << c.line;
        EXPECT_STREQ(buf, c.buffer) << c.line;
    }
}

TEST(CmdlineValue, NoCommandLineOrBufferLeavesBufferAlone) {
    char buf[4] = {'Z', 'Z', 'Z', 0};
    // Address 0 stands for no command line. Unlike an option that is not found, it leaves the
    // buffer as it was, without even a terminator.
    EXPECT_EQ(cmdline_scan_value(0, "a", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "ZZZ");
    GuardedText g;
    // A size of 0 leaves no room for a terminator, so nothing is stored, yet the length is still
    // reported.
    EXPECT_EQ(cmdline_scan_value(addr(g.place("a=12")), "a", buf, 0), 2);
    EXPECT_STREQ(buf, "ZZZ");
}

TEST(CmdlineValue, StopsAtTheWindowEnd) {
    // A command line without a terminator that runs into the guard page exactly where the 64 KiB
    // window ends; its start is not 16-byte aligned, so the window is measured from the rounded
    // address.
    GuardedText g;
    uint8_t *start = g.guard() - 0x10000 + 8;
    g.fill_to_guard(start, 'v');
    memcpy(start, "a=", 2);
    char buf[8];
    // The window loses the 8 bytes before the unaligned start and the value loses the 2 bytes of
    // "a=", which leaves 65536 - 8 - 2 = 65526 characters.
    EXPECT_EQ(cmdline_scan_value(addr(start), "a", buf, sizeof buf), 0x10000 - 8 - 2);
    EXPECT_STREQ(buf, "vvvvvvv");
    EXPECT_EQ(cmdline_scan_flag(addr(start), "a"), 0);
}

TEST(CmdlineFlag, Cases) {
    // `result` is the one-based position of the word, with 0 for not found. In "quiet nokaslr" the
    // match begins at index 6, which gives 7. The word must be delimited on both sides, so neither
    // a prefix nor "nokaslr=1" matches "nokaslr".
    struct Case {
        const char *line;
        const char *option;
        int32_t result;
    } cases[] = {
        {"quiet nokaslr", "nokaslr", 7},
        {"quiet nokaslr", "noka", 0},
        {"nokaslr=1", "nokaslr", 0},
        {"nokaslr=1", "nokaslr=1", 1},
        {"quiet", "quiet", 1},
        {"  quiet quiet", "quiet", 3},           // the first match
        {"xquiet quietx quiet", "quiet", 15},
        {"a\tb\nquiet", "quiet", 5},
        {"", "quiet", 0},
        {"q", "", 0},
    };
    GuardedText g;
    for (const Case &c : cases)
        EXPECT_EQ(cmdline_scan_flag(addr(g.place(c.line)), c.option), c.result) << c.line << " / " << c.option;
    // With no command line at all the result is -1, which is non-zero: callers must test for a
    // positive value, not for truth.
    EXPECT_EQ(cmdline_scan_flag(0, "quiet"), -1);
}

TEST(CmdlineFlag, MatchWithoutTerminatorInsideTheWindowIsNoMatch) {
    GuardedText g;
    uint8_t *start = g.guard() - 0x10000;   // 16-byte aligned: the window ends at the guard
    g.fill_to_guard(start, ' ');
    memcpy(g.guard() - 7, "nokaslr", 7);
    EXPECT_EQ(cmdline_scan_flag(addr(start), "nokaslr"), 0);
    g.guard()[-8] = 'x';                      // the word is now "xnokaslr": still no match, no fault
    EXPECT_EQ(cmdline_scan_flag(addr(start), "nokaslr"), 0);
    // Moving the word one byte down leaves room for a blank after it inside the window, and the
    // same word now matches.
    g.guard()[-1] = ' ';
    memcpy(g.guard() - 8, "nokaslr", 7);
    EXPECT_EQ(cmdline_scan_flag(addr(start), "nokaslr"), 0x10000 - 8 + 1);
}

TEST(Cmdline, ReadsTheRecordedPage) {
    GuardedText g;
    char *line = g.place("root=/dev/sda quiet earlyprintk=serial");
    boot_param_page page{};
    // The page holds the address as two 32-bit halves, which `cmdline_address` has to join again
    // on a 64-bit host.
    page.header.command_line_address = (uint32_t)addr(line);
    page.command_line_address_high = (uint32_t)(addr(line) >> 32);
    recorded_boot_page = &page;

    char buf[32];
    EXPECT_EQ(cmdline_address(), addr(line));
    EXPECT_EQ(cmdline_get_value("earlyprintk", buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "serial");
    // "root=/dev/sda" takes 13 characters and the blank one more, so the word starts at index 14
    // and is reported as 15.
    EXPECT_EQ(cmdline_has_flag("quiet"), 15);

    page.header.command_line_address = 0;
    page.command_line_address_high = 0;
    EXPECT_EQ(cmdline_has_flag("quiet"), -1);
    // The pointer is global and `page` is local, so it must be cleared before the test returns. A
    // null page and a zero address both count as no command line.
    recorded_boot_page = nullptr;
    EXPECT_EQ(cmdline_address(), 0u);
    EXPECT_EQ(cmdline_get_value("quiet", buf, sizeof buf), -1);
}

// ---------------------------------------------------------------- parameters and lists
TEST(ParamValueSplit, Cases) {
    // The first blank outside quotes ends the parameter, and the first "=" after its first byte
    // separates name and value. `rest` starts at the next parameter, with the blanks between them
    // already skipped.
    struct Case {
        const char *text;
        const char *param;
        const char *value;   // null: none
        const char *rest;
    } cases[] = {
        {"foo=\"a b\" bar", "foo", "a b", "bar"},
        {"foo", "foo", nullptr, ""},
        {"foo   bar", "foo", nullptr, "bar"},
        {"\"quoted param\" x", "quoted param", nullptr, "x"},
        {"\"k=v w\" y", "k", "v w", "y"},        // a quoted parameter loses its closing quote
        {"=x y", "=x", nullptr, "y"},            // "=" at the first byte does not count
        {"a=b=c", "a", "b=c", ""},
        {"k=\"\"", "k", "", ""},
        {"k=\"open", "k", "open", ""},            // unterminated quote: ends at the NUL
        {"a=1\t\n b", "a", "1", "b"},
    };
    GuardedText g;
    for (const Case &c : cases) {
        char *text = g.place(c.text);
        // The value starts as a non-null dummy, so a null result shows that the function stored
        // null itself.
        char *param = nullptr, *value = (char *)1;
        char *rest = param_value_split(text, &param, &value);
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.text;
        else
            EXPECT_EQ(value, nullptr) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
}

TEST(ParamValueSplit, WalksAWholeLineWithoutReadingPastIt) {
    GuardedText g;
    char *s = g.place("  a=1 \"b c\"=2 d=\"x y\" e  ");
    s = skip_blanks(s);
    std::vector<std::string> seen;
    while (*s) {
        char *p, *v;
        char *next = param_value_split(s, &p, &v);
        // Each split must move forward, otherwise this loop would not end.
        ASSERT_GT(next, s);
        seen.push_back(std::string(p) + "|" + (v ? v : "-"));
        s = next;
    }
    // In "b c"=2 the opening quote is dropped, but the closing one stands before the "=" and stays
    // part of the name. The blanks at the end of the line produce no empty entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"a|1", "b c\"|2", "d|x y", "e|-"}));
}

TEST(OptionList, Contains) {
    // A name must equal a whole entry between commas: "ab" is not found in "abc", nor "abc" across
    // the comma of "ab,c". An empty entry, as in "a,,b", does not stop the search.
    struct Case {
        const char *list;
        const char *name;
        bool found;
    } cases[] = {
        {"nokaslr,novamap", "novamap", true},
        {"nokaslr,novamap", "nokaslr", true},
        {"abc", "ab", false},
        {"ab,c", "abc", false},
        {"", "a", false},
        {"a,,b", "b", true},
        {"debug", "debug", true},
    };
    GuardedText g;
    for (const Case &c : cases)
        EXPECT_EQ(option_list_contains(g.place(c.list), c.name), c.found) << c.list << " / " << c.name;
    EXPECT_FALSE(option_list_contains(nullptr, "a"));
}

TEST(SkipBlanks, UsesTheSpaceClass) {
    EXPECT_STREQ(skip_blanks(" \t\n\v\f\r\xa0x"), "x");
    // A control character outside the space class stops the skipping at once.
    EXPECT_STREQ(skip_blanks("\x01x"), "\x01x");
}

} // namespace
