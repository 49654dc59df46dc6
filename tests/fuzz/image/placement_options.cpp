// Random placement's option scan and choice on an arbitrary command line.
//
// Input: the command line (it lies in a block of exactly its own size plus the NUL). Byte 0 also
// seeds the time-stamp counter. The machine has usable memory 16 MiB-2 GiB and 4-8 GiB.
// Properties: the scan keeps its tables in bounds; a chosen place is 2 MiB aligned, lies in usable
// memory below the memory limit and overlaps no memmap reservation; without a choice the buffer
// stays where it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot-main.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cpu-features.h"
#include "fuzz-support.h"
#include "placement.h"
#include "random.h"
#include "unpack.h"

namespace {

constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t NEEDED = 0x4400000;
uint64_t tsc_value;

bool inside(uint64_t a, uint64_t n, uint64_t start, uint64_t size) { return a >= start && a + n <= start + size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    char *line = (char *)malloc(size + 1);
    memcpy(line, data, size);
    line[size] = 0;

    static boot_param_page page;
    memset(&page, 0, sizeof page);
    page.header.command_line_address = (uint32_t)(uintptr_t)line;
    page.command_line_address_high = (uint32_t)((uint64_t)(uintptr_t)line >> 32);
    boot_image_bounds_host.memory_size = 0x800000;
    const e820_entry map[] = {{0, 0x9f000, E820_USABLE},
                              {16 * MiB, 2 * GiB - 16 * MiB, E820_USABLE},
                              {2 * GiB, 2 * GiB, E820_RESERVED},
                              {4 * GiB, 4 * GiB, E820_USABLE}};
    memcpy(page.e820_records, map, sizeof map);
    page.e820_count = 4;
    recorded_boot_page = &page;

    boot_heap = {};
    boot_heap.start = (uintptr_t)boot_heap_area;
    boot_heap.end = boot_heap.start + BOOT_HEAP_SIZE;
    cpu_feature_words = {};
    cpu_feature_words.loaded = 1;
    cpu_feature_words.words[0] = 1u << 4;
    tsc_value = size ? data[0] * UINT64_C(0x9e3779b97f4a7c15) : 0;
    random_host_hooks = {nullptr, [] { return tsc_value; }};

    uint64_t output = 16 * MiB, virt = 16 * MiB;
    choose_load_addresses(16 * MiB, 0, &output, NEEDED, &virt);

    CHECK(placement.memmap_count <= MEMMAP_RESERVATIONS_MAX);
    CHECK(!placement.memmap_too_many || placement.memmap_count == MEMMAP_RESERVATIONS_MAX);
    CHECK(placement.run_count <= PLACEMENT_RUNS_MAX);
    CHECK(boot_heap.live == 0);
    for (uint32_t i = 0; i < placement.memmap_count; i++)
        CHECK(placement.avoid[AVOID_MEMMAP_FIRST + i].start != 0);
    CHECK(virt % (2 * MiB) == 0 && virt >= 16 * MiB && virt + NEEDED <= GiB);
    if (output != 16 * MiB) {
        CHECK(output % (2 * MiB) == 0);
        CHECK(inside(output, NEEDED, 16 * MiB, 2 * GiB - 16 * MiB) || inside(output, NEEDED, 4 * GiB, 4 * GiB));
        CHECK(output + NEEDED <= placement.memory_limit);
        for (uint32_t i = 0; i < placement.memmap_count; i++) {
            const memory_range r = placement.avoid[AVOID_MEMMAP_FIRST + i];
            const uint64_t end = r.size > UINT64_MAX - r.start ? UINT64_MAX : r.start + r.size;
            CHECK(output + NEEDED <= r.start || output >= end);
        }
    }

    recorded_boot_page = nullptr;
    random_host_hooks = {};
    free(line);
    return 0;
}
