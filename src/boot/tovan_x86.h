// Starting the kernel image through its 64-bit EFI handover entry.
#pragma once

#include "efi.h"
#include "util.h"

// The arguments of tovan_exec and the image's PE SizeOfImage. Returns only on failure.
EFI_STATUS tovan_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const struct iovec *kernel,
                                   const struct iovec *initrd, size_t size_of_image);
