// The EFI stub's entries and main flow: from the firmware (PE entry) or a loader (handover entry)
// to the jump into the kernel proper, or back to the firmware with a status. The IA-32 twins of
// both entries, for 32-bit firmware, are in mixed-mode.S and continue in the same flow.
#pragma once

#include <stdint.h>

#include "boot-params.h"
#include "efi.h"

// State the later steps read.
extern EFI_LOADED_IMAGE_PROTOCOL *efi_loaded_image;       // null on the handover path
// The first of kernel_override_options found on the command line, or null.
extern const char *efi_override_option;
// Three 14-byte slots: "mem=", "memmap=", "hugepages=".
extern const char kernel_override_options[3][14];

extern "C" {
// The PE entry (UEFI x86-64 convention).
EFI_STATUS EFIAPI image_entry_64(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
// The main flow; page is null on the PE path. Does not return.
[[noreturn]] void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table, boot_param_page *page);
// Enters the kernel proper's 64-bit boot entry with the page's address in RSI.
[[noreturn]] void efi_jump_to_kernel(uint64_t entry, boot_param_page *page);
}

[[noreturn]] void exit_to_firmware(EFI_HANDLE image, EFI_STATUS status);
// The unpacking core's error function on this path: a warning, then back to the caller.
void decompress_error_report(const char *message);
