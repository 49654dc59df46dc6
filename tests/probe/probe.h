// The probe's report framework.
//
// The report is a run of lines on COM1, each "KV <key> <value>\n" (the boot-test harness's
// format): the key has no spaces, the value is the rest of the line. Statuses are written as 0x
// and 16 hex digits, sizes in decimal, byte strings, digests and raw text as lower-case hex.
// Every run starts with "KV probe.begin 1" and ends with "KV done <ok|return|assert>".
//
// A report section is a function in a report-<name>.cpp file, listed once in the table in
// probe.cpp. Its keys start with its name and a dot.
#pragma once

#include "efi.h"

struct ProbeContext {
    EFI_HANDLE image;
    EFI_SYSTEM_TABLE *st;
    EFI_BOOT_SERVICES *bs;
    EFI_RUNTIME_SERVICES *rt;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image; // null when the firmware gave none
};

typedef void (*probe_report_func_t)(const ProbeContext *ctx);

// Line writers; value pieces are written as they come and the line ends with report_end_line.
void report_kv(const char *key, const char *value);
void report_kv_u64(const char *key, uint64_t value);
void report_kv_status(const char *key, EFI_STATUS status);
void report_kv_hex(const char *key, const void *data, size_t size);

// Raw serial output.
void serial_write(const char *s, size_t n);
void serial_puts(const char *s);

size_t probe_strlen(const char *s);

