// The EFI stub's memory map, page allocation below a limit, the exit from boot services with its
// one retry, and the e820 conversion (page table, extension node, merges, soft-reserved memory).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "fake-firmware.h"
#include "memory-map.h"
#include "stub-firmware.h"
#include "stub-options.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

// A memory map of the test's own behind GetMemoryMap, and a scripted ExitBootServices.
struct ScriptedMap {
    static ScriptedMap *current;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    uint64_t key = 100;
    uint32_t descriptor_size = 48;
    std::vector<EFI_STATUS> exit_results;   // one per ExitBootServices call; success after them
    std::vector<UINTN> exit_keys;
    // Called before each GetMemoryMap answer (the map may change between calls).
    std::function<void(ScriptedMap &)> before_read;
    uint32_t reads = 0;

    static EFI_STATUS EFIAPI get(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *dsize, uint32_t *ver) {
        ScriptedMap &s = *current;
        if (s.before_read)
            s.before_read(s);
        s.reads++;
        const UINTN need = s.descriptors.size() * s.descriptor_size;
        *dsize = s.descriptor_size;
        *ver = 1;
        if (*size < need || !map) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        memset(map, 0, need);
        for (size_t i = 0; i < s.descriptors.size(); i++)
            memcpy((uint8_t *)map + i * s.descriptor_size, &s.descriptors[i], sizeof s.descriptors[i]);
        *size = need;
        *key = s.key;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI exit(EFI_HANDLE, UINTN key) {
        ScriptedMap &s = *current;
        s.exit_keys.push_back(key);
        const size_t n = s.exit_keys.size();
        return n <= s.exit_results.size() ? s.exit_results[n - 1] : EFI_SUCCESS;
    }
};
ScriptedMap *ScriptedMap::current;

EFI_MEMORY_DESCRIPTOR desc(uint32_t type, uint64_t start, uint64_t pages, uint64_t attributes = EFI_MEMORY_WB) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attributes;
    return d;
}

// n descriptors that convert to n entries: alternating usable and reserved, each 1 MiB apart.
std::vector<EFI_MEMORY_DESCRIPTOR> unmergeable(size_t n) {
    std::vector<EFI_MEMORY_DESCRIPTOR> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(desc(i % 2 ? EfiReservedMemoryType : EfiConventionalMemory, i * MiB, 16));
    return v;
}

struct MemoryMapTest : testing::Test {
    fake::Firmware fw;
    ScriptedMap map;
    alignas(4096) boot_param_page page{};

    MemoryMapTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        stub_options = {};
        exit_boot_services_called = false;
        boot_services_exited = false;
    }
    ~MemoryMapTest() override { efi_system_table = nullptr; }
    void script() {
        ScriptedMap::current = &map;
        fw.bs->GetMemoryMap = ScriptedMap::get;
        fw.bs->ExitBootServices = ScriptedMap::exit;
    }
    const extra_data_node *extension() const { return (const extra_data_node *)(uintptr_t)page.header.extra_data; }
    const e820_entry &entry(size_t i) const {
        return i < E820_PAGE_RECORDS ? page.e820_records[i]
                                     : ((const e820_entry *)extension()->data)[i - E820_PAGE_RECORDS];
    }
    // Pool blocks of exactly this size still live.
    size_t live_pool_of(size_t size) const {
        size_t n = 0;
        for (const auto &b : fw.live_pool())
            n += b.size == size;
        return n;
    }
};

