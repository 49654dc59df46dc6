// Random placement: the option scan, the candidate runs (memory maps, avoided and immovable
// ranges, the run cap, 1 GiB pages) and the choice, with the extra-data list and the EFI memory
// map in a simulated physical memory.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot-main.h"
#include "cpu-features.h"
#include "placement-fixture.h"
#include "placement.h"
#include "random.h"
#include "unpack.h"

namespace {

// Each test builds its inputs in globals and simulated memory, runs one stage of the placement or
// the whole of choose_load_addresses, and compares the runs, the addresses and the serial text.
// Stages called directly add to the global placement record, so their tests clear it before each
// row and set the memory limit by hand. Tests of the whole choice call it repeatedly without
// clearing anything, so each call has to start from fresh runs. The choice varies with a fake
// time-stamp counter, which the tests set as a seed, so a failing choice can be repeated.
constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
// It is 68 MiB, or 34 steps of 2 MiB, so a free stretch of S bytes offers (S - 68 MiB) / 2 MiB + 1
// aligned starts, and none when S is smaller.
constexpr uint64_t NEEDED = 0x4400000;  // the kernel proper's buffer in this build
constexpr uint64_t LIMIT = UINT64_C(1) << 46;

class PlacementTest : public BootPageTest {
protected:
    // The base set-up zeroes the boot page first; what follows resets the globals that would
    // otherwise carry over from one test to the next.
    void SetUp() override {
        BootPageTest::SetUp();
        placement = {};
        placement.memory_limit = LIMIT;
        immovable_range_count = 0;
        placement_5level_paging = 0;
        boot_heap = {};
        // The command line is copied into this heap during a choice, so a test that calls
        // choose_load_addresses with a command line needs it in place.
        boot_heap.start = (uintptr_t)boot_heap_area;
        boot_heap.end = boot_heap.start + BOOT_HEAP_SIZE;
        // The real feature table is saved before it is cleared, because TearDown puts it back for
        // later tests in the same process.
        saved_features = cpu_feature_words;
        cpu_feature_words = {};
        cpu_feature_words.loaded = 1;
        cpu_feature_words.words[0] = 1u << 4;  // a TSC: the test steps it to vary the choice
        tsc() = 0;
        // The lambda captures nothing and so cannot reach the fixture object, which is why the
        // counter sits behind a static function.
        random_host_hooks = {nullptr, [] { return tsc(); }};
        // These 2 MiB hold the extra-data nodes at 0x1000 and 0x10000 and the EFI map at 0x100000.
        // The pointer stays valid when a test adds further regions, since each region's bytes are
        // held separately.
        low = sim.add(0, 0x200000);
    }
    void TearDown() override {
        BootPageTest::TearDown();
        boot_heap = {};
        random_host_hooks = {};
        cpu_feature_words = saved_features;
    }
    static uint64_t &tsc() {
        static uint64_t t;
        return t;
    }
    // The scan takes a writable string, so it gets a private copy and the literals in the case
    // tables stay untouched.
    void parse(const char *text) {
        std::string copy = text;
        placement_options_parse(copy.data());
    }
    // The count is one byte and the table has a fixed size, so callers must pass no more entries
    // than the page has records. Records left from a longer earlier map stay in the page behind
    // the new count.
    void e820(std::vector<e820_entry> entries) {
        page.e820_count = (uint8_t)entries.size();
        for (size_t i = 0; i < entries.size(); i++)
            page.e820_records[i] = entries[i];
    }
    // Only the first run_count entries are in use. The copy outlives a later reset of placement,
    // which lets a test compare two calls.
    std::vector<placement_run> runs() const {
        return std::vector<placement_run>(placement.runs, placement.runs + placement.run_count);
    }

    uint8_t *low = nullptr;
    cpu_feature_table saved_features;
};

}  // namespace

// These operators stand in the global namespace beside their types, because templates in std and
// gtest find them by argument-dependent lookup, which would not look inside the unnamed namespace.
static bool operator==(const placement_run &a, const placement_run &b) { return a.start == b.start && a.count == b.count; }
static bool operator==(const memory_range &a, const memory_range &b) { return a.start == b.start && a.size == b.size; }
// Starts print in hexadecimal and counts in decimal. Ending on std::dec leaves the stream decimal
// for whatever gtest prints next.
static std::ostream &operator<<(std::ostream &o, const placement_run &r) {
    return o << std::hex << "{0x" << r.start << ", " << std::dec << r.count << "}";
}

