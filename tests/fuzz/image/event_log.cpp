// The event-log walk of the EFI stub over arbitrary logs: event sizes, the final-events count
// and the log size never read past the region the log lies in, and never exceed it.
//
// Input: u32 offset of the last entry (taken modulo the log's length + 1), i32 final-event count,
// one byte whose low bit picks the log format and whose other bits split the rest into the log
// and the final-events list. Each part lies in a heap block of exactly its size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz-support.h"
#include "tpm-log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9)
        return 0;
    uint32_t last_offset;
    int32_t final_count;
    memcpy(&last_offset, data, 4);
    memcpy(&final_count, data + 4, 4);
    const uint8_t control = data[8];
    data += 9;
    size -= 9;
    const size_t split = size * (control >> 1) / 127;
    std::vector<uint8_t> log(data, data + (split < size ? split : size));
    std::vector<uint8_t> finals(data + log.size(), data + size);
    const uint64_t extent = log.size();
    const uint64_t location = (uint64_t)(uintptr_t)log.data();

    const uint64_t offset = log.empty() ? 0 : last_offset % (log.size() + 1);
    const uint32_t format = (control & 1) ? TPM_LOG_FORMAT_1 : TPM_LOG_FORMAT_2;
    uint64_t log_size = 0;
    if (event_log_size(format, location, location + offset, extent, &log_size))
        CHECK(log_size <= extent && offset < extent);

    if (offset < log.size()) {
        const uint32_t s = event2_size(log.data() + offset, extent - offset, log.data(), extent);
        CHECK(s <= extent - offset);
        CHECK(s == 0 || s >= 16);
    }
    const uint64_t f = final_events_size(finals.data(), finals.size(), final_count, log.data(), extent);
    CHECK(f <= finals.size());
    return 0;
}
