// The boot-protocol path's identity map: the builder over a page pool (tables are host memory, so
// a table's "physical" address is its host address; mapped ranges are plain numbers), the set-up
// with reuse of the 32-bit entry's tables, the 2 MiB split of the page-attribute code and the
// exception tables.
#include <gtest/gtest.h>

#include <csignal>

#include <cstring>
#include <vector>

#include "cc-guest.h"
#include "cpu-features.h"
#include "guarded-text.h"
#include "boot-main.h"
#include "ident-map.h"
#include "paging-mode.h"
#include "placement-fixture.h"
#include "placement.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t ADDR_MASK = 0x000ffffffffff000ull;

struct alignas(4096) PageArea {
    uint8_t bytes[33 * 4096];
};

uint64_t *table_of(uint64_t entry) { return (uint64_t *)(uintptr_t)(entry & ADDR_MASK); }

class IdentMapTest : public BootPageTest {
protected:
    void SetUp() override {
        BootPageTest::SetUp();
        area = std::make_unique<PageArea>();
        memset(area.get(), 0, sizeof *area);
        paging_5level = 0;
        paging_top_shift = 39;
        paging_p4d_entries = 1;
        paging_phys_mask = (1ull << 52) - 1;
        ident_host = {};
        use_pool(0, 32);
        boot_mapping = {};
        boot_mapping.alloc_page = pgtable_page_take;
        boot_mapping.context = &boot_pgtable_pool;
        boot_mapping.leaf_flags = IDENT_LEAF_FLAGS;
        top = (uint64_t *)pgtable_page_take(&boot_pgtable_pool);
        boot_top_table = (uint64_t)(uintptr_t)top;
        ident_host.cr3 = boot_top_table;  // the boot map is live
    }
    void TearDown() override {
        paging_5level = 0;
        boot_top_table = 0;
        BootPageTest::TearDown();
    }
    void use_pool(uint32_t first_page, uint32_t pages) {
        boot_pgtable_pool = { (uint64_t)(uintptr_t)area->bytes + first_page * 4096ull, pages * 4096ull, 0 };
    }
    uint64_t pages_used() const { return boot_pgtable_pool.used / 4096; }
    // The directory entry that maps `address` (4-level), or 0 when a level is missing.
    uint64_t pmd_entry(uint64_t address) const {
        uint64_t e = top[(address >> 39) & 511];
        if (!(e & 1))
            return 0;
        e = table_of(e)[(address >> 30) & 511];
        if (!(e & 1))
            return 0;
        return table_of(e)[(address >> 21) & 511];
    }

    std::unique_ptr<PageArea> area;
    uint64_t *top = nullptr;
};

TEST_F(IdentMapTest, MapsTwoMegabyteLeavesAndReusesWhatExists) {
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, 16 * MiB + 0x1000, 20 * MiB), 0);
    EXPECT_EQ(pages_used(), 3u);  // top, third level, directory
    EXPECT_EQ(pmd_entry(16 * MiB), 16 * MiB | IDENT_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(18 * MiB), 18 * MiB | IDENT_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(20 * MiB), 0u);
    // Top-level entries carry bit 58 and the default table flags; third-level ones do not.
    EXPECT_EQ(top[0] & ~ADDR_MASK, IDENT_TABLE_FLAGS | PTE_TOP_LEVEL_MARK);
    EXPECT_EQ(table_of(top[0])[0] & ~ADDR_MASK, IDENT_TABLE_FLAGS);

    // Inside the same gigabyte no table is added; an entry already there is left alone, also one
    // that is only marked global.
    uint64_t *pmd = table_of(table_of(top[0])[0]);
    pmd[12] = PTE_GLOBAL;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, 18 * MiB, 26 * MiB), 0);
    EXPECT_EQ(pages_used(), 3u);
    EXPECT_EQ(pmd[12], PTE_GLOBAL);
    EXPECT_EQ(pmd_entry(22 * MiB), 22 * MiB | IDENT_LEAF_FLAGS);

    // A range across a gigabyte boundary takes one directory more.
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, GiB - 2 * MiB, GiB + 2 * MiB), 0);
    EXPECT_EQ(pages_used(), 4u);
    EXPECT_EQ(pmd_entry(GiB), GiB | IDENT_LEAF_FLAGS);
}

