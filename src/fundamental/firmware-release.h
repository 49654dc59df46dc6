// The firmware calls that end an owned resource. The owning types (pool-ptr.h, page-block.h,
// wiping-pool-ptr.h, file-handle.h) call these and nothing else of the firmware; each deliverable
// defines them once, the way it reaches its firmware: kelvarn-stub in src/boot/util.cpp through
// BS, tovan's EFI stub in its firmware layer (which also speaks to 32-bit firmware). The statuses
// of these calls are not returned: a release that the firmware refuses leaves nothing the caller
// could do.
#pragma once

#include "efi.h"

// FreePool of a block the firmware handed out (never called with null).
void firmware_free_pool(void *pointer);
// FreePages of exactly one allocation (never called with a page count of 0).
void firmware_free_pages(EFI_PHYSICAL_ADDRESS address, uint64_t n_pages);
// Close of an open file or folder (never called with null).
void firmware_close_file(EFI_FILE_PROTOCOL *file);
