/*
 * Formats report lines and sends them to COM1 by polling, one byte at a time. Text passes through
 * serial_write, which puts a carriage return before each newline, and then serial_putc. Numbers
 * and statuses are built in stack buffers and handed to report_kv, while hex is streamed digit by
 * digit, so its length needs no buffer.
 */
#include "serial.h"

#define COM1 0x3f8
#define UART_THR 0
#define UART_LSR 5
#define UART_LSR_THRE 0x20

static void serial_putc(char c) {
    // Bounded wait: a missing UART must not hang the program.
    for (uint32_t i = 0; i < 1000000 && !(inb(COM1 + UART_LSR) & UART_LSR_THRE); i++)
        ;
    // The byte is written even when the wait ran out.
    outb(COM1 + UART_THR, (uint8_t)c);
}

void serial_write(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\n')
            serial_putc('\r');
        serial_putc(s[i]);
    }
}

size_t probe_strlen(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

void serial_puts(const char *s) {
    serial_write(s, probe_strlen(s));
}

static char *format_u64(uint64_t v, char buf[21]) {
    // Digits are filled in from the end; 20 digits and the terminator fit the largest value. The
    // result points into buf, and the do loop makes 0 print as "0".
    char *p = buf + 20;
    *p = 0;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    return p;
}

void serial_put_u64(uint64_t v) {
    char buf[21];
    serial_puts(format_u64(v, buf));
}

static void begin_line(const char *key) {
    serial_puts("KV ");
    serial_puts(key);
    serial_puts(" ");
}

void report_kv(const char *key, const char *value) {
    begin_line(key);
    serial_puts(value);
    serial_puts("\n");
}

void report_kv_u64(const char *key, uint64_t value) {
    char buf[21];
    report_kv(key, format_u64(value, buf));
}

static const char hexdigits[] = "0123456789abcdef";

void report_kv_status(const char *key, EFI_STATUS status) {
    char buf[19] = "0x";
    // The highest four bits come first: i = 0 shifts by 60, i = 15 by 0.
    for (int i = 0; i < 16; i++)
        buf[2 + i] = hexdigits[(status >> (60 - 4 * i)) & 0xf];
    buf[18] = 0;
    report_kv(key, buf);
}

void report_kv_hex(const char *key, const void *data, size_t size) {
    begin_line(key);
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < size; i++) {
        char b[2] = { hexdigits[p[i] >> 4], hexdigits[p[i] & 0xf] };
        serial_write(b, 2);
    }
    serial_puts("\n");
}
