// The copy of the firmware's TPM (or confidential-computing) event log that the kernel proper
// receives as a configuration table.
#pragma once

#include <stdint.h>

#include "efi.h"

struct __attribute__((packed)) tpm_event_log_table {
    uint32_t size;                // bytes of the log copy
    uint32_t final_events_size;   // bytes of final-events entries present when the copy was made
    uint8_t format;               // 1: SHA-1 events, 2: crypto-agile events
    uint8_t log[];
};
static_assert(sizeof(tpm_event_log_table) == 9);

inline constexpr uint32_t TPM_LOG_FORMAT_1 = 1;
inline constexpr uint32_t TPM_LOG_FORMAT_2 = 2;
// Header of a SHA-1 event: PCR index, type, digest, event size.
inline constexpr uint32_t TPM_EVENT1_HEADER = 32;

// Size of the crypto-agile event at `event` in a log whose first event is `first`, or 0 when it
// is malformed. `first_limit` and `limit` are the bytes that may be read from `first` and from
// `event`; an event or a header event that does not fit them is malformed.
uint32_t event2_size(const uint8_t *event, uint64_t limit, const uint8_t *first, uint64_t first_limit);

// Bytes of the first `count` events of a final-events list (stops at the first malformed one,
// and when the events would run past `limit` bytes from `events`).
uint64_t final_events_size(const uint8_t *events, uint64_t limit, int32_t count, const uint8_t *first,
                           uint64_t first_limit);

// Size of the log from `location` to the end of the event at `last` (0 for last = 0), read
// within `extent` bytes from `location` (a last event that runs past them, or is malformed, counts
// 0 bytes). False when the log cannot be bounded: no extent (the memory map does not describe the
// log), or a last event that does not start inside it.
[[nodiscard]] bool event_log_size(uint32_t format, uint64_t location, uint64_t last, uint64_t extent, uint64_t *size);

// Copies the TCG2 (else confidential-computing) event log into tpm_event_log_table.
void copy_tpm_event_log();
