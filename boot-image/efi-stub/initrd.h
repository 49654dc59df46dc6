// The initial RAM disk for the kernel proper: from the LoadFile2 provider on initrd_media_path, or
// from the files named by initrd= options; measured into PCR 9 and published as initrd_table.
// Also the tagged-event measurement and the configuration-table lookup of the EFI stub.
#pragma once

#include <stdint.h>

#include "efi.h"

// Vendor media node with TOVAN_EFI_INITRD_MEDIA_GUID, then the end-of-entire-path node.
extern const uint8_t initrd_media_path[24];

struct initrd_table {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);

enum : uint32_t {
    TAGGED_EVENT_INITRD = 0,
    TAGGED_EVENT_LOAD_OPTIONS = 1,
};
struct tagged_event_row {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t length;   // of the text, NUL included
    char text[52];
};
static_assert(sizeof(tagged_event_row) == 64);
extern const tagged_event_row tagged_event_table[2];

// Hashes size bytes at address into the row's PCR (through TCG2, else the confidential-computing
// protocol) and logs the tagged event. EFI_UNSUPPORTED without either protocol.
EFI_STATUS measure_tagged_blob(uint64_t address, uint64_t size, uint32_t event_index);

// Address of the first configuration table with that vendor GUID, or 0 (also for a null entry).
uint64_t find_config_table(const EFI_GUID &guid);

// The device-path-from-text protocol, looked up once per run by the initrd= file loader.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path;

// Loads, measures and publishes the initial RAM disk. 0 also when there is none (then *out is
// left as it was). image may be null (handover path: only the LoadFile2 provider is asked).
EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit, initrd_table **out);

// Every occurrence of `option` in the image's load options names one file; the files are joined
// into one page allocation. EFI_NOT_READY when nothing was loaded (address and size 0).
EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                                  uint64_t soft_limit, uint64_t hard_limit, uint64_t *out_address, uint64_t *out_size);