// ---------------------------------------------------------------- type conversion
TEST(E820Type, EveryUefiTypeWithAndWithoutSoftReservation) {
    struct Case {
        uint32_t efi;
        uint32_t plain, specific_purpose, nosoftreserve_sp;
    };
    const uint32_t SR = E820_SOFT_RESERVED;
    const Case cases[] = {
        {EfiReservedMemoryType, 2, 2, 2},    {EfiLoaderCode, 1, SR, 1},          {EfiLoaderData, 1, SR, 1},
        {EfiBootServicesCode, 1, SR, 1},     {EfiBootServicesData, 1, SR, 1},    {EfiRuntimeServicesCode, 2, 2, 2},
        {EfiRuntimeServicesData, 2, 2, 2},   {EfiConventionalMemory, 1, SR, 1},  {EfiUnusableMemory, 5, 5, 5},
        {EfiACPIReclaimMemory, 3, 3, 3},     {EfiACPIMemoryNVS, 4, 4, 4},        {EfiMemoryMappedIO, 2, 2, 2},
        {EfiMemoryMappedIOPortSpace, 2, 2, 2}, {EfiPalCode, 2, 2, 2},            {EfiPersistentMemory, 7, 7, 7},
        {EfiUnacceptedMemoryType, 1, 1, 1},  {16, 0, 0, 0},                      {0x80000000u, 0, 0, 0},
    };
    for (const Case &c : cases) {
        stub_options = {};
        EXPECT_EQ(efi_to_e820_type(c.efi, EFI_MEMORY_WB), c.plain) << c.efi;
        EXPECT_EQ(efi_to_e820_type(c.efi, EFI_MEMORY_WB | EFI_MEMORY_SP), c.specific_purpose) << c.efi;
        stub_options.nosoftreserve = true;
        EXPECT_EQ(efi_to_e820_type(c.efi, EFI_MEMORY_SP), c.nosoftreserve_sp) << c.efi;
    }
    stub_options = {};
}

