// Measurement of the EFI stub's data into PCR 9: a tagged event through TCG2, else through the
// confidential-computing measurement protocol.
#pragma once

#include <stdint.h>

#include "efi.h"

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
[[nodiscard]] EFI_STATUS measure_tagged_blob(uint64_t address, uint64_t size, uint32_t event_index);