namespace {

// ---------------------------------------------------------------- options
TEST_F(PlacementTest, OptionScan) {
    struct Case {
        const char *cmdline;
        // Limits only go down: mem=2G mem=3G ends at 2 GiB, and an oversized value saturates, so a
        // later mem=3G still counts. A zero ends the scan, so mem=0 mem=1G leaves the default,
        // while a bare mem without a value is skipped.
        uint64_t limit;
        // A size with an address and $, # or ! reserves a range, while @ reserves nothing. A bare
        // size, or 16M$0 with its zero address, becomes a limit instead. exactmap ends its list,
        // so the 1G after it is not read.
        std::vector<memory_range> reserved;
        // Set when one list names a fifth range. With five separate memmap options the fifth is
        // ignored without the flag, and so is a memmap=1G after them.
        bool too_many = false;
        // hugepages counts only while the last page size named is 1G: hugepagesz=1G hugepages=2
        // gives 2, but a hugepagesz=2M in between gives 0.
        uint64_t gigantic_free = 0;
        const char *output = "";
    } cases[] = {
        {"memmap=1G", GiB, {}},
        {"memmap=64M@0x4000000", LIMIT, {}},
        {"memmap=16M$0x8000000", LIMIT, {{0x8000000, 16 * MiB}}},
        {"memmap=16M$0", 16 * MiB, {}},
        {"memmap=16M#0x1000000,2G,8M!3G", 2 * GiB, {{0x1000000, 16 * MiB}, {3 * GiB, 8 * MiB}}},
        {"memmap=exactmap,16M$0x8000000", LIMIT, {}},
        {"memmap=16M$0x8000000,exactmap,1G", LIMIT, {{0x8000000, 16 * MiB}}},
        {"memmap=x16M", LIMIT, {}},
        {"memmap=0", LIMIT, {}},
        {"memmap", LIMIT, {}},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G", LIMIT, {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, true},
        {"memmap=1M$1G memmap=1M$2G memmap=1M$3G memmap=1M$4G memmap=1M$5G memmap=1G", LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}},
        {"mem=nopentium", LIMIT, {}},
        {"mem=4G", 4 * GiB, {}},
        {"mem=2G mem=3G", 2 * GiB, {}},
        {"mem=0 mem=1G", LIMIT, {}},
        {"mem mem=1G", GiB, {}},
        {"  quiet -- mem=1G", LIMIT, {}},
        {"a--=1 mem=1G", GiB, {}},
        {"\"mem=1G\"", GiB, {}},
        {"hugepages=4 hugepagesz=1G", LIMIT, {}},
        {"hugepagesz=1G hugepages=2", LIMIT, {}, false, 2},
        {"hugepagesz=1G hugepages=0x10", LIMIT, {}, false, 16},
        {"hugepagesz=1G hugepagesz=2M hugepages=2", LIMIT, {}, false, 0},
        {"hugepagesz=1G hugepages_x=3 hugepagesz=1G hugepages=3", LIMIT, {}, false, 3,
         "\r\n\r\nRepeatedly set hugeTLB page size of 1G!\r\n\r\n\r\n"},
        // Sizes beyond 64 bits saturate: no wrap into a tiny limit, reservation or count.
        {"mem=17179869185G mem=16E mem=3G", 3 * GiB, {}},
        {"memmap=18446744073709551617", LIMIT, {}},
        {"memmap=17179869185G$0x8000000", LIMIT, {{0x8000000, UINT64_MAX}}},
        {"memmap=16M$18446744073709551617,16M$17179869185G", LIMIT, {}},
        {"hugepagesz=1G hugepages=18446744073709551617", LIMIT, {}, false, UINT64_MAX},
    };
    for (const Case &c : cases) {
        // The parse lowers the limit and appends ranges to what is already there, so a row without
        // this reset would inherit the previous row's result.
        placement = {};
        placement.memory_limit = LIMIT;
        ports.log.clear();
        parse(c.cmdline);
        EXPECT_EQ(placement.memory_limit, c.limit) << c.cmdline;
        // The memmap ranges are stored from slot 4 of the avoid table onward, and memmap_count
        // counts those alone; the four slots before them are not compared here.
        EXPECT_EQ(std::vector<memory_range>(placement.avoid + 4, placement.avoid + 4 + placement.memmap_count), c.reserved)
            << c.cmdline;
        EXPECT_EQ(placement.memmap_too_many, c.too_many) << c.cmdline;
        EXPECT_EQ(placement.gigantic_pages_free, c.gigantic_free) << c.cmdline;
        EXPECT_EQ(console(), c.output) << c.cmdline;
    }
}