TEST_F(IdentMapTest, FiveLevelTablesMarkTheUpperTwoLevels) {
    paging_5level = 1;
    paging_top_shift = 48;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, 4 * GiB, 4 * GiB + 2 * MiB), 0);
    EXPECT_EQ(pages_used(), 4u);  // top, fourth, third level, directory
    EXPECT_EQ(top[0] & ~ADDR_MASK, IDENT_TABLE_FLAGS | PTE_TOP_LEVEL_MARK);
    uint64_t *p4d = table_of(top[0]);
    EXPECT_EQ(p4d[0] & ~ADDR_MASK, IDENT_TABLE_FLAGS | PTE_TOP_LEVEL_MARK);
    uint64_t *pud = table_of(p4d[0]);
    EXPECT_EQ(pud[4] & ~ADDR_MASK, IDENT_TABLE_FLAGS);
    EXPECT_EQ(table_of(pud[4])[0], 4 * GiB | IDENT_LEAF_FLAGS);
}

TEST_F(IdentMapTest, PoolExhaustionFailsAndIsFatalThroughTheAddHelper) {
    use_pool(1, 2);  // room for a third level and one directory
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, 0, 2 * MiB), 0);
    EXPECT_EQ(kernel_ident_mapping_init(&boot_mapping, top, 3 * GiB, 3 * GiB + 2 * MiB), IDENT_ENOMEM);
    EXPECT_EQ(pmd_entry(0), 0 | IDENT_LEAF_FLAGS);  // what was mapped before stays
    ports.echo_serial = true;
    EXPECT_DEATH(ident_map_add(5 * GiB, 5 * GiB + 1), "Error: kernel_ident_mapping_init\\(\\) failed");
}

TEST_F(IdentMapTest, AttributeChangeSplitsALeafOnce) {
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, 32 * MiB, 34 * MiB), 0);
    boot_mapping.table_flags = IDENT_TABLE_FLAGS;
    const uint64_t used = pages_used();
    ASSERT_EQ(mapping_clear_present(32 * MiB + 5 * 4096), 0);
    EXPECT_EQ(pages_used(), used + 1);
    const uint64_t pmd = pmd_entry(32 * MiB);
    EXPECT_EQ(pmd & ~ADDR_MASK, IDENT_TABLE_FLAGS);
    uint64_t *pte = table_of(pmd);
    EXPECT_EQ(pte[4], (32 * MiB + 4 * 4096) | (IDENT_LEAF_FLAGS & ~PTE_LARGE));
    EXPECT_EQ(pte[5], (32 * MiB + 5 * 4096) | (IDENT_LEAF_FLAGS & ~PTE_LARGE & ~PTE_PRESENT));
    // A second page of the block finds the 4 KiB table.
    ASSERT_EQ(page_attr_set_clear(32 * MiB + 9 * 4096, 0, PTE_GLOBAL), 0);
    EXPECT_EQ(pages_used(), used + 1);
    EXPECT_EQ(pte[9], (32 * MiB + 9 * 4096) | (IDENT_LEAF_FLAGS & ~PTE_LARGE & ~PTE_GLOBAL));
    EXPECT_GE(ident_host.cr3_writes, 3u);
    // No page left for a split: -12, the leaf stays.
    use_pool(30, 0);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, 34 * MiB, 36 * MiB), 0);
    EXPECT_EQ(mapping_clear_present(34 * MiB), IDENT_ENOMEM);
    EXPECT_EQ(pmd_entry(34 * MiB), 34 * MiB | IDENT_LEAF_FLAGS);
}

class IdentSetupTest : public IdentMapTest {
protected:
    void SetUp() override {
        IdentMapTest::SetUp();
        image_base = 0x7000000;
        boot_image_bounds_host = { image_base, image_base + 0x8e000, (uint64_t)(uintptr_t)area->bytes };
    }
    uint64_t image_base = 0;
};

