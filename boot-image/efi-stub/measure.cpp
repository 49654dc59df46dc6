// Tagged-event measurement of the EFI stub.
#include "measure.h"

#include "boot-string.h"
#include "pool-ptr.h"
#include "stub-console.h"
#include "stub-firmware.h"

// Logs the hash of a memory range together with a fixed text that names it. The caller's index
// picks a row here, a protocol lookup settles which firmware interface is used, and a temporary
// record built from the row is handed to it. Rows are found by position, so their order has to
// follow the TAGGED_EVENT values.
const tagged_event_row tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Tovan initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

// The TCG2 event with a tagged-event body (the confidential-computing event has the same layout).
struct __attribute__((packed)) tagged_event {
    uint32_t size;
    uint32_t header_size;
    uint16_t header_version;
    uint32_t pcr_index;
    uint32_t event_type;
    uint32_t event_id;
    uint32_t event_data_size;
    uint8_t event_data[];
};
// Unpacked, two bytes of padding would follow header_version and shift every later field.
static_assert(sizeof(tagged_event) == 26);

// Extends the event through whichever protocol was found; the record is freed on every path.
static EFI_STATUS extend_tagged_event(EFI_TCG2_PROTOCOL *tcg2, EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t index,
                                      const tagged_event_row &row, uint64_t address, uint64_t size) {
    pool_ptr<tagged_event> event;
    // For the initrd row this is 26 + 13 = 39 bytes; the text's NUL is logged too.
    const uint32_t record_size = (uint32_t)sizeof(tagged_event) + row.length;
    EFI_STATUS status = efi_allocate_pool(EfiLoaderData, record_size, event.out_void());
    if (status != EFI_SUCCESS)
        return status;
    event->size = record_size;
    // Covers header_size through event_type, 4 + 2 + 4 + 4 bytes; size and the tagged body are not
    // counted.
    event->header_size = 14;
    event->header_version = 1;
    event->pcr_index = index;
    event->event_type = EV_EVENT_TAG;
    event->event_id = row.event_id;
    event->event_data_size = row.length;
    mem_copy(event->event_data, row.text, row.length);
    if (tcg2)
        return tcg2_hash_log_extend_event(tcg2, 0, address, size, (EFI_TCG2_EVENT *)event.get());
    return cc_hash_log_extend_event(cc, 0, address, size, (EFI_CC_EVENT *)event.get());
}

EFI_STATUS measure_tagged_blob(uint64_t address, uint64_t size, uint32_t event_index) {
    const tagged_event_row &row = tagged_event_table[event_index];
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    uint32_t index = row.pcr;
    EFI_STATUS status = EFI_SUCCESS;

    if (efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, (void **)&tcg2) != EFI_SUCCESS || !tcg2) {
        // extend_tagged_event chooses the protocol by testing tcg2, so a failed lookup must leave
        // it null.
        tcg2 = nullptr;
        if (efi_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, (void **)&cc) != EFI_SUCCESS || !cc)
            return EFI_UNSUPPORTED;
        // This protocol has its own register numbers, so the PCR is mapped first; if that fails,
        // nothing is extended and the warning below is printed.
        status = cc_map_pcr_to_mr_index(cc, row.pcr, &index);
    }
    if (status == EFI_SUCCESS)
        status = extend_tagged_event(tcg2, cc, index, row, address, size);
    if (status == EFI_SUCCESS)
        return EFI_SUCCESS;
    stub_log_print(STUB_LEVEL_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", (int32_t)event_index,
                   status);
    return status;
}