// ---------------------------------------------------------------- candidate runs
TEST_F(PlacementTest, CollectAroundAvoidedRanges) {
    // With 8 MiB needed, a free 16 MiB region gives (16 - 8) / 2 + 1 = 5 starts.
    const uint64_t image = 8 * MiB;
    struct Case {
        const char *name;
        // Ranges may come in any order and overlap. In the "lowest start wins" row the cut is made
        // at 0x1c00000, although that range is listed second, and the one at 0x2000000 is
        // swallowed by it. A size of UINT64_MAX must reach the end of memory and not wrap round.
        std::vector<memory_range> avoid;
        // In the "raised to the minimum" row the region ends at 0x3100000 and its start goes from
        // 0x1100000 up to 0x1200000. That leaves 31 MiB, so (31 - 8) / 2 rounds down to 11, plus 1
        // makes 12 starts.
        uint64_t start, size, minimum;
        std::vector<placement_run> runs;
    } cases[] = {
        {"free region", {}, 0x1000000, 0x1000000, 0, {{0x1000000, 5}}},
        {"raised to the minimum and aligned", {}, 0x100000, 0x3000000, 0x1100000, {{0x1200000, 12}}},
        {"too small", {}, 0x1000000, image - 1, 0, {}},
        {"end cut at the limit", {}, LIMIT - 0x1000000, 0x4000000, 0, {{LIMIT - 0x1000000, 5}}},
        {"avoided middle", {{0x1800000, 0x100}}, 0x1000000, 0x2000000, 0,
         {{0x1000000, 1}, {0x1a00000, 8}}},   // after the range: rounded up to 2 MiB
        {"head too small to keep", {{0x1400000, 0x200000}}, 0x1000000, 0x2000000, 0, {{0x1600000, 10}}},
        {"lowest start wins", {{0x2000000, 0x100000}, {0x1c00000, 0x800000}}, 0x1000000, 0x2000000, 0,
         {{0x1000000, 3}, {0x2400000, 3}}},
        {"overlap starting before the region", {{0x800000, 0x1000000}}, 0x1000000, 0x1000000, 0, {{0x1800000, 1}}},
        {"range to the end of memory", {{0x1800000, UINT64_MAX}}, 0x1000000, 0x2000000, 0, {{0x1000000, 1}}},
    };
    for (const Case &c : cases) {
        placement = {};
        placement.memory_limit = LIMIT;
        for (size_t i = 0; i < c.avoid.size(); i++)
            placement.avoid[i] = c.avoid[i];
        region_collect_slots(c.start, c.size, c.minimum, image);
        EXPECT_EQ(runs(), c.runs) << c.name;
        uint64_t total = 0;
        for (auto &r : c.runs)
            total += r.count;
        // The total has to match the sum over the runs, including zero when no stretch was large
        // enough.
        EXPECT_EQ(placement.total_count, total) << c.name;
    }
}