// Extra-data nodes at 0x300000 -> 0x600040 -> 5 GiB + 0x80 (the last); the walk of the list must
// not start before CR3 holds the boot map (a loader's map need not reach the nodes).
class ExtraDataSetupTest : public IdentSetupTest {
protected:
    void SetUp() override {
        IdentSetupTest::SetUp();
        sim.add(0x300000, 0x100);
        sim.put_value<uint64_t>(0x300000, 0x600040);
        sim.put_value<uint32_t>(0x300000 + 12, 8);
        sim.add(0x600000, 0x100);
        sim.put_value<uint64_t>(0x600040, 5 * GiB + 0x80);
        sim.put_value<uint32_t>(0x600040 + 12, 0x10);
        sim.add(5 * GiB, 0x100);
        page.header.extra_data = 0x300000;
        page.header.command_line_address = 0;  // address 0: the first 2 MiB are mapped
        phys_host_hooks.map = [](uint64_t address, uint64_t size) -> const void * {
            if (address >= 0x300000 && boot_top_table != (ident_host.cr3 & ~0xfffull))
                read_before_cr3() = true;
            return SimPhys::map(address, size);
        };
        read_before_cr3() = false;
    }
    static bool &read_before_cr3() {
        static bool b;
        return b;
    }
};

TEST_F(ExtraDataSetupTest, FreshTablesMapImagePageCommandLineAndExtraData) {
    // Entered under a loader's tables: a new top level from the first pool page. The 64-bit
    // entry's loader may put nodes above 4 GiB: they are read through the new tables.
    ident_host.cr3 = 0x5000;
    ident_maps_setup(&page);
    top = (uint64_t *)(uintptr_t)boot_top_table;
    EXPECT_EQ(boot_top_table, (uint64_t)(uintptr_t)area->bytes);
    EXPECT_EQ(ident_host.cr3, boot_top_table);
    EXPECT_FALSE(read_before_cr3());
    EXPECT_EQ(boot_pgtable_pool.size, 32 * 4096u);
    EXPECT_EQ(pmd_entry(0), 0 | IDENT_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(0x200000), 0x200000 | IDENT_LEAF_FLAGS);  // node 1
    EXPECT_EQ(pmd_entry(0x400000), 0u);
    EXPECT_EQ(pmd_entry(0x600000), 0x600000 | IDENT_LEAF_FLAGS);  // node 2
    EXPECT_EQ(pmd_entry(5 * GiB), 5 * GiB | IDENT_LEAF_FLAGS);      // node 3
    EXPECT_EQ(pmd_entry(image_base), image_base | IDENT_LEAF_FLAGS);
    const uint64_t p = (uint64_t)(uintptr_t)&page;
    EXPECT_NE(pmd_entry(p), 0u);
    EXPECT_TRUE(extra_data_high_nodes);
    EXPECT_FALSE(extra_data_list_cut(&page));
    EXPECT_EQ(phys_reach_end, uint64_t(1) << 47);  // width unknown: the canonical half
}

TEST_F(ExtraDataSetupTest, PhysicalReachIsTheWidthInsideTheCanonicalHalf) {
    struct Case {
        uint32_t bits, five_level;
        uint64_t end;
    } cases[] = {{40, 0, 1ull << 40}, {48, 0, 1ull << 47}, {52, 1, 1ull << 52}, {0, 1, 1ull << 52}};
    alignas(4096) static uint64_t loader_top[512];  // a loader's top level (5-level: read)
    for (const Case &c : cases) {
        ident_host.cr3 = (uint64_t)(uintptr_t)loader_top;
        phys_address_bits = c.bits;
        paging_5level = c.five_level;
        paging_top_shift = c.five_level ? 48 : 39;
        ident_maps_setup(&page);
        EXPECT_EQ(phys_reach_end, c.end) << c.bits << " " << c.five_level;
    }
    phys_address_bits = 0;
}

TEST_F(ExtraDataSetupTest, TablesOfTheThirtyTwoBitEntryAreKept) {
    // CR3 names the first page of the area: the 4 GiB map stays, the pool is the 26 pages after
    // the six tables. Its loader has nothing above 4 GiB: the list is cut there.
    ident_host.cr3 = (uint64_t)(uintptr_t)area->bytes | 0x18;
    top = (uint64_t *)(uintptr_t)area->bytes;
    ident_maps_setup(&page);
    EXPECT_EQ(boot_top_table, (uint64_t)(uintptr_t)area->bytes);
    EXPECT_EQ(boot_pgtable_pool.buffer, (uint64_t)(uintptr_t)area->bytes + 6 * 4096);
    EXPECT_EQ(boot_pgtable_pool.size, 26 * 4096u);
    EXPECT_FALSE(extra_data_high_nodes);
    EXPECT_TRUE(extra_data_list_cut(&page));
}

