// The event log copy for the kernel proper. Every size in a log comes from the log itself, so
// each read is bounded by the firmware memory region that holds the log: an event that would run
// past it counts as malformed, like one with an unknown algorithm.
#include "tpm-log.h"

#include "boot-string.h"
#include "config-table.h"
#include "memory-map.h"
#include "efi.h"
#include "pool-ptr.h"
#include "stub-console.h"
#include "stub-firmware.h"

static constexpr uint32_t EV_NO_ACTION = 3;
static constexpr uint32_t SPEC_ID_DATA = 32;           // the event data of a SHA-1 event
static constexpr uint32_t SPEC_ID_FIXED = 28;          // signature, platform class, version, count
static constexpr uint32_t SPEC_ID_COUNT = 0x38;
static constexpr uint32_t SPEC_ID_ALGORITHMS = 0x3c;
static const char spec_id_signature[16] = "Spec ID Event03";

static uint32_t read32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t read16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

uint32_t event2_size(const uint8_t *event, uint64_t limit, const uint8_t *first, uint64_t first_limit) {
    // The log's header event, in SHA-1 form, with its algorithm list inside its own data.
    if (first_limit < SPEC_ID_DATA)
        return 0;
    const uint64_t spec_size = read32(first + 28);
    if (read32(first) != 0 || read32(first + 4) != EV_NO_ACTION || spec_size < SPEC_ID_FIXED ||
        SPEC_ID_DATA + spec_size > first_limit)
        return 0;
    for (uint32_t i = 8; i < 28; i++)
        if (first[i])
            return 0;
    if (mem_compare(first + SPEC_ID_DATA, spec_id_signature, sizeof spec_id_signature) != 0)
        return 0;
    const uint64_t algorithms = read32(first + SPEC_ID_COUNT);
    if (!algorithms || SPEC_ID_FIXED + 4 * algorithms > spec_size)
        return 0;

    if (limit < 12 || read32(event + 8) != algorithms)
        return 0;
    uint64_t p = 12;
    for (uint64_t d = 0; d < algorithms; d++) {
        if (p + 2 > limit)
            return 0;
        const uint16_t id = read16(event + p);
        p += 2;
        uint64_t j = 0;
        while (j < algorithms && read16(first + SPEC_ID_ALGORITHMS + 4 * j) != id)
            j++;
        if (j == algorithms)
            return 0;
        p += read16(first + SPEC_ID_ALGORITHMS + 4 * j + 2);
    }
    if (p + 4 > limit)
        return 0;
    const uint64_t data_size = read32(event + p);
    if (read32(event + 4) == 0 && data_size == 0)
        return 0;
    const uint64_t size = p + 4 + data_size;
    if (size > limit || size > UINT32_MAX)
        return 0;
    return (uint32_t)size;
}

uint64_t final_events_size(const uint8_t *events, uint64_t limit, int32_t count, const uint8_t *first,
                           uint64_t first_limit) {
    uint64_t offset = 0;
    for (int32_t i = 0; i < count; i++) {
        const uint32_t size = event2_size(events + offset, limit - offset, first, first_limit);
        if (!size)
            break;
        offset += size;
    }
    return offset;
}

bool event_log_size(uint32_t format, uint64_t location, uint64_t last, uint64_t extent, uint64_t *size) {
    // A log the memory map does not describe, or whose last event starts outside the region that
    // holds its first, has no known end.
    if (!extent)
        return false;
    *size = 0;
    if (!last)
        return true;
    if (last < location || last - location >= extent)
        return false;
    const uint64_t offset = last - location;
    const uint8_t *log = (const uint8_t *)(uintptr_t)location;
    if (format == TPM_LOG_FORMAT_1) {
        *size = offset;
        if (extent - offset >= TPM_EVENT1_HEADER) {
            const uint64_t event = TPM_EVENT1_HEADER + (uint64_t)read32(log + offset + 28);
            if (event <= extent - offset)
                *size = offset + event;
        }
        return true;
    }
    *size = offset + event2_size(log + offset, extent - offset, log, extent);
    return true;
}

// Bytes from `address` to the end of the firmware memory region holding it; 0 when the memory map
// does not describe the address (or cannot be read).
static uint64_t region_extent(uint64_t address) {
    pool_ptr<boot_memory_map> map;
    if (read_memory_map(map.out(), false) != EFI_SUCCESS)
        return 0;
    return memory_region_extent(map.get(), address);
}

// Location and last entry of the log, its format and the GUID of its final-events table (null
// for none). False when there is no log.
static bool find_event_log(uint64_t *location, uint64_t *last, uint32_t *format, const EFI_GUID **final_guid) {
    BOOLEAN truncated = 0;
    EFI_STATUS status;
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, (void **)&tcg2) == EFI_SUCCESS && tcg2) {
        *location = *last = 0;
        status = tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, location, last, &truncated);
        if (status != EFI_SUCCESS || !*location) {
            *location = *last = 0;
            status = tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, location, last, &truncated);
            *format = TPM_LOG_FORMAT_1;
            *final_guid = nullptr;
        } else {
            *format = TPM_LOG_FORMAT_2;
            *final_guid = &EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
        }
    } else {
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        if (efi_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, (void **)&cc) != EFI_SUCCESS || !cc)
            return false;
        *location = *last = 0;
        status = cc_get_event_log(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, location, last, &truncated);
        *format = TPM_LOG_FORMAT_2;
        *final_guid = &EFI_CC_FINAL_EVENTS_TABLE_GUID;
    }
    return status == EFI_SUCCESS && *location;
}

void copy_tpm_event_log() {
    uint64_t location = 0, last = 0;
    uint32_t format = 0;
    const EFI_GUID *final_guid = nullptr;
    if (!find_event_log(&location, &last, &format, &final_guid))
        return;

    // The copy is complete or not made at all.
    const uint64_t extent = region_extent(location);
    uint64_t log_size = 0;
    if (!event_log_size(format, location, last, extent, &log_size) || log_size > UINT32_MAX)
        return;
    pool_ptr<tpm_event_log_table> table;
    if (efi_allocate_pool(EfiACPIReclaimMemory, log_size + 12, table.out_void()) != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint64_t final_size = 0;
    const uint64_t final_table = final_guid ? find_config_table(*final_guid) : 0;
    if (final_table) {
        const uint64_t final_extent = region_extent(final_table);
        const uint8_t *f = (const uint8_t *)(uintptr_t)final_table;
        if (final_extent >= 16)
            final_size = final_events_size(f + 16, final_extent - 16, (int32_t)read32(f + 8),
                                           (const uint8_t *)(uintptr_t)location, extent);
    }

    mem_fill(table.get(), 0, log_size + 12);
    table->size = (uint32_t)log_size;
    table->final_events_size = (uint32_t)final_size;
    table->format = (uint8_t)format;
    mem_copy(table->log, (const void *)(uintptr_t)location, log_size);
    // Installed, the table belongs to the firmware and then to the kernel proper.
    if (efi_install_configuration_table(tpm_event_log_table_guid, table.get()) == EFI_SUCCESS)
        (void)table.release();
}
