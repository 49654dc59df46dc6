// The setup program's string and memory helpers and its command-line scanners. The command line
// lies below 1 MiB at a 20-bit linear address and is read through a segment of its own.
#include "setup.h"

void setup_copy(void *dst, const void *src, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    while (n--)
        *d++ = *s++;
}

void setup_fill(void *dst, uint8_t value, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    while (n--)
        *d++ = value;
}

// ---------------------------------------------------------------- command line
// Bytes of the command line: segment = address / 16, offsets from address mod 16 to 0xffff.
struct cmdline_window {
    uint16_t segment;
    uint32_t offset;
    bool more() const { return offset < 0x10000; }
    uint8_t peek() const { return far_read8(segment, uint16_t(offset)); }
    void advance() { offset++; }
};

static cmdline_window window_at(uint32_t cmdline) { return { uint16_t(cmdline >> 4), cmdline & 0xf }; }

int32_t setup_cmdline_value(uint32_t cmdline, const char *option, char *buffer, uint32_t size) {
    if (!cmdline)
        return -1;
    return text_scan_value(window_at(cmdline), option, buffer, size);
}

int32_t setup_cmdline_flag(uint32_t cmdline, const char *option) {
    if (!cmdline)
        return -1;
    return text_scan_flag(window_at(cmdline), option);
}

bool cmdline_readable() { return setup_page.header.command_line_address < SETUP_LOW_MEMORY_LIMIT; }

int32_t cmdline_value(const char *option, char *buffer, uint32_t size) {
    if (!cmdline_readable())
        return -1;
    return setup_cmdline_value(setup_page.header.command_line_address, option, buffer, size);
}

int32_t cmdline_flag(const char *option) {
    if (!cmdline_readable())
        return -1;
    return setup_cmdline_flag(setup_page.header.command_line_address, option);
}
