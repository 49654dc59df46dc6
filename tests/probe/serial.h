// Report lines over COM1, shared by the probe and the test launchers.
//
// Each line is "KV <key> <value>\n" (the boot-test harness's format): the key has no spaces, the
// value is the rest of the line. Statuses are written as 0x and 16 hex digits, numbers in decimal,
// byte strings as lower-case hex. Line ends go out as CR LF.
#pragma once

#include "efi.h"

static inline void outb(uint16_t port, uint8_t v) {
    asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}
static inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// Raw serial output.
void serial_write(const char *s, size_t n);
void serial_puts(const char *s);
void serial_put_u64(uint64_t v); // decimal

size_t probe_strlen(const char *s);

// Whole report lines.
void report_kv(const char *key, const char *value);
void report_kv_u64(const char *key, uint64_t value);
void report_kv_status(const char *key, EFI_STATUS status);
void report_kv_hex(const char *key, const void *data, size_t size);