TEST_F(PlacementTest, ExtraDataNodesAndIndirectRangesAreAvoided) {
    // Node at 0x1000 (16 + 24 bytes) naming 0x3000000-0x3100000 indirectly; node at 0x1800 an
    // indirect record of the indirect type (its range not avoided).
    auto node = [&](uint64_t at, uint64_t next, uint32_t type, uint32_t record_type, uint64_t address, uint64_t len) {
        // A node is a 16-byte header (next at 0, type at 8, length at 12) followed by its data.
        // The record type is at 16, the length at 24 and the address at 32, so the last write ends
        // at byte 40, which is 16 + 24.
        sim.put_value<uint64_t>(at, next);
        sim.put_value<uint32_t>(at + 8, type);
        sim.put_value<uint32_t>(at + 12, 24);
        sim.put_value<uint32_t>(at + 16, record_type);
        sim.put_value<uint64_t>(at + 24, len);
        sim.put_value<uint64_t>(at + 32, address);
    };
    node(0x1000, 0x1800, EXTRA_DATA_INDIRECT, EXTRA_DATA_E820_EXTENSION, 0x3000000, 0x100000);
    node(0x1800, 0, EXTRA_DATA_INDIRECT, EXTRA_DATA_INDIRECT, 0x5000000, 0x100000);
    page.header.extra_data = 0x1000;
    region_collect_slots(0, 0x8000000, 0, 4 * MiB);
    // With 4 MiB needed, n steps of 2 MiB give n - 1 starts. The first stretch, 0x200000 to
    // 0x3000000, has 23 steps and so 22 starts; the second, 0x3200000 to 0x8000000, has 39 steps
    // and 38 starts.
    const std::vector<placement_run> want = {{0x200000, 0x2e00000 / (2 * MiB) - 1}, {0x3200000, 0x4e00000 / (2 * MiB) - 1}};
    EXPECT_EQ(runs(), want);  // [0, 0x1028) then the indirect range; 0x5000000 stays usable
    EXPECT_EQ(console(), "");

    // A list that loops is cut, and the walk still ends.
    node(0x1800, 0x1800, EXTRA_DATA_E820_EXTENSION, 0, 0, 0);
    // The second node now names itself as the next one. The first node, which gives the avoided
    // range, comes before the loop, so the same runs are expected.
    placement = {};
    placement.memory_limit = LIMIT;
    region_collect_slots(0, 0x8000000, 0, 4 * MiB);
    EXPECT_EQ(runs(), want);
}

TEST_F(PlacementTest, RunTableHoldsAtMostOneHundred) {
    // 120 usable 4 MiB regions 8 MiB apart: the walk stops when the table is full.
    std::vector<e820_entry> map;
    for (uint64_t i = 0; i < 120; i++)
        map.push_back({GiB + i * 8 * MiB, 4 * MiB, E820_USABLE});
    e820(map);
    // A command line has to be present, since without one random placement is switched off and no
    // runs are collected.
    set_cmdline("quiet");
    uint64_t output = 0x1000000, virt = 0x1000000;
    choose_load_addresses(0x1000000, 0, &output, 2 * MiB, &virt);
    EXPECT_EQ(placement.run_count, 100u);
    // Each 4 MiB region fits a 2 MiB image at two starts, so 100 runs hold 200.
    EXPECT_EQ(placement.total_count, 200u);
    EXPECT_EQ(placement.runs[99].start, GiB + 99 * 8 * MiB);
    EXPECT_GE(output, GiB);
    EXPECT_LT(output, GiB + 100 * 8 * MiB);
    // True reports a full table and tells the caller to stop walking; the count must not move past
    // 100.
    EXPECT_TRUE(region_split_immovable({0, 64 * MiB}, 0, 2 * MiB));
    EXPECT_EQ(placement.run_count, 100u);
}

TEST_F(PlacementTest, AnE820CountAboveTheTableReadsOnlyTheTable) {
    // The page alone in its heap block, so that a record read past its end is an error; the
    // bytes after the 128 records look like usable records, so one read inside it changes the runs.
    auto heap_page = std::make_unique<boot_param_page>();
    boot_param_page &p = *heap_page;
    memset(&p, 0, sizeof p);
    // Every sixteenth of the 128 records is usable, which gives the 8 runs checked at the end.
    for (uint32_t i = 0; i < E820_PAGE_RECORDS; i++)
        p.e820_records[i] = {GiB + i * 8 * MiB, 4 * MiB, i % 16 == 0 ? E820_USABLE : E820_RESERVED};
    const size_t table_end = offsetof(boot_param_page, e820_records) + sizeof p.e820_records;
    for (size_t at = table_end; at + sizeof(e820_entry) <= sizeof p; at += sizeof(e820_entry)) {
        // The byte offset is part of the address, so each fake record lies in a place of its own
        // above 64 GiB and would show up as an extra run.
        const e820_entry fake = {64 * GiB + at * 8 * MiB, 4 * MiB, E820_USABLE};
        memcpy((uint8_t *)&p + at, &fake, sizeof fake);
    }
    recorded_boot_page = &p;
    set_cmdline("quiet");
    // set_cmdline writes the address into the fixture's page, so both halves are copied to the
    // page that is in use here.
    p.header.command_line_address = page.header.command_line_address;
    p.command_line_address_high = page.command_line_address_high;
    std::vector<placement_run> want;
    // The exact count runs first, and its runs become the expected result for the count of 200.
    for (uint8_t count : {uint8_t(E820_PAGE_RECORDS), uint8_t(200)}) {
        p.e820_count = count;
        uint64_t output = 0x1000000, virt = 0x1000000;
        choose_load_addresses(0x1000000, 0, &output, 2 * MiB, &virt);
        if (count == E820_PAGE_RECORDS)
            want = runs();
        EXPECT_EQ(runs(), want) << unsigned(count);
    }
    EXPECT_EQ(want.size(), 8u);
    // The heap page is freed when the test body ends, so the global must stop pointing at it
    // before then.
    recorded_boot_page = &page;
}

