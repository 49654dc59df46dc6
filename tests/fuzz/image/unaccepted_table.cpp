// An unaccepted-memory table as firmware may hand it over (header and bitmap from the input), and
// ranges recorded into it and accepted from it: a table the code accepts is never written outside
// its bitmap, a recorded range is wholly accepted or marked with nothing outside it accepted, and
// acceptance of a destination only clears bits.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "unaccepted-efi.h"
#include "cc-seams.h"
#include "cpu-features.h"
#include "fuzz-support.h"
#include "unaccepted.h"

namespace {

struct Accepted {
    uint64_t start, end;
};
// What the current call accepted, contiguous runs merged (a large range is accepted in many
// pieces, one after the other).
std::vector<Accepted> accepted;
// While a range is recorded: every piece accepted must lie inside it.
bool recording;
uint64_t recording_start, recording_end;

uint64_t tdcall(uint64_t leaf, uint64_t regs[13]) {
    if (leaf == 6) {
        const uint64_t level = regs[0] & 7, size = level == 0 ? 0x1000 : level == 1 ? 0x200000 : 0x40000000;
        const Accepted piece = {regs[0] & ~UINT64_C(0xfff), (regs[0] & ~UINT64_C(0xfff)) + size};
        if (recording)
            CHECK(piece.start >= recording_start && piece.end <= recording_end);
        if (!accepted.empty() && accepted.back().end == piece.start)
            accepted.back().end = piece.end;
        else
            accepted.push_back(piece);
    }
    return 0;
}

void tdx_cpuid(uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
    *a = *b = *c = *d = 0;
    if (leaf == 0x21) {
        memcpy(b, "Inte", 4);
        memcpy(d, "lTDX", 4);
        memcpy(c, "    ", 4);
    }
}

template <typename T> T take(const uint8_t *&p, size_t &n) {
    T v{};
    const size_t k = n < sizeof v ? n : sizeof v;
    memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

bool bit(const unaccepted_memory_table *t, uint64_t i) { return (t->bitmap[i / 8] >> (i % 8)) & 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cc_host_hooks.tdcall = tdcall;
    cpu_host_hooks.cpuid = tdx_cpuid;
    accept_platform_detected = accept_platform_tdx = 0;

    const uint8_t *p = data;
    size_t n = size;
    const uint32_t unit_shift = take<uint8_t>(p, n) % 40;
    const uint8_t bitmap_bytes = take<uint8_t>(p, n) % 64;
    // The header as given, with a unit that may be anything but a bitmap the buffer really holds.
    const uint32_t odd_unit = take<uint8_t>(p, n) & 1 ? take<uint32_t>(p, n) : (uint32_t)(UINT64_C(1) << unit_shift);
    const uint64_t base = take<uint64_t>(p, n) & ~UINT64_C(0xfff); // firmware tables start on a page
    std::vector<uint8_t> buffer(sizeof(unaccepted_memory_table) + bitmap_bytes);
    unaccepted_memory_table *t = (unaccepted_memory_table *)buffer.data();
    t->version = 1;
    t->unit_size = odd_unit;
    t->base = base;
    t->bitmap_size = bitmap_bytes;
    for (uint32_t i = 0; i < bitmap_bytes; i++)
        t->bitmap[i] = take<uint8_t>(p, n);
    if (!unaccepted_table_valid(t))
        return 0;
    unaccepted_table = t;
    const uint64_t unit = t->unit_size, bits = (uint64_t)bitmap_bytes * 8;
    const uint64_t limit = base + unaccepted_table_coverage(t);

    while (n >= 9) {
        // The operation, then the range: a page-aligned start and a length of up to 2^32 pages.
        // Memory outside the table is accepted a piece at a time (4 KiB up to a 2 MiB boundary,
        // 2 MiB up to a 1 GiB one, then 1 GiB), so a uniform choice would make nearly every range
        // terabytes long and unaligned: the operation byte also picks the length's size class
        // (bits 1-5) and the start's alignment (bits 6-7: 4 KiB, 2 MiB, 1 GiB, 4 KiB).
        const uint8_t op = take<uint8_t>(p, n);
        const bool record = op & 1;
        static const uint64_t alignments[4] = {0x1000, 0x200000, 0x40000000, 0x1000};
        const uint64_t start = take<uint64_t>(p, n) & ~(alignments[op >> 6] - 1) & UINT64_C(0x0000ffffffffffff);
        const uint64_t length = ((uint64_t)take<uint32_t>(p, n) >> ((op >> 1) % 32)) << 12;
        const uint64_t end = start + length;
        const std::vector<uint8_t> before(t->bitmap, t->bitmap + bitmap_bytes);
        accepted.clear();
        if (record) {
            recording = true;
            recording_start = start;
            recording_end = end;
            record_unaccepted_range(start, end);
            recording = false;
            for (uint64_t i = 0; i < bits; i++) {
                const uint64_t u = base + i * unit;
                if (bit(t, i) != ((before[i / 8] >> (i % 8)) & 1))
                    CHECK(u >= start && u + unit <= end && u + unit <= limit);
            }
            // Every page of the range: accepted now, or inside a marked unit.
            for (uint64_t a = start; a < end && a - start < 64 * 4096; a += 4096) {
                bool done = false;
                for (const Accepted &x : accepted)
                    done |= a >= x.start && a < x.end;
                if (!done) {
                    CHECK(a >= base && a < limit);
                    CHECK(bit(t, (a - base) / unit));
                }
            }
        } else {
            accept_bitmap_range(start, length);
            for (uint64_t i = 0; i < bits; i++)
                CHECK(!bit(t, i) || ((before[i / 8] >> (i % 8)) & 1)); // only clears
        }
    }
    unaccepted_table = nullptr;
    return 0;
}
