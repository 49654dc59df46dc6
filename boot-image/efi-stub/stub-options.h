// The EFI stub's command line: the loaded image's UTF-16 load options measured and turned into the
// 8-bit command line for the kernel proper, and the few options the stub obeys itself.
#pragma once

#include <stdint.h>

#include "efi.h"

struct stub_option_state {
    bool nokaslr;
    bool noinitrd;
    bool no5lvl;
    int32_t mem_encrypt;   // 0 unset, 1 on, -1 off
    bool nochunk;
    bool novamap;
    bool nosoftreserve;
    bool disable_early_pci_dma;
};
// All zero when the stub starts; written only by parse_stub_options.
extern stub_option_state stub_options;
// Whether memory the firmware marks specific-purpose is kept apart as soft-reserved: true unless
// "nosoftreserve" was given.
bool soft_reserve_wanted();

// Longest command line the stub hands on (bytes before the NUL).
inline constexpr uint32_t STUB_COMMAND_LINE_MAX = 2047;

// The load options as a new NUL-terminated UTF-8 command line in loader-data pool memory (empty
// without options); null when the allocation fails. The raw options are measured first.
char *load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image);
// Replaces (options, size) by the OptionalData of a whole EFI_LOAD_OPTION record; anything else
// is left as it is.
void unwrap_load_option(const void **options, uint32_t *size);
// Reads the stub's options from the command line (null: none). Fails only when its copy of the
// command line cannot be allocated.
[[nodiscard]] EFI_STATUS parse_stub_options(const char *cmdline);
