// The stub's arguments from fuzzer bytes: raw load options (any size, odd or not, without a
// terminator) or shell arguments, through process_arguments; and arbitrary UCS-2 text through the
// whitespace rule and both "@N" parsers. Every result is compared with a reference written from
// the rules: the command line, the profile (set only by a well-formed "@N"), a normalised text
// that never grows and has no blank but the space, none leading and none trailing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmdline.h"
#include "fuzz-firmware.h"
#include "util.h"
#include "fuzz-support.h"

namespace {

// ------------------------------------------------------------------ the rules, restated

bool blank(char16_t c) {
    return c <= 0x20 || c == 0x7f;
}

std::u16string normalized(const std::u16string &s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        b++;
    while (e > b && blank(s[e - 1]))
        e--;
    std::u16string r;
    for (size_t i = b; i < e; i++)
        r.push_back(blank(s[i]) ? u' ' : s[i]);
    return r;
}

// "@" and decimal digits from s[1] on: the value if at most 4294967295 (leading zeros allowed),
// and where the digits end.
std::optional<uint32_t> profile_digits(const std::u16string &s, size_t *end) {
    if (s.empty() || s[0] != u'@')
        return std::nullopt;
    size_t i = 1;
    uint64_t v = 0;
    bool too_big = false;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; i++) {
        v = v * 10 + (s[i] - u'0');
        if (v > UINT32_MAX) {
            too_big = true;
            v = UINT32_MAX + UINT64_C(1); // stays above the limit without wrapping
        }
    }
    if (i == 1 || too_big)
        return std::nullopt;
    *end = i;
    return (uint32_t)v;
}

struct Outcome {
    std::optional<std::u16string> cmdline;
    uint32_t profile = 0;
};

Outcome reference_load_options(const std::vector<uint8_t> &raw) {
    Outcome o;
    if (raw.size() < 2)
        return o;
    std::u16string s;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        char16_t c = (char16_t)(raw[i] | raw[i + 1] << 8);
        if (c == 0)
            break;
        s.push_back(c);
    }
    if (s.empty() || s[0] < 0x20)
        return o;
    size_t end;
    if (auto p = profile_digits(s, &end); p && (end == s.size() || s[end] == u' ')) {
        o.profile = *p;
        s = s.substr(end == s.size() ? end : end + 1);
    }
    o.cmdline = normalized(s);
    return o;
}

Outcome reference_shell(const std::vector<std::u16string> &argv) {
    Outcome o;
    if (argv.size() <= 1)
        return o;
    size_t first = 1, end;
    if (auto p = profile_digits(argv[1], &end); p && end == argv[1].size()) {
        o.profile = *p;
        first = 2;
    }
    if (first >= argv.size())
        return o;
    std::u16string s = argv[first];
    for (size_t i = first + 1; i < argv.size(); i++)
        s += u" " + argv[i];
    o.cmdline = s;
    return o;
}

// ------------------------------------------------------------------ helpers

std::u16string units_of(const uint8_t *p, size_t n) {
    std::u16string s;
    for (size_t i = 0; i + 1 < n; i += 2)
        s.push_back((char16_t)(p[i] | p[i + 1] << 8));
    return s;
}

void check_outcome(CHAR16 *cmdline, uint32_t profile, const Outcome &want) {
    CHECK(profile == want.profile);
    CHECK(!!cmdline == want.cmdline.has_value());
    if (cmdline) {
        CHECK(fuzz_firmware().is_pool(cmdline));
        CHECK(std::u16string((const char16_t *)cmdline) == *want.cmdline);
        BS->FreePool(cmdline);
    }
}