TEST_F(PlacementTest, OneGiBPagesKeptFree) {
    const uint64_t image = 2 * MiB;
    struct Case {
        const char *name;
        // Whole, aligned 1 GiB pages are held back from the front. For 0.5 to 3.5 GiB with two
        // pages asked, 1 to 3 GiB is held back, and a head and a tail of 512 MiB remain, each with
        // 256 starts.
        uint64_t free_pages;
        std::vector<memory_range> regions;
        std::vector<placement_run> runs;
        // Pages that could not be found stay on the counter: five asked and two found leaves 3.
        uint64_t left;
    } cases[] = {
        {"none kept", 0, {{0, 4 * GiB}}, {{0, 2048}}, 0},
        {"two of four, no head", 2, {{0, 4 * GiB}}, {{2 * GiB, 1024}}, 0},
        {"head and tail", 2, {{GiB / 2, 3 * GiB}}, {{GiB / 2, 256}, {3 * GiB, 256}}, 0},
        {"no whole page inside", 2, {{GiB / 2, GiB}}, {{GiB / 2, 512}}, 2},
        {"the first pages met in map order", 3, {{GiB, 2 * GiB}, {4 * GiB, 2 * GiB}},
         {{4 * GiB + GiB, 512}}, 0},
        {"more asked than there are", 5, {{GiB, 2 * GiB + 4 * MiB}}, {{3 * GiB, 2}}, 3},
    };
    for (const Case &c : cases) {
        placement = {};
        placement.memory_limit = LIMIT;
        placement.gigantic_pages_free = c.free_pages;
        // The regions of one row draw on the same counter, so pages taken from the first leave
        // fewer to take from the second.
        for (const memory_range &r : c.regions)
            placement_run_add(r, image);
        EXPECT_EQ(runs(), c.runs) << c.name;
        EXPECT_EQ(placement.gigantic_pages_free, c.left) << c.name;
    }
}

TEST_F(PlacementTest, ImmovableRangesRestrictTheRegion) {
    immovable_ranges[0] = {0, 0x3000000};
    immovable_ranges[1] = {0x5000000, 0x1000000};
    immovable_ranges[2] = {0x9000000, 0x1000000};
    immovable_range_count = 3;
    EXPECT_FALSE(region_split_immovable({0x1000000, 0x6000000}, 0, 2 * MiB));
    // The region 0x1000000 to 0x7000000 is intersected with each range: 32 MiB of the first gives
    // 16 starts, 16 MiB of the second gives 8, and the third lies outside it.
    const std::vector<placement_run> want = {{0x1000000, 16}, {0x5000000, 8}};
    EXPECT_EQ(runs(), want);
}

// ---------------------------------------------------------------- the choice
class ChooseTest : public PlacementTest {
protected:
    // Usable: 1 MiB-2 GiB except what is avoided, 4-6 GiB; reserved 2-4 GiB.
    void SetUp() override {
        PlacementTest::SetUp();
        e820({{0, 0x9f000, E820_USABLE},
              {0x100000, 2 * GiB - 0x100000, E820_USABLE},
              {2 * GiB, 2 * GiB, E820_RESERVED},
              {4 * GiB, 2 * GiB, E820_USABLE}});
        // The image's own boot_memory_size decides what the copy keeps; the page's copy (left 0
        // here, as by a loader that copies less of the header) is not read.
        boot_image_bounds_host.memory_size = 0x800000;
    }
    void TearDown() override {
        boot_image_bounds_host = {};
        PlacementTest::TearDown();
    }
    struct Result {
        uint64_t output, virt;
    };
    Result choose(uint64_t seed) {
        tsc() = seed;
        Result r{0x1000000, 0x1000000};
        choose_load_addresses(0x1200000, 0x300000, &r.output, NEEDED, &r.virt);
        return r;
    }
    std::vector<Result> choose_many(int n) {
        std::vector<Result> results;
        for (int i = 0; i < n; i++)
            results.push_back(choose(UINT64_C(0x9e3779b97f4a7c15) * (i + 1)));
        return results;
    }
    static bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
        return a < b + b_size && b < a + a_size;
    }
};

