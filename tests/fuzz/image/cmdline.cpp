// Command-line option scanning of the boot image, against a plain reference of the same rules.
//
// Input: byte 0 = window offset (low 4 bits), terminator flag (bit 4), buffer size choice (bits
// 5-6); then the option up to the first 0x00 (at most 24 bytes); the rest is the command line.
// The command line lies in a heap block that is exactly its 64 KiB window, so a read past the
// window is an out-of-bounds read. The block is made once, filled with 'w', and each input puts
// its bytes in and takes them out again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot-string.h"
#include "fuzz-support.h"

namespace {

constexpr size_t kWindow = 0x10000;

struct Word {
    size_t start, length;
    bool terminated;   // a byte of the window follows it
};

// The words of the window's `room` bytes from the command line on, as the scanners may see them:
// the input's `n` bytes, then (with `fill_follows`) the fill of 'w' up to the window's end, which
// continues a word the input ends in or forms one of its own.
std::vector<Word> split_words(const uint8_t *p, size_t n, size_t room, bool fill_follows) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < n && p[i]) {
        if (p[i] <= ' ') {
            i++;
            continue;
        }
        size_t s = i;
        while (i < n && p[i] > ' ')
            i++;
        if (i == n && fill_follows) {
            words.push_back({s, room - s, false});
            return words;
        }
        words.push_back({s, i - s, i < room});
    }
    if (i == n && fill_follows)
        words.push_back({n, room - n, false});
    return words;
}

uint8_t *window() {
    static uint8_t *w = [] {
        uint8_t *b = (uint8_t *)aligned_alloc(16, kWindow);
        memset(b, 'w', kWindow);
        return b;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const size_t offset = flags & 0xf;
    const bool terminate = flags & 0x10;
    static const uint32_t sizes[4] = {0, 1, 8, 300};
    const uint32_t bufsize = sizes[(flags >> 5) & 3];
    data++;
    size--;

    std::string option;
    while (size && *data && option.size() < 24) {
        uint8_t c = *data;
        option += (char)(c <= ' ' || c == ',' ? c + 0x41 : c);
        data++;
        size--;
    }
    if (size && !*data) {
        data++;
        size--;
    }

    // The window: [base, base + 64 KiB); the command line starts `offset` bytes in.
    uint8_t *base = window();
    uint8_t *line = base + offset;
    const size_t room = kWindow - offset;
    size_t n = size < room ? size : room;
    memcpy(line, data, n);
    const bool terminated = terminate && n < room;
    if (terminated)
        line[n] = 0;
    const uint64_t addr = (uint64_t)(uintptr_t)line;

    // Reference over the bytes the scanners may see.
    const std::vector<Word> words = split_words(line, n, room, !terminated && n < room);
    int32_t want_len = -1;
    size_t want_start = 0;
    int32_t want_pos = 0;
    for (const Word &w : words) {
        const uint8_t *t = line + w.start;
        if (w.length > option.size() && memcmp(t, option.data(), option.size()) == 0 && t[option.size()] == '=') {
            want_len = (int32_t)(w.length - option.size() - 1);
            want_start = w.start + option.size() + 1;
        }
        if (!want_pos && w.terminated && w.length == option.size() && memcmp(t, option.data(), option.size()) == 0)
            want_pos = (int32_t)w.start + 1;
    }

    std::vector<char> buf(bufsize + 1, '#');
    int32_t len = cmdline_scan_value(addr, option.c_str(), buf.data(), bufsize);
    CHECK(len == want_len);
    if (bufsize) {
        size_t copied = want_len < 0 ? 0 : ((uint32_t)want_len < bufsize - 1 ? (size_t)want_len : bufsize - 1);
        CHECK(memcmp(buf.data(), line + want_start, copied) == 0);
        CHECK(buf[copied] == 0);
    }
    CHECK(buf[bufsize] == '#');
    CHECK(cmdline_scan_flag(addr, option.c_str()) == want_pos);

    // The in-place splitters on a NUL-terminated copy of exactly its own size.
    size_t tn = strnlen((const char *)line, n);
    char *text = (char *)malloc(tn + 1);
    memcpy(text, line, tn);
    text[tn] = 0;

    bool want_in_list = false;
    if (tn) {
        size_t s = 0;
        for (size_t i = 0; i <= tn; i++)
            if (i == tn || text[i] == ',') {
                if (i - s == option.size() && memcmp(text + s, option.data(), option.size()) == 0)
                    want_in_list = true;
                s = i + 1;
            }
    }
    CHECK(option_list_contains(text, option.c_str()) == want_in_list);

    char *end;
    string_to_u64(text, &end, 0);
    CHECK(end >= text && end <= text + tn);
    size_with_suffix_parse(text, &end);
    CHECK(end >= text && end <= text + tn);
    uint64_t v;
    (void)string_parse_u64_checked(text, 0, &v);   // only its reads are under test

    char *s = skip_blanks(text);
    while (*s) {
        char *param, *value;
        char *next = param_value_split(s, &param, &value);
        CHECK(next > s && next <= text + tn);
        CHECK(param >= text && param <= text + tn);
        CHECK(!value || (value > param && value <= text + tn));
        s = next;
    }

    free(text);
    memset(line, 'w', n + (terminated ? 1 : 0));
    return 0;
}
