// The initial RAM disk for the kernel proper: from the LoadFile2 provider on initrd_media_path, or
// from the files named by initrd= options; measured into PCR 9 and published as initrd_table.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "page-block.h"

// Vendor media node with TOVAN_EFI_INITRD_MEDIA_GUID, then the end-of-entire-path node.
extern const uint8_t initrd_media_path[24];

struct initrd_table {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);

// The device-path-from-text protocol, looked up once per run by the initrd= file loader.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path;

// Loads, measures and publishes the initial RAM disk. 0 also when there is none (then *out is
// left as it was). image may be null (handover path: only the LoadFile2 provider is asked).
// With out_pages the caller owns the initrd's pages (exactly as allocated) until the kernel
// proper receives them; without, they pass on at once.
[[nodiscard]] EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit,
                                     initrd_table **out, PageBlock *out_pages = nullptr);

// Every occurrence of `option` in the image's load options names one file; the files are joined
// into one page allocation. EFI_NOT_READY when nothing was loaded (address and size 0).
[[nodiscard]] EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                                  uint64_t soft_limit, uint64_t hard_limit, uint64_t *out_address, uint64_t *out_size);
