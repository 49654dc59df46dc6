// Steps of the EFI path whose full behaviour comes later: random placement and the seed table,
// platform state (Secure Boot, memory overwrite, TPM log, PCI option ROMs, Apple properties, PCI
// DMA) and graphics output. They have their final signatures; until then they do nothing
// (random_placement_alloc already places the kernel proper).
#pragma once

#include <stdint.h>

#include "boot-params.h"
#include "cc-efi.h"
#include "cc-guest.h"
#include "efi.h"
#include "paging-levels.h"
#include "random.h"

struct boot_memory_map;

// Randomness and placement.
EFI_STATUS rng_get_bytes(uint64_t length, void *buffer);
EFI_STATUS build_seed_table();
// Pages for `size` bytes at a slot chosen by `seed32` among the `alignment`-aligned places in
// conventional memory within [minimum, maximum].
EFI_STATUS random_placement_alloc(uint64_t size, uint64_t alignment, uint64_t *out, uint32_t seed32,
                                  EFI_MEMORY_TYPE memory_type, uint64_t minimum, uint64_t maximum);

// Platform state.
uint8_t secure_boot_state();
void arm_memory_overwrite();
void copy_tpm_event_log();
void quiesce_pci_dma();
void setup_pci_option_roms(boot_param_page *page);
void setup_apple_properties(boot_param_page *page);
void apple_set_os();

// Graphics output.
EFI_STATUS setup_graphics_output(boot_param_page *page);
void parse_efifb_options(const char *option);

// Confidential guests and unaccepted memory: cc-efi.h.