// The properties the whitespace rule promises, on an exact-size buffer (the terminator is the
// last unit), so that a write past it is caught.
void check_normalize(std::u16string text) {
    // The text ends at its first NUL, as the routine sees it.
    text = text.substr(0, text.find(u'\0'));
    std::vector<CHAR16> buf(text.begin(), text.end());
    buf.push_back(0);
    cmdline_normalize_whitespace(buf.data());
    std::u16string out((const char16_t *)buf.data());

    CHECK(out.size() <= text.size());
    CHECK(out == normalized(text));
    if (!out.empty())
        CHECK(!blank(out.front()) && !blank(out.back()));
    std::u16string kept_in, kept_out;
    for (char16_t c : text)
        if (!blank(c))
            kept_in.push_back(c);
    for (char16_t c : out) {
        CHECK(c == u' ' || !blank(c));
        if (c != u' ')
            kept_out.push_back(c);
    }
    CHECK(kept_in == kept_out);
    // Idempotent.
    std::vector<CHAR16> again(out.begin(), out.end());
    again.push_back(0);
    cmdline_normalize_whitespace(again.data());
    CHECK(std::u16string((const char16_t *)again.data()) == out);
}

void check_parsers(std::u16string text) {
    text = text.substr(0, text.find(u'\0'));
    size_t end;
    std::optional<uint32_t> p = profile_digits(text, &end);

    uint32_t profile = 0xdeadbeef;
    std::vector<CHAR16> arg(text.begin(), text.end());
    arg.push_back(0);
    bool ok = parse_profile_from_argument(arg.data(), &profile);
    CHECK(ok == (p && end == text.size()));
    CHECK(profile == (ok ? *p : 0xdeadbeef));
    CHECK(std::u16string((const char16_t *)arg.data()) == text);

    profile = 0xdeadbeef;
    std::vector<CHAR16> line = arg;
    ok = parse_profile_from_cmdline(line.data(), &profile);
    bool want = p && (end == text.size() || text[end] == u' ');
    CHECK(ok == want);
    CHECK(profile == (ok ? *p : 0xdeadbeef));
    std::u16string rest = !want ? text : text.substr(end == text.size() ? end : end + 1);
    CHECK(std::u16string((const char16_t *)line.data()) == rest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fake::Firmware &fw = fuzz_firmware();
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    data++;
    size--;

    EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.image);
    CHAR16 *cmdline = (CHAR16 *)(uintptr_t)1;
    uint32_t profile = 0xdeadbeef;

    if (mode & 1) {
        // Shell arguments: the bytes as UCS-2 units, split at NUL units, behind the program's name.
        std::vector<std::u16string> argv{ u"kelvarn-stub.efi" };
        std::u16string all = units_of(data, size);
        if (!all.empty()) {
            size_t b = 0;
            for (size_t e; (e = all.find(u'\0', b)) != std::u16string::npos; b = e + 1)
                argv.push_back(all.substr(b, e - b));
            argv.push_back(all.substr(b));
        }
        if (mode & 2)
            argv.resize(1); // Argc 1: the name alone
        fake::ShellParameters shell(fw, argv);
        shell.install(fw.image);
        // Load options are there too; the shell's arguments win.
        std::vector<uint8_t> decoy = { 'x', 0, 0, 0 };
        li->LoadOptions = decoy.data();
        li->LoadOptionsSize = (uint32_t)decoy.size();
        process_arguments(fw.image, li, &cmdline, &profile);
        fw.uninstall(fw.image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
        check_outcome(cmdline, profile, reference_shell(argv));
    } else {
        // Load options exactly as many bytes as given: no terminator, perhaps an odd size.
        std::vector<uint8_t> raw(data, data + size);
        li->LoadOptions = (mode & 2) ? nullptr : (raw.empty() ? nullptr : raw.data());
        li->LoadOptionsSize = (uint32_t)raw.size();
        process_arguments(fw.image, li, &cmdline, &profile);
        check_outcome(cmdline, profile, li->LoadOptions ? reference_load_options(raw) : Outcome{});
        CHECK(std::vector<uint8_t>(data, data + size) == raw); // the options are not written
    }
    li->LoadOptions = nullptr;
    li->LoadOptionsSize = 0;

    std::u16string text = units_of(data, size);
    check_normalize(text);
    check_parsers(text);

    CHECK(fw.live_pool().empty());
    CHECK(fw.errors().empty());
    return 0;
}