TEST_F(ExtraDataSetupTest, ALoopingListIsMappedOnceAndCut) {
    ident_host.cr3 = 0x5000;
    sim.put_value<uint64_t>(0x300000, 0x300000);  // points at itself
    ident_maps_setup(&page);
    top = (uint64_t *)(uintptr_t)boot_top_table;
    EXPECT_EQ(pmd_entry(0x200000), 0x200000 | IDENT_LEAF_FLAGS);
    EXPECT_TRUE(extra_data_list_cut(&page));
    EXPECT_EQ(console(), "");  // said once the console is there (boot_console_setup)
}

TEST_F(ExtraDataSetupTest, NodesThePoolCannotMapCutTheList) {
    // 28 nodes, one in each gigabyte from 5 GiB, on the 64-bit entry: each takes a directory page,
    // more than the pool holds besides the image's tables. The list counts as cut where a node no
    // longer fits: the nokaslr placement with one warning, and pages are left for later faults.
    ident_host.cr3 = 0x5000;
    constexpr uint32_t NODES = 28;
    for (uint32_t i = 0; i < NODES; i++) {
        const uint64_t at = (5 + i) * GiB + 0x40;
        sim.add(at, 0x20);
        sim.put_value<uint64_t>(at, i + 1 < NODES ? at + GiB : 0);
        sim.put_value<uint32_t>(at + 12, 8);
    }
    sim.put_value<uint64_t>(0x600040, 5 * GiB + 0x40);
    ident_maps_setup(&page);
    top = (uint64_t *)(uintptr_t)boot_top_table;
    EXPECT_TRUE(extra_data_list_cut(&page));
    EXPECT_GT(extra_data_walk_limit, 2u);
    EXPECT_LT(extra_data_walk_limit, 2 + NODES);
    EXPECT_LE(pages_used(), 32u - 4);
    // Every node the walk still gives is mapped; the first one past the cut is not.
    uint32_t walked = 0;
    extra_data_cursor cursor = extra_data_begin(&page);
    uint64_t at = 0;
    while (extra_data_step(&cursor, &at)) {
        EXPECT_EQ(pmd_entry(at), (at & ~(2 * MiB - 1)) | IDENT_LEAF_FLAGS) << std::hex << at;
        walked++;
    }
    EXPECT_EQ(walked, extra_data_walk_limit);
    EXPECT_EQ(pmd_entry((5 + walked - 2) * GiB), 0u);

    ports.log.clear();
    boot_console_setup(&page);
    set_cmdline("console=ttyS0");
    uint64_t output = 0x1000000, virt = 0x1000000;
    choose_load_addresses(0x1200000, 0, &output, 0x4400000, &virt);
    EXPECT_EQ(output, 0x1000000u);
    EXPECT_EQ(virt, 0x1000000u);
    EXPECT_EQ(page.header.boot_flags_byte & 2, 0);
    EXPECT_EQ(console(), warning(EXTRA_DATA_CUT_WARNING));
}

TEST_F(IdentMapTest, PageFaultsMapTwoMegabytesOrStop) {
    boot_exception_registers regs{};
    regs.rip = 0x1234;
    ident_host.cr2 = 40 * MiB + 0x123;
    boot_page_fault_handler(&regs, 0x2);  // not present, write
    EXPECT_EQ(pmd_entry(40 * MiB), 40 * MiB | IDENT_LEAF_FLAGS);
    boot_image_bounds_host = { 0x1000, 0x2000, 0 };
    ports.echo_serial = true;
    EXPECT_DEATH(boot_page_fault_handler(&regs, 0x3),
                 "Unexpected page-fault:\r\nError Code: 0000000000000003\r\nCR2: 0x0000000002800123\r\n"
                 "RIP relative to _head: 0x0000000000000234");
}

