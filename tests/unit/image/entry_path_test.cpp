// The boot-protocol path's page sanitiser (both copies of the preserve table) and the paging-mode
// decisions: where the trampoline goes in low memory, and when no switch is needed.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include <sys/mman.h>

#include "acpi.h"
#include "boot-main.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cpu-features.h"
#include "ident-map.h"
#include "paging-mode.h"
#include "phys-memory-sim.h"

namespace {

boot_param_page filled_page() {
    boot_param_page p;
    memset(&p, 0xa5, sizeof p);
    p.header.command_line_address = 0x5a5a5a00;  // kept (a processor without 5-level paging never
    return p;                                     // reads it)
}

template <typename T> T at(const boot_param_page &p, uint32_t off) {
    T v;
    memcpy(&v, (const uint8_t *)&p + off, sizeof v);
    return v;
}

// The sanitiser through both of its callers' tables: the driver's and the paging-mode code's
// (paging_mode_configure sanitises first; on the host it then finds no 5-level paging wanted).
void sanitise_both(boot_param_page *a, boot_param_page *b) {
    static uint8_t scratch[4096];
    boot_param_sanitise(a, boot_param_preserve_table, scratch);
    paging_host_cr4 = 0;
    ident_host.cr3 = 0x1000;
    ident_host.cr3_writes = 0;
    paging_mode_configure(b, 0);
    EXPECT_EQ(ident_host.cr3_writes, 0u);  // nothing to switch
    recorded_boot_page = nullptr;
}

TEST(Sanitise, KeepsTheListedRangesAndClearsTheRest) {
    boot_param_page a = filled_page(), b = filled_page();
    sanitise_both(&a, &b);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "the two preserve tables differ";
    struct {
        uint32_t offset;
        bool kept;
    } cases[] = {
        { 0x0c8, false },  // command line address, high half
        { 0x0c0, false },  // initrd address, high half
        { 0x0c4, false },  // initrd size, high half
        { 0x070, false },  // rsdp_address
        { 0x1ec, true },   // secure_boot_byte
        { 0x054, false },  // between two kept ranges
        { 0x218, true },   // initrd address (boot_header)
        { 0x250, true },   // extra_data (boot_header)
        { 0x13c, true },   // cc_blob_location
        { 0x2d0, true },   // e820 records
        { 0xeec - 4, true },  // the end of the EDD records
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(at<uint8_t>(a, c.offset), c.kept ? 0xa5 : 0);
    }
    EXPECT_EQ(at<uint8_t>(a, 0xeec), 0);
    EXPECT_EQ(a.clear_sentinel, 0);
    EXPECT_EQ(a.keyboard_status_byte, 0);
    EXPECT_EQ(a.header.command_line_address, 0x5a5a5a00u);
    // A second call finds the sentinel clear and changes nothing.
    boot_param_page again = a;
    sanitise_both(&again, &again);
    EXPECT_EQ(memcmp(&again, &a, sizeof a), 0);
}

TEST(Sanitise, NothingHappensWithoutTheSentinel) {
    boot_param_page a = filled_page();
    a.clear_sentinel = 0;
    boot_param_page before = a, b = a;
    sanitise_both(&a, &b);
    EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    EXPECT_EQ(memcmp(&b, &before, sizeof b), 0);
}

TEST(PagingMode, AlreadyAtTheWantedDepthKeepsTheTablesButSetsTheGlobals) {
    cpu_host_hooks.cpuid = [](uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
        *a = leaf == 0 ? 7 : 0;
        *b = *d = 0;
        *c = leaf == 7 ? 1u << 16 : 0;
    };
    boot_param_page p;
    memset(&p, 0, sizeof p);
    static const char cmdline[] = "console=ttyS0";
    p.header.command_line_address = (uint32_t)(uintptr_t)cmdline;
    p.command_line_address_high = (uint32_t)((uint64_t)(uintptr_t)cmdline >> 32);
    paging_5level = 0;
    paging_host_cr4 = 1u << 12;
    ident_host.cr3 = 0x1000;
    ident_host.cr3_writes = 0;
    paging_mode_configure(&p, 0x5000);
    EXPECT_EQ(ident_host.cr3_writes, 0u);
    EXPECT_EQ(paging_5level, 1u);
    EXPECT_EQ(paging_top_shift, 48u);
    EXPECT_EQ(paging_p4d_entries, 512u);
    cpu_host_hooks.cpuid = nullptr;
    paging_5level = 0;
    paging_top_shift = 39;
    paging_p4d_entries = 1;
    paging_host_cr4 = 0;
    recorded_boot_page = nullptr;
}

TEST(PagingMode, PhysicalAddressWidthIsReadBeforeTheCopy) {
    struct Case {
        uint32_t max_extended, eax;
        uint32_t bits;
    } cases[] = {{0x80000008, 0x3028, 40}, {0x80000008, 0x3034, 52}, {0x80000007, 0x3028, 36},
                 {0x80000008, 0x3010, 52}, {0x80000008, 0x30ff, 52}};
    static const Case *now;
    cpu_host_hooks.cpuid = [](uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
        *a = leaf == 0x80000000 ? now->max_extended : leaf == 0x80000008 ? now->eax : 0;
        *b = *c = *d = 0;
    };
    for (const Case &c : cases) {
        now = &c;
        boot_param_page p;
        memset(&p, 0, sizeof p);
        phys_address_bits = 0;
        paging_host_cr4 = 0;
        paging_mode_configure(&p, 0);
        EXPECT_EQ(phys_address_bits, c.bits) << std::hex << c.max_extended << " " << c.eax;
    }
    cpu_host_hooks.cpuid = nullptr;
    phys_address_bits = 0;
    recorded_boot_page = nullptr;
}

TEST(PagingMode, TrampolinePlacementInLowMemory) {
    struct Entry {
        uint64_t address, size;
        uint32_t type;
    };
    struct Case {
        const char *what;
        bool efi;
        uint16_t low_kib, ebda_segment;
        std::vector<Entry> e820;
        uint64_t place;
    } cases[] = {
        { "EFI boot, no e820", true, 0, 0, {}, 0x9d000 },
        { "640 KiB counts as 0x9f000", false, 640, 0, {}, 0x9d000 },
        { "low memory below the minimum", false, 64, 0, {}, 0x9d000 },
        { "EBDA below the low-memory size", false, 639, 0x9000, {}, 0x8e000 },
        { "EBDA above it", false, 600, 0x9fc0, {}, 0x94000 },
        { "last usable entry ends below the limit", true, 0, 0, { { 0x1000, 0x7f000, 1 }, { 0xf0000, 0x10000, 2 } }, 0x7e000 },
        { "usable entry past the limit is cut", true, 0, 0, { { 0, 0x9fc00, 1 } }, 0x9d000 },
        { "an entry smaller than 8 KiB is skipped", true, 0, 0, { { 0x1000, 0x6f000, 1 }, { 0x90000, 0x1000, 1 } }, 0x6e000 },
        { "reserved entries are skipped", true, 0, 0, { { 0x1000, 0x3f000, 1 }, { 0x50000, 0x20000, 2 } }, 0x3e000 },
        { "an entry whose place wraps ends the walk", true, 0, 0, { { 0x8000, 0x90000, 1 }, { 0, 0x1000, 1 } }, 0x9d000 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        boot_param_page p;
        memset(&p, 0, sizeof p);
        if (c.efi)
            memcpy(p.firmware.signature, FIRMWARE_SIGNATURE_64, 4);
        for (size_t i = 0; i < c.e820.size(); i++)
            p.e820_records[i] = { c.e820[i].address, c.e820[i].size, c.e820[i].type };
        p.e820_count = (uint8_t)c.e820.size();
        paging_host_bda = { c.low_kib, c.ebda_segment, 0 };
        EXPECT_EQ(paging_trampoline_place(&p), c.place);
        // UEFI firmware need not map page 0: the BIOS data area is read only without it.
        EXPECT_EQ(paging_host_bda.reads, c.efi ? 0u : 2u);
    }
    boot_param_page p;
    memset(&p, 0, sizeof p);
    paging_host_bda = { 640, 0, 0 };
    memcpy(p.firmware.signature, FIRMWARE_SIGNATURE_32, 4);
    EXPECT_EQ(paging_trampoline_place(&p), 0x9d000u);
    EXPECT_EQ(paging_host_bda.reads, 0u);
    paging_host_bda = {};
}

}  // namespace

namespace {

// Where the copy goes, decided before anything is copied. An image of the real layout: extent
// 0x1181000 (page tables from 0x1160000), boot_memory_size 0x44fd000, the copied extent 0x1116000.
constexpr uint64_t MiB = 0x100000;
constexpr uint64_t EXTENT = 0x1181000;
constexpr uint64_t COPIED = 0x1116000;
constexpr uint64_t MEMORY_SIZE = 0x44fd000;
constexpr uint64_t DEFAULT_END = 16 * MiB + MEMORY_SIZE;  // the region's end for an image below 16 MiB

boot_image_bounds image_at(uint64_t head) { return { head, head + EXTENT, head + 0x1160000, MEMORY_SIZE }; }

struct CopyTargetTest : testing::Test {
    void SetUp() override {
        memset(&page, 0, sizeof page);
        used = &page;
        e820({ { 0, 0x9f000, E820_USABLE }, { MiB, 2048 * MiB - MiB, E820_USABLE } });
    }
    void e820(std::initializer_list<e820_entry> records) {
        uint8_t n = 0;
        for (const e820_entry &e : records)
            page.e820_records[n++] = e;
        page.e820_count = n;
    }
    void initrd(uint64_t address, uint32_t size) {
        page.header.initrd_address = (uint32_t)address;
        page.initrd_address_high = (uint32_t)(address >> 32);
        page.header.initrd_size = size;
    }
    // A node with `len` bytes of data at `address` after the page's last.
    // A fresh page and memory with an initrd and a node where asked for (0: none).
    void fresh(uint64_t initrd_at, uint64_t node_at) {
        SetUp();
        sim.regions.clear();
        if (initrd_at)
            initrd(initrd_at, 0x18003);
        if (node_at)
            node(node_at, 0x20);
    }
    void node(uint64_t address, uint32_t len) {
        sim.add(address, 16 + len);
        sim.put_value<uint32_t>(address + 12, len);
        uint64_t *link = &page.header.extra_data;
        while (*link)
            link = (uint64_t *)sim.at(*link);
        *link = address;
    }
    // An indirect node (at 512 KiB, outside every region) naming `len` bytes at `address`.
    void indirect(uint64_t address, uint64_t len) {
        node(0x80000, sizeof(extra_data_indirect));
        sim.put_value<uint32_t>(0x80000 + 8, EXTRA_DATA_INDIRECT);
        const extra_data_indirect record = { EXTRA_DATA_E820_EXTENSION, 0, len, address };
        sim.put(0x80000 + 16, &record, sizeof record);
    }
    // The page itself at `address` of the host's memory (the check takes its address as physical).
    void page_moved_to(uint64_t address) {
        void *area = mmap((void *)address, 4096, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (area != (void *)address)
            GTEST_SKIP() << "no host memory at " << std::hex << address;
        memcpy(area, &page, sizeof page);
        used = (boot_param_page *)area;
    }
    void TearDown() override {
        if (used != &page)
            munmap(used, 4096);
        used = &page;
    }
    boot_param_page page;
    boot_param_page *used = &page;  // what the check is given
    SimPhys sim;
};

// A loader may copy less of the header (none of it, or up to load_alignment), or a page may hold
// anything there: the image's own alignment and boot memory size decide. The region starts at the
// load address rounded up to 2 MiB, at least 16 MiB.
TEST_F(CopyTargetTest, TheImageValuesDecideWhateverThePageHolds) {
    const struct {
        uint32_t alignment, memory_size;
    } pages[] = { { 0, 0 }, { 3, 0x1000 }, { 0x1000, 0xffffffff }, { 0x200000, (uint32_t)MEMORY_SIZE } };
    const struct {
        uint64_t head, aligned;
    } loads[] = { { MiB, 16 * MiB }, { 0x1100000, 0x1200000 }, { 0x3000000, 0x3000000 } };
    for (const auto &p : pages)
        for (const auto &l : loads) {
            SCOPED_TRACE(testing::Message() << std::hex << p.alignment << " " << p.memory_size << " " << l.head);
            page.header.load_alignment = p.alignment;
            page.header.boot_memory_size = p.memory_size;
            const copy_target_choice c = copy_target_choose(&page, image_at(l.head), false);
            EXPECT_EQ(c.fault, nullptr);
            EXPECT_EQ(c.aligned, l.aligned);
            EXPECT_EQ(c.target, l.aligned + MEMORY_SIZE - EXTENT);
        }
    // The entry's call: the same choice, in the two registers it keeps.
    boot_image_bounds_host = image_at(MiB);
    ident_host.cr3 = 0x5000;  // a loader's tables
    const boot_copy_target t = boot_copy_target_check(&page);
    EXPECT_EQ(t.aligned, 16 * MiB);
    EXPECT_EQ(t.target, DEFAULT_END - EXTENT);
    boot_image_bounds_host = {};
    recorded_boot_page = nullptr;
}

// Loader data inside the region moves it to the lowest 2 MiB boundary above, in usable memory: the
// loader of the image at 1 MiB keeps the initrd outside [1 MiB, 1 MiB + boot_memory_size), and the
// raise to 16 MiB meets it.
TEST_F(CopyTargetTest, LoaderDataInTheRegionMovesItClear) {
    const uint64_t initrd_at = DEFAULT_END - 256 * 1024;
    const uint64_t past_initrd = (initrd_at + 0x18003 + 2 * MiB - 1) & ~(2 * MiB - 1);
    struct Case {
        const char *what;
        uint64_t initrd;       // 0: none
        uint64_t node;         // 0: none
        uint64_t hole;         // 0: none; else reserved from here to 0x8000000
        uint64_t aligned;
        void (*more)(CopyTargetTest &) = nullptr;  // other loader data
    } cases[] = {
        { "an initrd at the region's top", initrd_at, 0, 0, past_initrd },
        { "a node inside it", 0, 20 * MiB + 0x1000, 0, 22 * MiB },
        { "both: the first move meets the node", initrd_at, past_initrd + 0x40, 0, past_initrd + 2 * MiB },
        { "reserved memory before the region's new end", initrd_at, 0, 0x7000000, 0x8000000 },
        { "a command line inside it", 0, 0, 0, 22 * MiB,
          [](CopyTargetTest &t) {
              static const char text[] = "console=ttyS0,115200 root=/dev/vda";
              t.sim.add(20 * MiB, 4096);
              t.sim.put(20 * MiB, text, sizeof text);
              t.page.header.command_line_address = 20 * MiB;
          } },
        { "the data of an indirect node inside it", 0, 0, 0, 32 * MiB,
          [](CopyTargetTest &t) { t.indirect(30 * MiB, 0x1000); } },
        { "the EFI memory map inside it", 0, 0, 0, 42 * MiB,
          [](CopyTargetTest &t) {
              memcpy(t.page.firmware.signature, FIRMWARE_SIGNATURE_64, 4);
              t.page.firmware.memory_map_low = 40 * MiB;
              t.page.firmware.memory_map_size = 0x3000;
          } },
        { "the page inside it", 0, 0, 0, 50 * MiB, [](CopyTargetTest &t) { t.page_moved_to(48 * MiB); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.initrd, c.node);
        if (c.hole)
            e820({ { MiB, c.hole - MiB, E820_USABLE },
                   { c.hole, 0x8000000 - c.hole, E820_RESERVED },
                   { 0x8000000, 2048 * MiB - 0x8000000, E820_USABLE } });
        if (c.more)
            c.more(*this);
        if (IsSkipped())
            return;
        for (bool entry32 : { false, true }) {
            const copy_target_choice choice = copy_target_choose(used, image_at(MiB), entry32);
            EXPECT_EQ(choice.fault, nullptr);
            EXPECT_EQ(choice.aligned, c.aligned);
            EXPECT_EQ(choice.target, c.aligned + MEMORY_SIZE - EXTENT);
        }
        TearDown();
    }
}

// On the 64-bit entry the loader maps what it likes beyond the image, the page and the region:
// before the copy the list is followed wherever the loader's tables (read from CR3, four or five
// levels) map a node, above 4 GiB too, and a node they do not map cuts it there. Simulated
// tables: 1 GiB leaves for the first 4 GiB, 2 MiB leaves in the sixth GiB (the first one absent
// when `hole`), optionally with an encryption bit the processor reports.
struct LoaderTables {
    static constexpr uint64_t AT = 0x7000000, ENC = UINT64_C(1) << 47;
    LoaderTables(SimPhys &sim, bool five_level, bool hole, bool encrypted) {
        const uint64_t c = encrypted ? ENC : 0;
        sim.add(AT, 4 * 4096);
        const uint64_t pml4 = AT, pdpt = AT + 0x1000, pd = AT + 0x2000, pml5 = AT + 0x3000;
        sim.put_value<uint64_t>(pml4, pdpt | c | 0x63);
        for (uint64_t g = 0; g < 4; g++)
            sim.put_value<uint64_t>(pdpt + g * 8, (g << 30) | c | 0xe3);
        sim.put_value<uint64_t>(pdpt + 5 * 8, pd | c | 0x63);
        for (uint64_t i = hole ? 1 : 0; i < 512; i++)
            sim.put_value<uint64_t>(pd + i * 8, (5 * PAGE_1G + i * PAGE_2M) | c | 0xe3);
        sim.put_value<uint64_t>(pml5, pml4 | c | 0x63);
        ident_host.cr3 = (five_level ? pml5 : pml4) | c;
        paging_host_cr4 = five_level ? 1u << 12 : 0;
        if (encrypted)
            cpu_host_hooks.cpuid = [](uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *cx, uint32_t *d) {
                *a = leaf == 0x80000000 ? 0x8000001f : leaf == 0x8000001f ? 2 : 0;
                *b = leaf == 0x8000001f ? 47 : 0;
                *cx = *d = 0;
            };
    }
    ~LoaderTables() {
        cpu_host_hooks.cpuid = nullptr;
        paging_host_cr4 = 0;
        extra_data_walk_limit = EXTRA_DATA_NODES_MAX;
        boot_image_bounds_host = {};
        recorded_boot_page = nullptr;
    }
};

TEST_F(CopyTargetTest, TheSixtyFourBitEntryFollowsWhatTheLoaderMaps) {
    constexpr uint64_t HIGH = 5 * 0x40000000ull + 0x1000;
    struct Case {
        const char *what;
        bool hole, encrypted;
        uint64_t aligned;
        bool cut;
    } cases[] = {
        { "a node at 5 GiB leads to one inside the region", false, false, 22 * MiB, false },
        { "the loader's entries carry the encryption bit", false, true, 22 * MiB, false },
        { "the loader does not map the node at 5 GiB", true, false, 16 * MiB, true },
    };
    for (const Case &c : cases)
        for (bool five_level : { false, true }) {
            SCOPED_TRACE(testing::Message() << c.what << (five_level ? ", 5-level" : ", 4-level"));
            SetUp();
            sim.regions.clear();
            node(HIGH, 0x20);
            node(20 * MiB + 0x1000, 0x20);
            LoaderTables tables(sim, five_level, c.hole, c.encrypted);
            boot_image_bounds_host = image_at(MiB);
            const boot_copy_target t = boot_copy_target_check(&page);
            EXPECT_EQ(t.aligned, c.aligned);
            EXPECT_EQ(extra_data_loader_mapped, nullptr);
            // After the copy (the boot map maps every node) the list is cut where it was here.
            extra_data_high_nodes = true;
            EXPECT_EQ(extra_data_list_cut(&page), c.cut);
            extra_data_high_nodes = false;
        }
    // A region moved above 4 GiB meets a node there and moves on.
    SetUp();
    sim.regions.clear();
    initrd(DEFAULT_END - 256 * 1024, 0x18003);
    e820({ { MiB, DEFAULT_END + 2 * MiB - MiB, E820_USABLE }, { 5 * 0x40000000ull, 512 * MiB, E820_USABLE } });
    node(HIGH, 0x20);
    LoaderTables tables(sim, false, false, false);
    boot_image_bounds_host = image_at(MiB);
    EXPECT_EQ(boot_copy_target_check(&page).aligned, 5 * 0x40000000ull + 2 * MiB);
    // A command line the loader does not map is not read: it counts as the longest line, which
    // reaches into a region that its short text would leave alone.
    for (bool hole : { false, true }) {
        SCOPED_TRACE(hole ? "the command line is not mapped" : "the command line is mapped");
        SetUp();
        sim.regions.clear();
        initrd(DEFAULT_END - 256 * 1024, 0x18003);
        const uint64_t region = 5 * 0x40000000ull + 2 * MiB, text = region - 0x100;
        e820({ { MiB, DEFAULT_END + 2 * MiB - MiB, E820_USABLE }, { region, 512 * MiB, E820_USABLE } });
        sim.add(text, 0x1000);
        sim.put_value<uint16_t>(text, 'x');
        page.header.command_line_address = (uint32_t)text;
        page.command_line_address_high = (uint32_t)(text >> 32);
        LoaderTables tables(sim, false, hole, false);
        boot_image_bounds_host = image_at(MiB);
        EXPECT_EQ(boot_copy_target_check(&page).aligned, hole ? region + 2 * MiB : region);
    }
}

// Entered through the 32-bit entry, whose 4 GiB map lies in the running image's page-table area:
// the six tables move into the copy's, their links follow (the encryption bit kept) and CR3 names
// the moved top level. A small image in host memory mapped below 4 GiB.
TEST_F(CopyTargetTest, TheThirtyTwoBitEntrysTablesMoveIntoTheCopy) {
    constexpr uint64_t BASE = 0x40000000, SPAN = 4 * MiB, ENC = UINT64_C(1) << 47;
    void *area = mmap((void *)BASE, SPAN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                      -1, 0);
    if (area != (void *)BASE)
        GTEST_SKIP() << "no host memory at 1 GiB";
    boot_image_bounds_host = { BASE, BASE + 0x30000, BASE + 0x10000, 0x100000 };
    const uint64_t from = BASE + 0x10000;
    uint64_t *old = (uint64_t *)from;
    old[0] = (from + 0x1000) | 7 | ENC;
    for (uint64_t i = 0; i < 4; i++)
        old[512 + i] = (from + 0x2000 + i * 0x1000) | 7 | ENC;
    for (uint64_t i = 0; i < 2048; i++)
        old[1024 + i] = (i << 21) | 0x183 | ENC;
    ident_host.cr3 = from;
    const boot_copy_target t = boot_copy_target_check(&page);
    EXPECT_EQ(t.aligned, BASE);
    EXPECT_EQ(t.target, BASE + 0x100000 - 0x30000);
    const uint64_t to = t.target + 0x10000;
    const uint64_t *moved = (const uint64_t *)to;
    EXPECT_EQ(ident_host.cr3, to);
    EXPECT_EQ(moved[0], (to + 0x1000) | 7 | ENC);
    for (uint64_t i = 0; i < 4; i++)
        EXPECT_EQ(moved[512 + i], (to + 0x2000 + i * 0x1000) | 7 | ENC);
    EXPECT_EQ(memcmp(moved + 1024, old + 1024, 4 * 4096), 0);
    munmap(area, SPAN);
    boot_image_bounds_host = {};
    recorded_boot_page = nullptr;
}

// Where no place fits, or the running image itself holds loader data, the boot stops with a
// message naming what is in the way; on the 32-bit entry's map the region must end below 4 GiB.
TEST_F(CopyTargetTest, WhereNoPlaceFitsTheMessageNamesTheOverlap) {
    struct Case {
        const char *message;
        uint64_t head;
        bool entry32;
        uint64_t initrd, node, usable_end;  // 0: none / the fixture's 2 GiB
        bool usable_at_4g;                  // with usable_end: 256 MiB more at 4 GiB
    } cases[] = {
        // The initrd right after the protected-mode part: in the zero-initialised data.
        { "The initrd lies in the running image's memory", 0x3000000, false, 0x3000000 + COPIED, 0, 0, false },
        { "An extra-data node lies in the running image's memory", 0x3000000, true, 0, 0x3000000 + EXTENT - 0x10, 0,
          false },
        { "The initrd overlaps the boot memory region, and no usable memory above it has room for the region", MiB,
          false, DEFAULT_END - 256 * 1024, 0, DEFAULT_END + 2 * MiB, false },
        // Above 4 GiB there is room, but not in the 32-bit entry's map.
        { "The initrd overlaps the boot memory region, and no usable memory above it has room for the region", MiB,
          true, DEFAULT_END - 256 * 1024, 0, DEFAULT_END + 2 * MiB, true },
        // The 32-bit arithmetic would round 0xffe01000 up to 0: the region starts at 4 GiB.
        { "The boot memory region does not fit below 4 GiB, the end of the 32-bit entry's map", 0xffe01000, true, 0,
          0, 0, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        fresh(c.initrd, c.node);
        if (c.usable_end)
            e820({ { MiB, c.usable_end - MiB, E820_USABLE },
                   { 0x100000000, c.usable_at_4g ? 256 * MiB : 0, E820_USABLE } });
        const copy_target_choice choice = copy_target_choose(&page, image_at(c.head), c.entry32);
        if (c.usable_at_4g) {  // the 64-bit entry goes there
            const copy_target_choice high = copy_target_choose(&page, image_at(c.head), false);
            EXPECT_EQ(high.fault, nullptr);
            EXPECT_EQ(high.aligned, 0x100000000u);
        }
        ASSERT_NE(choice.fault, nullptr);
        EXPECT_STREQ(choice.fault, c.message);
    }
    // The 64-bit entry reaches above 4 GiB: the same load address gives a region there.
    SetUp();
    const copy_target_choice high = copy_target_choose(&page, image_at(0xffe01000), false);
    EXPECT_EQ(high.fault, nullptr);
    EXPECT_EQ(high.aligned, 0x100000000u);
    // The entry halts on the fault: entered through the 32-bit entry, whose tables CR3 names.
    boot_image_bounds_host = image_at(0xffe01000);
    ident_host.cr3 = boot_image_bounds_host.pgtable;
    EXPECT_DEATH(boot_copy_target_check(&page), "");
    boot_image_bounds_host = {};
    recorded_boot_page = nullptr;
}

}  // namespace
