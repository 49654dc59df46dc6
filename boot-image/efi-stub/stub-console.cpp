// Console output and levelled messages of the EFI stub.
#include "stub-console.h"

#include <stdarg.h>

#include "stub-firmware.h"
#include "stub-format.h"

// Turns UTF-8 text and formatted messages into UTF-16 console output. The logger filters on
// log_level, formats into a stack buffer and hands the result to the UTF-8 writer, which decodes
// it and sends it on in NUL-terminated pieces.
int32_t log_level = 5;

void con_out_utf16(const CHAR16 *text) { con_out_output_string(text); }

// Decodes one well-formed, shortest-form UTF-8 sequence of 2 to 4 bytes at p; returns its length,
// or 0 when the byte at p does not start one.
static uint32_t utf8_decode(const uint8_t *p, uint32_t *cp) {
    uint8_t lead = p[0];
    uint32_t n;
    if ((lead & 0xe0) == 0xc0)
        n = 2;
    else if ((lead & 0xf0) == 0xe0)
        n = 3;
    else if ((lead & 0xf8) == 0xf0)
        n = 4;
    else
        return 0;
    // Keeps the lead byte's payload bits: for n = 3 the mask is 0x0f, so E2 82 AC gives 0x20ac.
    uint32_t c = lead & (0x7f >> n);
    for (uint32_t i = 1; i < n; i++) {
        if ((p[i] & 0xc0) != 0x80)  // also stops at a NUL
            return 0;
        c = c << 6 | (p[i] & 0x3f);
    }
    // Indexed by sequence length; C0 80 decodes to 0, below 0x80, and is refused as overlong.
    static const uint32_t shortest_min[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) || c < shortest_min[n])
        return 0;
    *cp = c;
    return n;
}

void con_out_utf8(const char *text) {
    CHAR16 buf[128];
    uint32_t n = 0;
    const uint8_t *p = (const uint8_t *)text;
    while (*p) {
        uint32_t cp, len;
        if (*p == '\n') {
            buf[n++] = '\r';
            buf[n++] = '\n';
            p++;
        } else if ((len = utf8_decode(p, &cp)) != 0) {
            if (cp <= 0xffff) {
                buf[n++] = (CHAR16)cp;
            } else {
                // U+1F600 becomes D83D DE00; the low half needs no subtraction because 0x10000 has
                // no bits under 0x3ff.
                buf[n++] = (CHAR16)(0xd800 + ((cp - 0x10000) >> 10));
                buf[n++] = (CHAR16)(0xdc00 + (cp & 0x3ff));
            }
            p += len;
        } else {
            buf[n++] = *p++;
        }
        // One pass adds up to two units, so flushing above 125 leaves room for them and the NUL.
        if (!*p || n > 125) {
            buf[n] = 0;
            con_out_utf16(buf);
            n = 0;
        }
    }
}

int32_t stub_log_print(const char *format, ...) {
    char buf[256];
    const bool levelled = format[0] == 1 && format[1] >= '0' && format[1] <= '7';
    // At the default 5, a warning (4) prints and an info message (6) returns here.
    if (levelled && log_level <= format[1] - '0')
        return 0;
    if (levelled)
        con_out_utf8("EFI stub: ");
    const char *text = format;
    if (text[0] == 1 && ((text[1] >= '0' && text[1] <= '7') || text[1] == 'c'))
        text += 2;

    va_list ap;
    va_start(ap, format);
    int32_t len = stub_vsnprintf(buf, sizeof buf, text, ap);
    va_end(ap);
    con_out_utf8(buf);
    // The unsigned cast also sends a negative length down the truncation path.
    if ((uint32_t)len > 255) {
        con_out_utf8("[Message truncated]\n");
        return -1;
    }
    return len;
}