TEST_F(ChooseTest, OffWithoutCommandLineOrWithNokaslr) {
    // The null row has to come first: it relies on the zero address left by SetUp, and set_cmdline
    // would leave an address behind.
    for (const char *line : {(const char *)nullptr, "quiet nokaslr"}) {
        if (line)
            set_cmdline(line);
        ports.log.clear();
        page.header.boot_flags_byte = 0;
        Result r = choose(1);
        EXPECT_EQ(r.output, 0x1000000u);
        EXPECT_EQ(r.virt, 0x1000000u);
        EXPECT_EQ(page.header.boot_flags_byte, 0);
        EXPECT_EQ(console(), warning("KASLR disabled: 'nokaslr' on cmdline."));
    }
}

TEST_F(ChooseTest, ACutExtraDataListKeepsTheNokaslrPlacement) {
    // What lies past the cut is not avoided: the kernel proper stays where nokaslr puts it, with
    // one warning once the console is set up. 256 nodes are still a whole list.
    set_cmdline("quiet");
    auto chain = [&](uint32_t nodes, bool loop) {
        memset(low, 0, 0x20000);
        // Only the next fields are written, so type and length stay zero. Nodes are 32 bytes
        // apart; 300 of them end at 0x12580, inside the cleared area.
        for (uint32_t i = 0; i < nodes; i++)
            sim.put_value<uint64_t>(0x10000 + 32 * i, i + 1 < nodes ? 0x10000 + 32 * (i + 1) : loop ? 0x10000 : 0);
        page.header.extra_data = 0x10000;
    };
    struct Case {
        const char *what;
        uint32_t nodes;
        bool loop, cut;
    } cases[] = {
        {"300 nodes", 300, false, true},
        {"a loop", 3, true, true},
        {"256 nodes", EXTRA_DATA_NODES_MAX, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        chain(c.nodes, c.loop);
        ports.log.clear();
        page.header.boot_flags_byte = 0;
        // The warning about a cut list is held until the console is ready, so the set-up comes
        // before the choice.
        boot_console_setup(&page);
        const Result r = choose(5);
        if (c.cut) {
            EXPECT_EQ(r.output, 0x1000000u);
            EXPECT_EQ(r.virt, 0x1000000u);
            EXPECT_EQ(page.header.boot_flags_byte & 2, 0);
            EXPECT_EQ(console(), warning(EXTRA_DATA_CUT_WARNING));
        } else {
            EXPECT_EQ(page.header.boot_flags_byte & 2, 2);
            EXPECT_EQ(console(), "");
        }
    }
}

TEST_F(ChooseTest, NodesAboveFourGiBOnTheSixtyFourBitEntry) {
    // Usable 4 GiB-4.25 GiB only, with a node at 4 GiB + 128 MiB: read through the boot map on the
    // 64-bit entry and avoided; out of the 32-bit entry's reach, a cut.
    e820({{4 * GiB, 256 * MiB, E820_USABLE}});
    const uint64_t node = 4 * GiB + 128 * MiB;
    sim.add(node, 0x100);
    page.header.extra_data = node;
    set_cmdline("quiet");
    extra_data_high_nodes = true;
    for (const Result &r : choose_many(16))
        EXPECT_FALSE(overlaps(r.output, NEEDED, node, 16)) << std::hex << r.output;
    // The node splits 256 MiB in two. The 128 MiB before it give (128 - 68) / 2 + 1 = 31 starts,
    // and the 126 MiB from the next 2 MiB boundary give 30.
    const std::vector<placement_run> want = {{4 * GiB, (128 * MiB - NEEDED) / (2 * MiB) + 1},
                                             {node + 2 * MiB, (126 * MiB - NEEDED) / (2 * MiB) + 1}};
    EXPECT_EQ(runs(), want);
    extra_data_high_nodes = false;
    page.header.boot_flags_byte = 0;
    EXPECT_EQ(choose(5).output, 0x1000000u);
    EXPECT_EQ(page.header.boot_flags_byte & 2, 0);
}

TEST_F(ChooseTest, ChoicesAreUsableAlignedAndVaried) {
    set_cmdline("console=ttyS0 memmap=64M$0x10000000");
    page.header.initrd_address = 0x30000000;
    page.header.initrd_size = 0x2000000;
    std::set<uint64_t> outputs, virts;
    for (const Result &r : choose_many(64)) {
        outputs.insert(r.output);
        virts.insert(r.virt);
        EXPECT_EQ(r.output % (2 * MiB), 0u);
        const bool low = r.output >= 0x1000000 && r.output + NEEDED <= 2 * GiB;
        const bool high = r.output >= 4 * GiB && r.output + NEEDED <= 6 * GiB;
        EXPECT_TRUE(low || high) << std::hex << r.output;
        // The avoided range runs from the input at 0x1200000 to the end of boot memory, 0x1000000
        // + 0x800000, and so is 6 MiB long.
        EXPECT_FALSE(overlaps(r.output, NEEDED, 0x1200000, 0x1000000 + 0x800000 - 0x1200000)) << std::hex << r.output;
        EXPECT_FALSE(overlaps(r.output, NEEDED, 0x30000000, 0x2000000)) << std::hex << r.output;
        EXPECT_FALSE(overlaps(r.output, NEEDED, 0x10000000, 64 * MiB)) << std::hex << r.output;
        EXPECT_EQ(r.virt % (2 * MiB), 0u);
        EXPECT_GE(r.virt, 0x1000000u);
        // The virtual choice has 471 starts from 16 MiB on: (1024 - 16 - 68) / 2 + 1. The last
        // start is at 956 MiB, and the 68 MiB image then ends exactly at 1 GiB.
        EXPECT_LT(r.virt, 0x1000000u + 471 * 2 * MiB);
    }
    EXPECT_GT(outputs.size(), 8u);
    EXPECT_GT(virts.size(), 8u);
    EXPECT_EQ(page.header.boot_flags_byte & 2, 2);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(boot_heap.live, 0);  // the command-line copy was released
}

TEST_F(ChooseTest, MemoryLimitBoundsTheChoice) {
    for (const char *line : {"mem=512M", "memmap=512M", "memmap=1G mem=512M"}) {
        set_cmdline(line);
        for (const Result &r : choose_many(32))
            EXPECT_LE(r.output + NEEDED, 512 * MiB) << line << std::hex << " " << r.output;
    }
    // 5-level paging raises the default limit to 2^52.
    e820({{UINT64_C(1) << 47, 4 * GiB, E820_USABLE}});
    set_cmdline("quiet");
    // Memory at 2^47 lies above the 2^46 limit, so no region is left and the address stays as
    // passed in.
    EXPECT_EQ(choose(1).output, 0x1000000u);
    placement_5level_paging = 1;
    EXPECT_GE(choose(1).output, UINT64_C(1) << 47);
}

TEST_F(ChooseTest, RegionsEndWhereTheProcessorReaches) {
    // A 40-bit processor: a record whose end wraps past 2^64, or a huge one, yields candidates
    // below 2^40 only (the limit of 2^46 alone would let the choice go beyond what can be mapped).
    const uint64_t reach = UINT64_C(1) << 40;
    struct Case {
        const char *what;
        e820_entry record;
    } cases[] = {
        {"an end that wraps", {4 * GiB, ~UINT64_C(0) - 2 * GiB, E820_USABLE}},
        {"base 4 GiB, length 2^50", {4 * GiB, UINT64_C(1) << 50, E820_USABLE}},
    };
    set_cmdline("quiet");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        e820({c.record});
        phys_reach_end = reach;
        for (const Result &r : choose_many(32))
            EXPECT_LE(r.output + NEEDED, reach) << std::hex << r.output;
        const std::vector<placement_run> want = {{4 * GiB, (reach - 4 * GiB - NEEDED) / (2 * MiB) + 1}};
        EXPECT_EQ(runs(), want);
        // Without a known reach the memory limit alone bounds the region.
        phys_reach_end = 0;
        choose(1);
        EXPECT_EQ(runs(), (std::vector<placement_run>{{4 * GiB, (LIMIT - 4 * GiB - NEEDED) / (2 * MiB) + 1}}));
    }
}

