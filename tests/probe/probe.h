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
#include "serial.h" // the line writers

struct ProbeContext {
    EFI_HANDLE image;
    EFI_SYSTEM_TABLE *st;
    EFI_BOOT_SERVICES *bs;
    EFI_RUNTIME_SERVICES *rt;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image; // null when the firmware gave none
};

typedef void (*probe_report_func_t)(const ProbeContext *ctx);

// The configuration table with this GUID, or null.
const void *probe_find_table(const ProbeContext *ctx, const EFI_GUID *guid);

// A line with the SHA-256 of the bytes, in hex.
void report_kv_sha256(const char *key, const void *data, size_t size);
