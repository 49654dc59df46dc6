// PCI devices seen from the EFI stub: option ROMs handed to the kernel proper as extra-data
// nodes, and bus-master DMA stopped before boot services end.
#pragma once

#include <stdint.h>

#include "boot-params.h"

// Largest option ROM recorded.
inline constexpr uint64_t PCI_ROM_SIZE_MAX = 0x1000000;

// One type-3 node per PCI device that has an option ROM, appended to the page's extra-data list.
void setup_pci_option_roms(boot_param_page *page);
// Disconnects the drivers of devices off bus 0 (but display controllers) and clears the
// bus-master bit of every PCI-to-PCI bridge.
void quiesce_pci_dma();