TEST_F(IdentMapTest, FaultsMappingCannotMendEndInTheReport) {
    // Each would fault again at once if the handler returned: it reports and halts instead.
    boot_exception_registers regs{};
    regs.rip = 0x1234;
    boot_image_bounds_host = { 0x1000, 0x2000, 0 };
    ports.echo_serial = true;
    struct Case {
        const char *what;
        uint64_t address;
        uint64_t cr3;        // 0: the boot map
        uint64_t reach_end;
    } cases[] = {
        { "the top 2 MiB: the block's end wraps to 0", 0xffffffffffe00000, 0, 0 },
        { "the last page of the address space", 0xfffffffffffff008, 0, 0 },
        { "beyond the physical-address width", (1ull << 40) + 0x5000, 0, 1ull << 40 },
        { "before CR3 holds the boot map", 40 * MiB, 0x5000, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ident_host.cr2 = c.address;
        ident_host.cr3 = c.cr3 ? c.cr3 : boot_top_table;
        phys_reach_end = c.reach_end;
        EXPECT_DEATH(boot_page_fault_handler(&regs, 0x2), "Unexpected page-fault:\r\nError Code: 0000000000000002"
                                                          "\r\nCR2: 0x[0-9a-f]{16}\r\nRIP relative to _head: "
                                                          "0x0000000000000234\r\n\r\n\r\nStopping");
    }
    phys_reach_end = 0;
    ident_host.cr3 = boot_top_table;
    // The pool cannot take the block: the mapping failure is fatal, not a fault again.
    use_pool(1, 0);
    ident_host.cr2 = 3 * GiB;
    EXPECT_DEATH(boot_page_fault_handler(&regs, 0x2), "Error: kernel_ident_mapping_init\\(\\) failed");
    // #GP (a non-canonical address) has a gate and the same report.
    ident_host.cr2 = 0x77;
    regs.rip = 0x1000 + 0x40;
    EXPECT_DEATH(boot_general_protection_handler(&regs, 0),
                 "Unexpected general-protection fault:\r\nError Code: 0000000000000000\r\nCR2: "
                 "0x0000000000000077\r\nRIP relative to _head: 0x0000000000000040");
}

// A processor with 5-level paging (the paging-mode code then reads the command line for
// "no5lvl") and a physical-address width of cpuid_width bits.
uint32_t cpuid_width = 40;
void la57_cpuid(uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
    *a = leaf == 0 ? 7 : leaf == 0x80000000 ? 0x80000008 : leaf == 0x80000008 ? cpuid_width : 0;
    *b = *d = 0;
    *c = leaf == 7 ? 1u << 16 : 0;
}

TEST_F(IdentSetupTest, ACommandLineOutOfReachIsNeitherReadNorMapped) {
    // High halves that make the address non-canonical (bit 52, bit 47 under 4-level paging) or put
    // it beyond the 40-bit width: the no5lvl check before the copy does not follow it (on the host, the
    // read would fault as on the machine), and the boot map gets no leaf for its alias.
    cpu_host_hooks.cpuid = la57_cpuid;
    paging_host_cr4 = 0;
    for (uint32_t high : {0x00100000u, 0x8000u, 0x0100u}) {
        SCOPED_TRACE(high);
        page.header.command_line_address = 0x7654321;
        page.command_line_address_high = high;
        boot_idt_early_install(&page);
        EXPECT_EQ(cmdline_address(), 0u);
        paging_mode_configure(&page, 0);
        EXPECT_EQ(paging_5level, 0u);  // no command line: 4-level paging
        ident_host.cr3 = 0x5000;
        ident_maps_setup(&page);
        top = (uint64_t *)(uintptr_t)boot_top_table;
        EXPECT_EQ(pmd_entry(0x7600000), 0u);
        EXPECT_EQ(pmd_entry(0), 0 | IDENT_LEAF_FLAGS);  // as for no command line
    }
    cpu_host_hooks.cpuid = nullptr;
    phys_address_bits = 0;
    paging_5level = 0;
    paging_top_shift = 39;
    paging_p4d_entries = 1;
}

class EarlyFaultTest : public IdentMapTest {
protected:
    void SetUp() override {
        IdentMapTest::SetUp();
        early_console = {};  // before the copy: no console yet
        boot_image_bounds_host = { 0x1000, 0x2000, 0 };
        regs.rip = 0x1234;
        ident_host.cr3 = 0x5000;  // the loader's tables
        ports.echo_serial = true;
        // 48 bits: host addresses are within the reach (canonical below 2^47).
        cpuid_width = 48;
        cpu_host_hooks.cpuid = la57_cpuid;
    }
    void TearDown() override {
        cpu_host_hooks.cpuid = nullptr;
        cpuid_width = 40;
        IdentMapTest::TearDown();
    }
    boot_exception_registers regs{};
};

TEST_F(EarlyFaultTest, AFaultBeforeTheCopyIsReportedOnTheConsoleThePageNames) {
    set_cmdline("quiet earlyprintk=serial,ttyS0,115200");
    boot_idt_early_install(&page);
    ident_host.cr2 = 0x7ff012345000;  // a configuration table the loader did not map
    EXPECT_DEATH(boot_early_page_fault_handler(&regs, 0),
                 "Unexpected page-fault:\r\nError Code: 0000000000000000\r\nCR2: 0x00007ff012345000\r\n"
                 "RIP relative to _head: 0x0000000000000234\r\n\r\n\r\nStopping");
    // #GP (a non-canonical address read before the copy) has its gate and the same report.
    EXPECT_DEATH(boot_general_protection_handler(&regs, 0), "Unexpected general-protection fault:");
}

TEST_F(EarlyFaultTest, AFaultOnTheCommandLineIsNotFollowedByASecond) {
    // The loader's command line lies on a page it did not map: the report must not read it again
    // for its console (on the host, such a read faults: SIGSEGV instead of the halt's abort).
    GuardedText text;
    const uint64_t at = (uint64_t)(uintptr_t)text.guard();
    page.header.command_line_address = (uint32_t)at;
    page.command_line_address_high = (uint32_t)(at >> 32);
    boot_idt_early_install(&page);
    ASSERT_EQ(cmdline_address(), at);
    ident_host.cr2 = at + 4;
    EXPECT_EXIT(boot_early_page_fault_handler(&regs, 0), testing::KilledBySignal(SIGABRT), "");
}

TEST_F(EarlyFaultTest, AFaultOfTheLoaderTableReadResumesAtItsFixUp) {
    // The loader need not map its own page tables: a fault of that one read answers "unmapped"
    // (it resumes once, at the fix-up) instead of stopping the boot; the next fault is reported.
    set_cmdline("earlyprintk=serial,ttyS0,115200");
    boot_idt_early_install(&page);
    early_fault_resume = 0x5678;
    ident_host.cr2 = 0x7ff012345000;
    boot_early_page_fault_handler(&regs, 0);
    EXPECT_EQ(regs.rip, 0x5678u);
    EXPECT_EQ(early_fault_resume, 0u);
    EXPECT_DEATH(boot_early_page_fault_handler(&regs, 0), "Unexpected page-fault:");
}

TEST_F(IdentMapTest, ExceptionTableForms) {
    // The early form: #VC, NMIs, which may come at any time, and #PF and #GP, which are reported
    // (no mapping mends them before the copy).
    memset(boot_idt, 0, sizeof boot_idt);
    boot_idt_early_install(&page);
    ASSERT_EQ(ident_host.loaded_idt, &boot_idt_pointer);
    for (uint32_t v = 0; v < BOOT_IDT_GATES; v++)
        EXPECT_EQ(boot_idt[v].type, v == 2 || v == 13 || v == 14 || v == 29 ? 0x8f : 0) << v;
    EXPECT_EQ(recorded_boot_page, &page);

    boot_idt_full_install();
    ASSERT_EQ(ident_host.loaded_idt, &boot_idt_pointer);
    const uint16_t limit = boot_idt_pointer.limit;
    EXPECT_EQ(limit, 0x1ff);
    EXPECT_EQ(boot_idt[14].type, 0x8f);
    EXPECT_EQ(boot_idt[14].selector, 0x10);
    EXPECT_EQ(boot_idt[2].type, 0x8f);
    EXPECT_EQ(boot_idt[13].type, 0x8f);  // #GP: reported, not a reset
    EXPECT_EQ(boot_idt[29].type, 0);  // no SEV-ES: no #VC handler
    boot_idt_remove();
    ASSERT_NE(ident_host.loaded_idt, nullptr);
    const uint16_t empty_limit = ident_host.loaded_idt->limit;
    const uint64_t base = ident_host.loaded_idt->base;
    EXPECT_EQ(empty_limit, 0);
    EXPECT_EQ(base, 0u);
}

}  // namespace