// ---------------------------------------------------------------- conversion and merges
TEST_F(MemoryMapTest, MergesOnlyWithTheEntryWrittenJustBefore) {
    const EFI_MEMORY_DESCRIPTOR d[] = {
        desc(EfiConventionalMemory, 0, 16),                       // 0..64K
        desc(EfiLoaderData, 0x10000, 16),                         // merges (type 1 too)
        desc(EfiConventionalMemory, 0x20000, 16),                 // merges
        desc(20, 0x30000, 16),                                    // no entry, breaks nothing
        desc(EfiBootServicesCode, 0x30000, 16),                   // still adjacent: merges
        desc(EfiConventionalMemory, 0x50000, 16),                 // gap: new entry
        desc(EfiConventionalMemory, 0x60000, 16, EFI_MEMORY_SP),  // soft-reserved: new entry
        desc(EfiConventionalMemory, 0x70000, 16),                 // type 1 again: new entry
        desc(EfiACPIReclaimMemory, 0x80000, 1),
    };
    ASSERT_EQ(convert_memory_map(&page, (const uint8_t *)d, sizeof d, sizeof d[0], nullptr, 0), EFI_SUCCESS);
    ASSERT_EQ(page.e820_count, 5);
    const struct { uint64_t address, size; uint32_t type; } want[] = {{0, 0x40000, 1}, {0x50000, 0x10000, 1}, {0x60000, 0x10000, E820_SOFT_RESERVED},
                               {0x70000, 0x10000, 1}, {0x80000, 0x1000, 3}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(uint64_t(page.e820_records[i].address), want[i].address) << i;
        EXPECT_EQ(uint64_t(page.e820_records[i].size), want[i].size) << i;
        EXPECT_EQ(uint64_t(page.e820_records[i].type), want[i].type) << i;
    }
    EXPECT_EQ(uint64_t(page.header.extra_data), 0u);

    // With efi=nosoftreserve the specific-purpose range is ordinary memory and merges.
    page = {};
    stub_options.nosoftreserve = true;
    ASSERT_EQ(convert_memory_map(&page, (const uint8_t *)d, sizeof d, sizeof d[0], nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(uint64_t(page.e820_count), 3);
    EXPECT_EQ(uint64_t(page.e820_records[1].address), 0x50000u);
    EXPECT_EQ(uint64_t(page.e820_records[1].size), 0x30000u);
}

TEST_F(MemoryMapTest, TableOf128AndExtensionBeyond) {
    for (size_t n : {128u, 129u, 140u}) {
        page = {};
        auto d = unmergeable(n);
        alignas(8) uint8_t node_memory[16 + 20 * 64];
        extra_data_node *node = (extra_data_node *)node_memory;
        ASSERT_EQ(convert_memory_map(&page, (const uint8_t *)d.data(), d.size() * sizeof d[0], sizeof d[0], node,
                                     sizeof node_memory),
                  EFI_SUCCESS);
        EXPECT_EQ(uint64_t(page.e820_count), 128);
        if (n == 128) {
            EXPECT_EQ(uint64_t(page.header.extra_data), 0u) << "exactly 128 entries need no node";
            continue;
        }
        ASSERT_EQ(extension(), node);
        EXPECT_EQ(uint64_t(node->type), 1u);
        EXPECT_EQ(uint64_t(node->len), 20 * (n - 128));
        EXPECT_EQ(uint64_t(node->next), 0u);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(uint64_t(entry(i).address), i * MiB) << i;
    }
}

TEST_F(MemoryMapTest, MergeAcrossTheBoundaryAndAppendAtTheTail) {
    // An existing node stays first; the extension is linked after it.
    alignas(8) uint8_t other[16] = {};
    page.header.extra_data = (uint64_t)(uintptr_t)other;
    auto d = unmergeable(129);
    d.push_back(desc(EfiConventionalMemory, 128 * MiB + 16 * 4096, 4));   // adjacent to the 129th entry
    alignas(8) uint8_t node_memory[16 + 20 * 2];
    ASSERT_EQ(convert_memory_map(&page, (const uint8_t *)d.data(), d.size() * sizeof d[0], sizeof d[0],
                                 (extra_data_node *)node_memory, sizeof node_memory),
              EFI_SUCCESS);
    const extra_data_node *first = (const extra_data_node *)other;
    ASSERT_EQ(first->next, (uint64_t)(uintptr_t)node_memory);
    const extra_data_node *node = (const extra_data_node *)node_memory;
    EXPECT_EQ(uint64_t(node->len), 20u);
    EXPECT_EQ(uint64_t(((const e820_entry *)node->data)[0].size), 20 * 4096u);
}

TEST_F(MemoryMapTest, NoRoomForEntriesBeyond128) {
    auto d = unmergeable(131);
    EXPECT_EQ(convert_memory_map(&page, (const uint8_t *)d.data(), d.size() * sizeof d[0], sizeof d[0], nullptr, 0),
              EFI_BUFFER_TOO_SMALL);
    alignas(8) uint8_t small[16 + 20 * 2];
    EXPECT_EQ(convert_memory_map(&page, (const uint8_t *)d.data(), d.size() * sizeof d[0], sizeof d[0],
                                 (extra_data_node *)small, sizeof small),
              EFI_BUFFER_TOO_SMALL);
}

// ---------------------------------------------------------------- the region holding an address
TEST(MemoryRegion, ExtentOverTheWholeMapInAnyOrder) {
    // One region of boot-services data, 1 MiB to 1 MiB + 40 KiB, in three descriptors listed out
    // of order (as 32-bit OVMF lists a low range last), between others.
    const EFI_MEMORY_DESCRIPTOR d[] = {
        desc(EfiBootServicesData, MiB + 0x8000, 2),        // third part
        desc(EfiConventionalMemory, MiB + 0xa000, 16),      // follows, but of another type
        desc(EfiBootServicesData, MiB + 0x2000, 6),         // second part
        desc(EfiBootServicesData, MiB + 0xa000, 0),         // empty: continues nothing
        desc(EfiBootServicesData, MiB, 2),                  // first part
        desc(EfiBootServicesData, 3 * MiB, 4),              // apart
        desc(EfiBootServicesData, ~0ull << 12, 2),          // runs past 2^64: ignored
    };
    alignas(8) uint8_t bytes[sizeof(boot_memory_map) + sizeof d];
    boot_memory_map *map = (boot_memory_map *)bytes;
    map->map_size = sizeof d;
    map->descriptor_size = sizeof d[0];
    memcpy(map->descriptors, d, sizeof d);
    struct Case {
        uint64_t address, extent;
    } cases[] = {
        {MiB, 0xa000},             {MiB + 0x1fff, 0x8001},   {MiB + 0x9fff, 1},
        {MiB + 0xa000, 0x10000},   {3 * MiB + 0x3000, 0x1000}, {2 * MiB, 0},
        {0x500, 0},                {~0ull - 100, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(memory_region_extent(map, c.address), c.extent) << std::hex << c.address;
}

// ---------------------------------------------------------------- exit_boot
TEST_F(MemoryMapTest, SizingOf96And97Descriptors) {
    script();
    for (size_t n : {96u, 97u}) {
        page = {};
        map.descriptors = unmergeable(n);
        map.exit_keys.clear();
        exit_boot_services_called = boot_services_exited = false;
        ASSERT_EQ(exit_boot(fw.image, &page), EFI_SUCCESS) << n;
        EXPECT_EQ(uint64_t(page.e820_count), n);
        EXPECT_EQ(uint64_t(page.header.extra_data), 0u);
        // 97 descriptors: a 36-byte node allocated before the exit, left unlinked.
        EXPECT_EQ(live_pool_of(36), n == 97 ? 1u : 0u) << n;
        EXPECT_EQ(uint64_t(page.extended_memory_kib), 0x8000u);
    }
}

TEST_F(MemoryMapTest, ExitFillsTheFirmwareBlockFromTheInstalledMap) {
    script();
    map.descriptors = unmergeable(10);
    ASSERT_EQ(exit_boot(fw.image, &page), EFI_SUCCESS);
    EXPECT_TRUE(boot_services_exited);
    ASSERT_EQ(map.exit_keys.size(), 1u);
    EXPECT_EQ(map.exit_keys[0], map.key);

    const boot_memory_map *installed = (const boot_memory_map *)fw.config_table(boot_memmap_table_guid);
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(memcmp(page.firmware.signature, "EL64", 4), 0);
    const uint64_t st = (uint64_t)(uintptr_t)fw.st, descriptors = (uint64_t)(uintptr_t)installed->descriptors;
    EXPECT_EQ(page.firmware.system_table_low | (uint64_t)page.firmware.system_table_high << 32, st);
    EXPECT_EQ(page.firmware.memory_map_low | (uint64_t)page.firmware.memory_map_high << 32, descriptors);
    EXPECT_EQ(uint64_t(page.firmware.memory_map_size), 10u * 48);
    EXPECT_EQ(uint64_t(page.firmware.memory_descriptor_size), 48u);
    EXPECT_EQ(uint64_t(page.firmware.memory_descriptor_version), 1u);
    EXPECT_EQ(uint64_t(installed->buffer_size), (10u + 32) * 48);
    // The record handed on is reclaimable ACPI memory; the sizing map was freed.
    size_t acpi = 0, loader = 0;
    for (const auto &b : fw.live_pool()) {
        acpi += b.type == EfiACPIReclaimMemory;
        loader += b.type == EfiLoaderData;
    }
    EXPECT_EQ(acpi, 1u);
    EXPECT_EQ(loader, 0u);
}

TEST_F(MemoryMapTest, OneRetryWhenTheMapChanged) {
    script();
    map.descriptors = unmergeable(10);
    map.exit_results = {EFI_INVALID_PARAMETER};
    map.before_read = [](ScriptedMap &s) {
        if (s.reads == 4) {   // the read after the first exit attempt: one more descriptor
            s.descriptors.push_back(desc(EfiACPIMemoryNVS, 0x7000000, 1));
            s.key++;
        }
    };
    const uint32_t reads_before = map.reads;
    ASSERT_EQ(exit_boot(fw.image, &page), EFI_SUCCESS);
    EXPECT_EQ(map.reads - reads_before, 5u) << "sizing probe and read, probe and read, re-read into the same record";
    ASSERT_EQ(map.exit_keys.size(), 2u);
    EXPECT_EQ(map.exit_keys[1], map.key);
    EXPECT_EQ(uint64_t(page.firmware.memory_map_size), 11u * 48) << "fill_firmware_info ran on the re-read map";
    EXPECT_EQ(uint64_t(page.e820_count), 11);

    // A second refusal is the answer: no third attempt.
    page = {};
    map.exit_keys.clear();
    exit_boot_services_called = boot_services_exited = false;
    map.exit_results = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
    EXPECT_EQ(exit_boot(fw.image, &page), EFI_INVALID_PARAMETER);
    EXPECT_EQ(map.exit_keys.size(), 2u);
    // Other refusals are not retried.
    map.exit_keys.clear();
    exit_boot_services_called = boot_services_exited = false;
    map.exit_results = {EFI_UNSUPPORTED};
    EXPECT_EQ(exit_boot(fw.image, &page), EFI_UNSUPPORTED);
    EXPECT_EQ(map.exit_keys.size(), 1u);
}

TEST_F(MemoryMapTest, MapThatOutgrowsTheExtensionFailsBeforeTheExit) {
    // Sized with 100 descriptors (room for 4 beyond 128), the final map has 140: the check is
    // made while boot services still run, nothing is left behind, and the page (a loader's, on the
    // handover path) is left as it was: no "EL64" pointing at a freed map.
    script();
    map.descriptors = unmergeable(100);
    map.before_read = [](ScriptedMap &s) {
        if (s.reads == 2)
            s.descriptors = unmergeable(140);
    };
    memset(&page, 0x5c, sizeof page);
    page.header.extra_data = 0;
    const boot_param_page before = page;
    EXPECT_EQ(exit_boot(fw.image, &page), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(map.exit_keys.empty()) << "ExitBootServices must not be called";
    EXPECT_EQ(fw.config_table(boot_memmap_table_guid), nullptr);
    EXPECT_EQ(memcmp(&page, &before, sizeof page), 0);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(MemoryMapTest, ExtensionNeedsAListThatEnds) {
    // More than 128 descriptors and a loader's extra-data list that loops: the extension could not
    // be linked after the exit, so the exit is not made.
    script();
    map.descriptors = unmergeable(130);
    alignas(8) extra_data_node loop[2] = {};
    loop[0].next = (uint64_t)(uintptr_t)&loop[1];
    loop[1].next = (uint64_t)(uintptr_t)&loop[0];
    page.header.extra_data = (uint64_t)(uintptr_t)&loop[0];
    EXPECT_EQ(exit_boot(fw.image, &page), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(map.exit_keys.empty());
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Extra-data list too long: no place for the e820 extension\r\n");
    EXPECT_EQ(memcmp(page.firmware.signature, "\0\0\0\0", 4), 0);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// On 32-bit firmware the stub runs under the mixed-mode map of the first 4 GiB. A handover page
// whose list reaches a node at or above 4 GiB (or one whose header runs past it) is never read
// there: the list is cut, it takes no node and stays as the loader left it.
TEST_F(MemoryMapTest, MixedModeListCutAtANodeBeyondFourGiB) {
    void *low_block = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low_block, MAP_FAILED);
    extra_data_node *low = (extra_data_node *)low_block;   // a loader's node below 4 GiB
    const uint64_t low_address = (uint64_t)(uintptr_t)low;
    struct Case {
        const char *what;
        uint64_t first, low_next;
        extra_data_link result;
    } cases[] = {
        {"the first node at 4 GiB", 0x100000000, 0, extra_data_link::NODE_UNREACHABLE},
        {"the second node at 4 GiB", low_address, 0x100000000, extra_data_link::NODE_UNREACHABLE},
        {"a node whose header crosses 4 GiB", low_address, 0xfffffff8, extra_data_link::NODE_UNREACHABLE},
        {"a node far above", low_address, 0xffffffff00000000, extra_data_link::NODE_UNREACHABLE},
        {"a list below 4 GiB", low_address, 0, extra_data_link::LINKED},
    };
    firmware_is_64bit = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        page.header.extra_data = c.first;
        low->next = c.low_next;
        extra_data_node node{};
        node.next = 0x5a5a;
        const extra_data_link result = extra_data_append(&page, &node);
        EXPECT_EQ(result, c.result);
        if (result == extra_data_link::LINKED) {
            EXPECT_EQ(low->next, (uint64_t)(uintptr_t)&node);
            EXPECT_EQ(node.next, 0u);
            continue;
        }
        EXPECT_EQ(page.header.extra_data, c.first);
        EXPECT_EQ(low->next, c.low_next);
        EXPECT_EQ(node.next, 0x5a5au);
        EXPECT_STREQ(extra_data_refusal(result), "cut at a node outside mapped memory");
    }
    firmware_is_64bit = 1;
    // On 64-bit firmware a node past the lower canonical half is not followed either (#GP).
    low->next = 0xdeadbeefdeadbeef;
    page.header.extra_data = low_address;
    extra_data_node node{};
    EXPECT_EQ(extra_data_append(&page, &node), extra_data_link::NODE_UNREACHABLE);
    low->next = 0;
    EXPECT_EQ(extra_data_append(&page, &node), extra_data_link::LINKED);
    page.header.extra_data = 0;
    munmap(low_block, 4096);
    EXPECT_STREQ(extra_data_refusal(extra_data_link::LIST_TOO_LONG), "too long");
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(MemoryMapTest, RetriedMapWithABadDescriptorSize) {
    // The map re-read after a refused first exit names a descriptor size the walks cannot use
    // (0 would be a divisor): the second exit is not made and nothing reads the map.
    for (uint32_t bad : {0u, 0x20u, 0x27u}) {
        SCOPED_TRACE(bad);
        script();
        page = {};
        map = {};
        exit_boot_services_called = boot_services_exited = false;
        map.descriptors = unmergeable(10);
        map.exit_results = {EFI_INVALID_PARAMETER};
        map.before_read = [bad](ScriptedMap &s) {
            if (s.reads == 4)
                s.descriptor_size = bad;
        };
        EXPECT_EQ(exit_boot(fw.image, &page), EFI_LOAD_ERROR);
        EXPECT_EQ(map.exit_keys.size(), 1u);
        EXPECT_EQ(uint64_t(page.e820_count), 0u);
    }
}

TEST_F(MemoryMapTest, ReadFailuresLeaveNothing) {
    // A probe not answered with EFI_BUFFER_TOO_SMALL.
    fw.fail(fake::Call::GetMemoryMap, EFI_DEVICE_ERROR);
    boot_memory_map *m = nullptr;
    EXPECT_EQ(read_memory_map(&m, false), EFI_LOAD_ERROR);
    fw.clear_failures();
    // The installation or the read itself fails.
    fw.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(read_memory_map(&m, true), EFI_OUT_OF_RESOURCES);
    fw.clear_failures();
    fw.fail(fake::Call::GetMemoryMap, EFI_DEVICE_ERROR, /*after*/ 1);
    EXPECT_EQ(read_memory_map(&m, true), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.config_table(boot_memmap_table_guid), nullptr);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    // An extension allocation failure in exit_boot frees the sizing map.
    fw.clear_failures();
    script();
    map.descriptors = unmergeable(120);
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES, /*after*/ 1);
    EXPECT_EQ(exit_boot(fw.image, &page), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// ---------------------------------------------------------------- pages below a limit
TEST_F(MemoryMapTest, PagesBelowALimit) {
    uint64_t a = 0;
    const uint64_t limit = 0x10000000 + 64 * MiB + 123;   // inside the fake's arena, not page-aligned
    ASSERT_EQ(alloc_pages_below(3 * 4096 + 1, &a, limit), EFI_SUCCESS);
    EXPECT_LE(a + 4 * 4096 - 1, limit);
    EXPECT_TRUE(fw.is_page_range(a, 4));
    free_pages_range(3 * 4096 + 1, a);
    free_pages_range(0, 0);   // nothing
    // Sizes that cannot lie below the limit are refused without a firmware call.
    // A size near 2^64 is asked for as its true page count (no wrap to a few pages).
    EXPECT_NE(alloc_pages_below(UINT64_MAX - 100, &a, UINT64_MAX), EFI_SUCCESS);
    const uint64_t calls = fw.calls(fake::Call::AllocatePages);
    EXPECT_EQ(alloc_pages_below(8192, &a, 4095), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_pages_below(4096, &a, 100), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages), calls);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();

    void *block = nullptr;
    pool_free_cleanup(&block);   // null: nothing
    fw.bs->AllocatePool(EfiLoaderData, 10, &block);
    pool_free_cleanup(&block);
    EXPECT_TRUE(fw.leak_free());
}

}  // namespace
