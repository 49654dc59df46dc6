// Fuzz target for the unpacking core: the ELF header, program headers, segment layout and
// relocation lists of the decompressed data, plus the decoder's handling of arbitrary payloads.
//
// Input: 8 bytes of parameters, then the body.
//   byte 0 bit 0: the body is the payload itself (zstd frame + trailer) instead of the
//                 decompressed data, which is wrapped in a stored zstd frame here
//   byte 1:       virtual base choice (unmoved, up, down, a 32-bit-wrapping delta)
//   bytes 2-3:    kernel memory size in 64 KiB units (at most 4 MiB)
//   bytes 4-7:    relocation limit
// A stop in boot_fatal (abort on the host) is a clean finish; a crash or sanitiser report is a
// finding.
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "unpack.h"

namespace {

sigjmp_buf fatal_jump;
void on_abort(int) { siglongjmp(fatal_jump, 1); }
void ignore_error(const char *) {}

// The data as one zstd frame of stored blocks (no checksum, window 128 MiB), then the trailer.
std::vector<uint8_t> stored_frame(const uint8_t *data, size_t size) {
    std::vector<uint8_t> f = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x88};
    size_t at = 0;
    do {
        const size_t n = size - at < 0x20000 ? size - at : 0x20000;
        const uint32_t header = uint32_t(n) << 3 | (at + n == size ? 1 : 0);
        f.push_back(uint8_t(header));
        f.push_back(uint8_t(header >> 8));
        f.push_back(uint8_t(header >> 16));
        f.insert(f.end(), data + at, data + at + n);
        at += n;
    } while (at < size);
    for (int i = 0; i < 4; i++)
        f.push_back(uint8_t(size >> (8 * i)));
    return f;
}

// The output buffer: exactly the size the caller reserves (the larger of the data and memory
// sizes, rounded up to 2 MiB), so the sanitiser sees any access beyond it. The inputs ask for
// only a few such sizes (the data is at most 64 KiB, the memory size at most 4 MiB): one buffer
// per size is made once and kept, and it is not cleared between inputs, since a fresh mapping of
// megabytes per input would cost far more than the unpacking itself. What an input finds there
// from an earlier one is only ever data (relocation sites are read and written, never followed).
uint8_t *output_buffer(uint64_t capacity) {
    static uint8_t *buffers[8];
    const uint64_t slot = capacity / KERNEL_SEGMENT_ALIGN - 1;
    if (slot >= sizeof buffers / sizeof buffers[0])
        abort();
    if (!buffers[slot])
        buffers[slot] = static_cast<uint8_t *>(aligned_alloc(KERNEL_SEGMENT_ALIGN, capacity));
    return buffers[slot];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8)
        return 0;
    const bool raw_payload = data[0] & 1;
    static const uint64_t bases[] = {KERNEL_PREFERRED_ADDRESS, KERNEL_PREFERRED_ADDRESS + 0x200000, 0x200000,
                                     KERNEL_PREFERRED_ADDRESS + 0xf0000000ull};
    const uint64_t virt = bases[data[1] & 3];
    uint64_t memory_size = uint64_t(data[2] | data[3] << 8) << 16;
    if (memory_size > 0x400000)
        memory_size = 0x400000;
    uint32_t limit;
    memcpy(&limit, data + 4, 4);
    const uint8_t *body = data + 8;
    const size_t body_size = size - 8;

    std::vector<uint8_t> payload;
    uint32_t output_length;
    if (raw_payload) {
        payload.assign(body, body + body_size);
        output_length = body_size >= 4 ? uint32_t(body[body_size - 4] | body[body_size - 3] << 8) : 0;  // at most 64 KiB
    } else {
        payload = stored_frame(body, body_size);
        output_length = uint32_t(body_size);
    }
    const unpack_source source = {payload.data(), uint32_t(payload.size()), output_length, memory_size, limit};

    uint64_t capacity = output_length > memory_size ? output_length : memory_size;
    capacity = (capacity + KERNEL_SEGMENT_ALIGN - 1) & ~(KERNEL_SEGMENT_ALIGN - 1);
    if (!capacity)
        capacity = KERNEL_SEGMENT_ALIGN;
    uint8_t *output = output_buffer(capacity);

    boot_heap = {};
    struct sigaction sa {}, saved {};
    sa.sa_handler = on_abort;
    sigaction(SIGABRT, &sa, &saved);
    if (sigsetjmp(fatal_jump, 1) == 0)
        unpack_and_place(source, output, virt, ignore_error);
    sigaction(SIGABRT, &saved, nullptr);
    boot_heap = {};
    return 0;
}
