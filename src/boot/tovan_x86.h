// Starting the kernel image through its 64-bit EFI handover entry.
#pragma once

#include "efi.h"
#include "util.h"

// Highest address of the command line for a kernel that cannot take it above 4 GiB.
#define CMDLINE_PTR_MAX 0xA0000u

// The kernel's 64-bit EFI handover entry: (image handle, system table, boot-parameter page) in the
// System V convention. It does not return when the kernel starts.
typedef void(SYSVABI *handover_entry_t)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table, void *boot_params);

// The arguments of tovan_exec and the image's PE SizeOfImage. Returns only on failure.
[[nodiscard]]
EFI_STATUS tovan_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const struct iovec *kernel,
                                   const struct iovec *initrd, size_t size_of_image);

#if defined(KELVARN_HOST)
// Host builds cannot run a kernel: the call of the entry goes through this variable, which host
// tests point at a recorder of their own. It starts out calling the entry itself.
extern void (*handover_entry_call)(handover_entry_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                                   void *boot_params);
#endif