TEST_F(ChooseTest, NoPhysicalChoice) {
    struct Case {
        const char *cmdline;
        std::vector<e820_entry> map;
    } cases[] = {
        {"quiet", {{0, 0x9f000, E820_USABLE}, {0x100000, 8 * GiB, E820_RESERVED}}},  // only reserved memory
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", {}},                              // too many reservations
        {"mem=64M", {}},                                                            // no room below the limit
    };
    for (const Case &c : cases) {
        if (!c.map.empty())
            e820(c.map);
        set_cmdline(c.cmdline);
        ports.log.clear();
        const Result r = choose(7);
        EXPECT_EQ(r.output, 0x1000000u) << c.cmdline;
        EXPECT_NE(r.virt, 0x1000000u + 471 * 2 * MiB) << c.cmdline;
        EXPECT_EQ(console(), warning("Physical KASLR disabled: no suitable memory region!")) << c.cmdline;
    }
}

TEST_F(ChooseTest, EfiMemoryMap) {
    // Descriptors of 48 bytes: conventional below 4 GiB, reliable conventional at 8 GiB,
    // specific-purpose reliable at 16 GiB, loader data at 32 GiB.
    struct Descriptor {
        // The padding puts start at offset 8. The descriptor is 8 bytes longer than the standard
        // 40, so a walk that ignored the size given by the firmware would read wrong fields.
        uint32_t type, pad;
        // Pages are 4 KiB, so 0x40000 of them make 1 GiB.
        uint64_t start, virt, pages, attributes, spare;
    };
    static_assert(sizeof(Descriptor) == 48);
    auto write_map = [&](std::vector<Descriptor> d) {
        sim.put(0x100000, d.data(), d.size() * sizeof(Descriptor));
        memcpy(page.firmware.signature, "EL64", 4);
        page.firmware.memory_map_low = 0x100000;
        page.firmware.memory_map_size = (uint32_t)(d.size() * sizeof(Descriptor));
        page.firmware.memory_descriptor_size = sizeof(Descriptor);
        page.firmware.system_table_low = 0;  // not read by the placement
    };
    const uint64_t RELIABLE = 1 << 16, SPECIFIC = 1 << 18;
    set_cmdline("quiet");
    struct Case {
        const char *name;
        std::vector<Descriptor> map;
        uint64_t low, high;  // every choice in [low, high)
    } cases[] = {
        {"reliable memory preferred",
         {{7, 0, 0x100000, 0, 0x7ff00, 0, 0}, {7, 0, 8 * GiB, 0, 0x40000, RELIABLE, 0},
          {7, 0, 16 * GiB, 0, 0x40000, RELIABLE | SPECIFIC, 0}, {2, 0, 32 * GiB, 0, 0x40000, RELIABLE, 0}},
         8 * GiB, 9 * GiB},
        {"unaccepted counts, loader data does not",
         {{15, 0, 4 * GiB, 0, 0x40000, 0, 0}, {2, 0, 32 * GiB, 0, 0x40000, 0, 0}}, 4 * GiB, 5 * GiB},
    };
    for (const Case &c : cases) {
        write_map(c.map);
        for (const Result &r : choose_many(16)) {
            EXPECT_GE(r.output, c.low) << c.name;
            EXPECT_LE(r.output + NEEDED, c.high) << c.name;
        }
    }
    // The e820 records are not looked at on this path.
    write_map({{2, 0, 0, 0, 0x100000, 0, 0}});
    ports.log.clear();
    // The fixture's e820 map still has usable memory, so an unchanged address shows that the EFI
    // map alone was used.
    EXPECT_EQ(choose(3).output, 0x1000000u);
    EXPECT_EQ(console(), warning("Physical KASLR disabled: no suitable memory region!"));
}

TEST_F(ChooseTest, CommandLineCopyNeedsTheHeap) {
    set_cmdline("quiet");
    boot_heap = {};
    // EXPECT_DEATH matches what the dying child process writes to stderr; a log kept only in the
    // child's memory would be lost with it.
    ports.echo_serial = true;
    EXPECT_DEATH(choose(1), "Failed to allocate space for tmp_cmdline");
}

}  // namespace
