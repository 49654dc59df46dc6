// Unaccepted memory: the bitmap helpers against a plain model, the EFI stub's table and the
// ranges it records (against random memory maps: every unaccepted byte either accepted or marked,
// nothing else accepted), the boot-protocol path's table lookup and acceptance of a destination,
// and the choice of platform. Acceptance runs on the simulated TDX module.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "boot-params.h"
#include "boot-string.h"
#include "unaccepted-efi.h"
#include "cc-platform-sim.h"
#include "fake-firmware.h"
#include "memory-map.h"
#include "phys-memory-sim.h"
#include "stub-firmware.h"
#include "tdx-module-sim.h"
#include "unaccepted.h"

namespace {

// The constants are 64-bit, so products such as 2 * GiB are computed without overflowing int.
constexpr uint64_t KiB = 1 << 10, MiB = 1 << 20, GiB = 1ull << 30;
// The EFI tests install and look up the table under this GUID; the boot-protocol tests plant the
// same kind of entry from unaccepted_table_guid_bytes instead.
const EFI_GUID unaccepted_guid = EFI_GUID_INIT(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);

// ---------------------------------------------------------------- bitmap helpers

TEST(UnacceptedBitmap, AgreesWithAPlainModel) {
    // The seed is fixed, so a failing round number printed by the assertions can be reproduced.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; round++) {
        // Sizes run from 1 to 300 bits, so most bitmaps end in a partly used byte: 9 bits take 2
        // bytes.
        const uint32_t bits = 1 + (uint32_t)(rng() % 300);
        // Exactly the bytes the bits need, so a helper reaching past them is caught.
        std::vector<uint8_t> bitmap((bits + 7) / 8);
        std::vector<bool> model(bits);
        for (int op = 0; op < 20; op++) {
            // The start lies in [0, bits) and the count in [0, bits - start], so empty ranges and
            // ranges ending at the last bit both come up. With 10 bits and start 7, the count is 0
            // to 3.
            const uint32_t start = (uint32_t)(rng() % bits);
            const uint32_t count = (uint32_t)(rng() % (bits - start + 1));
            const bool set = rng() & 1;
            (set ? bitmap_set_range : bitmap_clear_range)(bitmap.data(), start, count);
            for (uint32_t i = start; i < start + count; i++)
                model[i] = set;
            // The whole bitmap is compared after each operation, not just the range, so a stray
            // change to a neighbouring bit shows. Bits count from the least significant end: bit
            // 11 is bit 3 of byte 1.
            for (uint32_t i = 0; i < bits; i++)
                ASSERT_EQ((bitmap[i / 8] >> (i % 8)) & 1, model[i] ? 1 : 0) << round << " " << i;
            // The search may begin at bits or bits + 1, where the model loops do not run and the
            // expected answer stays at bits.
            const uint64_t from = rng() % (bits + 2);
            // The size of the bitmap doubles as the "none found" answer of both searches.
            uint64_t want_set = bits, want_clear = bits;
            for (uint64_t i = from; i < bits; i++)
                if (model[i]) {
                    want_set = i;
                    break;
                }
            for (uint64_t i = from; i < bits; i++)
                if (!model[i]) {
                    want_clear = i;
                    break;
                }
            EXPECT_EQ(bitmap_next_set(bitmap.data(), bits, from), want_set);
            EXPECT_EQ(bitmap_next_clear(bitmap.data(), bits, from), want_clear);
        }
    }
}

// A unit must be a power of two of at least 4096, the base must be a multiple of it, and the
// covered range must end below 2^64. One byte of 4 KiB units covers 32 KiB: from 2^64 - 36 KiB it
// ends 4 KiB short of the top and passes, from 2^64 - 32 KiB it ends exactly at 2^64 and is
// refused.
TEST(UnacceptedBitmap, TableValidity) {
    struct Case {
        uint32_t unit;
        uint64_t base, bytes;
        bool valid;
    };
    // The byte count ~0 / 4 is refused although its product with 8 wraps in 64 bits, so a check
    // that multiplies first and compares afterwards would be misled.
    const Case cases[] = {
        {0x200000, 16 * MiB, 3, true},    {4096, 0, 1, true},          {0, 0, 1, false},
        {2048, 0, 1, false},              {0x300000, 0, 1, false},     {0x80000000, 0, (1ull << 29) - 1, true},
        {0x80000000, 0, 1ull << 30, false}, {4096, 0ull - 4096 * 9, 1, true}, {4096, 0ull - 4096 * 8, 1, false},
        {0x200000, 0x100000, 1, false},
        {4096, 0, ~0ull / 4, false},
        // Bit counts stay below 2^32: a range of 2^32 units would wrap its count to 0.
        {4096, 0, (1ull << 29) - 1, true}, {4096, 0, 1ull << 29, false},
    };
    for (const Case &c : cases) {
        // This is a bare header with no bitmap behind it, so the verdict has to come from the four
        // fields alone.
        unaccepted_memory_table t{UNACCEPTED_TABLE_VERSION, c.unit, c.base, c.bytes};
        EXPECT_EQ(unaccepted_table_valid(&t), c.valid) << c.unit << " " << c.base << " " << c.bytes;
    }
}

// ---------------------------------------------------------------- the EFI stub's table

struct EfiWorld {
    // Members are destroyed after the destructor's body has run, so the body can still call these
    // boot services.
    fake::Firmware fw;
    // The module keeps two records: accepted is the set of page frame numbers, accepts the log of
    // calls as address and level.
    SimTdxModule tdx;
    // This is the storage behind the pointer map() returns; the next map() call or the end of the
    // world invalidates that pointer.
    std::vector<uint8_t> map_bytes;
    // The code under test keeps its state in globals. They are reset here so that a table or a
    // detected platform from an earlier test does not carry over.
    EfiWorld() {
        efi_system_table = fw.st;
        unaccepted_table = nullptr;
        accept_platform_detected = accept_platform_tdx = 0;
    }
    // Only a table that is both current and still listed by the firmware is freed here. Tests that
    // install a static block must uninstall it and clear unaccepted_table first, or FreePool would
    // be handed memory that did not come from the pool.
    ~EfiWorld() {
        if (unaccepted_table && fw.config_table(unaccepted_guid) == unaccepted_table) {
            // Installing a null pointer removes the entry. It goes before the free so that the
            // firmware does not list released memory.
            EXPECT_EQ(fw.bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&unaccepted_guid), nullptr), EFI_SUCCESS);
            EXPECT_EQ(fw.bs->FreePool(unaccepted_table), EFI_SUCCESS);
        }
        unaccepted_table = nullptr;
        efi_system_table = nullptr;
    }
    // The end is exclusive, and both bounds are expected to be multiples of 4096 because map()
    // stores whole pages.
    struct Range {
        uint32_t type;
        uint64_t start, end;
    };
    // Lays out a boot_memory_map header followed by one descriptor per range, in the order given,
    // without sorting or merging.
    const boot_memory_map *map(const std::vector<Range> &ranges) {
        // The stride is wider than the 40-byte UEFI descriptor, so a reader that steps by sizeof
        // instead of descriptor_size goes astray from the second entry on.
        const uint64_t dsize = 48;
        map_bytes.assign(sizeof(boot_memory_map) + ranges.size() * dsize, 0);
        boot_memory_map *m = (boot_memory_map *)map_bytes.data();
        m->descriptor_size = dsize;
        m->map_size = ranges.size() * dsize;
        for (size_t i = 0; i < ranges.size(); i++) {
            EFI_MEMORY_DESCRIPTOR d{};
            d.Type = ranges[i].type;
            d.PhysicalStart = ranges[i].start;
            // A range with equal bounds becomes a descriptor of 0 pages, which one test below
            // relies on as a slot to patch.
            d.NumberOfPages = (ranges[i].end - ranges[i].start) / 4096;
            memcpy(m->descriptors + i * dsize, &d, sizeof d);
        }
        return m;
    }
    // Accepted memory is looked up by page frame, so any address within an accepted page counts.
    bool accepted(uint64_t address) const { return tdx.accepted.count(address >> 12) != 0; }
    // Reads the bit of the unit holding the address; without a table, or outside the range the
    // table covers, nothing counts as marked.
    bool marked(uint64_t address) const {
        const unaccepted_memory_table *t = unaccepted_table;
        // The comparison with the base comes first, since the subtraction after it would wrap for
        // a lower address.
        if (!t || address < t->base || address - t->base >= unaccepted_table_coverage(t))
            return false;
        // With base 16 MiB and 2 MiB units, address 22 MiB gives bit 3 of byte 0.
        const uint64_t bit = (address - t->base) / t->unit_size;
        return (t->bitmap[bit / 8] >> (bit % 8)) & 1;
    }
};

TEST(UnacceptedEfi, CreatedTableCoversTheUnacceptedMemory) {
    EfiWorld w;
    const auto *m = w.map({{EfiConventionalMemory, 0, 16 * MiB},
                           {EfiUnacceptedMemoryType, 17 * MiB, 64 * MiB},
                           {EfiLoaderData, 64 * MiB, 65 * MiB}});
    ASSERT_EQ(prepare_unaccepted_table(3, m), EFI_SUCCESS);
    ASSERT_NE(unaccepted_table, nullptr);
    EXPECT_EQ(w.fw.config_table(unaccepted_guid), unaccepted_table);
    EXPECT_EQ(unaccepted_table->version, 1u);
    EXPECT_EQ(unaccepted_table->unit_size, 0x200000u);
    // The lowest unaccepted address, 17 MiB, is rounded down to a unit boundary.
    EXPECT_EQ(unaccepted_table->base, 16 * MiB);
    // From 16 MiB to 64 MiB there are 24 units of 2 MiB, hence 3 bytes.
    EXPECT_EQ(unaccepted_table->bitmap_size, 3u);
    // Preparing only makes an empty table; bits appear when record_unaccepted_range runs.
    EXPECT_EQ(unaccepted_table->bitmap[0] | unaccepted_table->bitmap[1] | unaccepted_table->bitmap[2], 0);
    EXPECT_TRUE(w.tdx.accepts.empty()); // nothing accepted before the exit
}

TEST(UnacceptedEfi, NoUnacceptedMemoryNoTable) {
    EfiWorld w;
    const auto *m = w.map({{EfiConventionalMemory, 0, 64 * MiB}});
    ASSERT_EQ(prepare_unaccepted_table(1, m), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table, nullptr);
    // Success without a table means nothing was installed and no pool memory stayed behind.
    EXPECT_EQ(w.fw.config_table_count(), 0u);
    EXPECT_TRUE(w.fw.leak_free()) << w.fw.ledger_report();
}

// Here the firmware brings its own table. A good one is adopted in place; a refused one yields an
// error, a console message and a null unaccepted_table.
TEST(UnacceptedEfi, FirmwareTables) {
    struct Case {
        uint32_t version, unit;
        EFI_STATUS status;
        const char *message;
    };
    const Case cases[] = {
        {1, 0x200000, EFI_SUCCESS, nullptr},
        {2, 0x200000, EFI_UNSUPPORTED, "ERROR: Unknown version of unaccepted memory table"},
        {1, 0, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table"},
        {1, 0x300000, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table"},
    };
    for (const Case &c : cases) {
        EfiWorld w;
        // The block fills a page of its own, so that the memory map can describe it as one region;
        // the host pointer stands for its physical address.
        alignas(4096) static uint8_t block[4096];
        unaccepted_memory_table *t = (unaccepted_memory_table *)block;
        *t = {c.version, c.unit, 0, 4};
        ASSERT_EQ(w.fw.bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&unaccepted_guid), t), EFI_SUCCESS);
        const uint64_t at = (uint64_t)(uintptr_t)block;
        // The map has to describe the table's own page as well, because a table in memory the map
        // does not mention is refused.
        const auto *m = w.map({{EfiUnacceptedMemoryType, 0, 4 * MiB}, {EfiACPIReclaimMemory, at, at + 4096}});
        EXPECT_EQ(prepare_unaccepted_table(2, m), c.status) << c.version << " " << c.unit;
        if (c.message)
            EXPECT_NE(w.fw.console_utf8().find(c.message), std::string::npos) << w.fw.console_utf8();
        EXPECT_EQ(unaccepted_table, c.status == EFI_SUCCESS ? t : nullptr);
        // The block is static, so it is withdrawn and the global cleared before the world's
        // destructor can try to free it.
        EXPECT_EQ(w.fw.bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&unaccepted_guid), nullptr), EFI_SUCCESS);
        unaccepted_table = nullptr;
    }
}

// The firmware's bitmap must lie inside the memory that holds its table: bits are set there after
// the exit, up to the size the table claims.
TEST(UnacceptedEfi, FirmwareBitmapBoundedByItsRegion) {
    // The block has room for the header and the largest bitmap below that is accepted, 8000 bytes.
    alignas(4096) static uint8_t block[3 * 4096];
    const uint64_t at = (uint64_t)(uintptr_t)block;
    struct Case {
        const char *what;
        // The header takes 0x18 bytes, so 4096 - 0x18 ends exactly at the page boundary and one
        // more byte crosses it. A size of 8000 ends at offset 8024, inside the second page.
        uint64_t bitmap_size;
        std::vector<EfiWorld::Range> ranges;   // besides the unaccepted memory
        bool accepted;
    };
    // Two regions of the same type together may hold the bitmap even when the upper one is listed
    // first, so the check cannot depend on the map's order.
    const Case cases[] = {
        {"the bitmap fills its page", 4096 - 0x18, {{EfiACPIReclaimMemory, at, at + 4096}}, true},
        {"one byte past its page", 4096 - 0x18 + 1, {{EfiACPIReclaimMemory, at, at + 4096}}, false},
        {"into a region of another type", 4096, {{EfiACPIReclaimMemory, at, at + 4096}, {EfiLoaderData, at + 4096, at + 8192}}, false},
        {"into the same type, listed first", 8000,
         {{EfiACPIReclaimMemory, at + 4096, at + 8192}, {EfiACPIReclaimMemory, at, at + 4096}}, true},
        {"not described by the map", 4, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EfiWorld w;
        unaccepted_memory_table *t = (unaccepted_memory_table *)block;
        *t = {1, 0x200000, 0, c.bitmap_size};
        ASSERT_EQ(w.fw.bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&unaccepted_guid), t), EFI_SUCCESS);
        std::vector<EfiWorld::Range> ranges = {{EfiUnacceptedMemoryType, 0, 4 * MiB}};
        ranges.insert(ranges.end(), c.ranges.begin(), c.ranges.end());
        const auto *m = w.map(ranges);
        EXPECT_EQ(prepare_unaccepted_table((uint32_t)ranges.size(), m), c.accepted ? EFI_SUCCESS : EFI_UNSUPPORTED);
        // The global must point at the firmware's own block, not at a copy.
        EXPECT_EQ(unaccepted_table, c.accepted ? t : nullptr);
        if (!c.accepted)
            EXPECT_NE(w.fw.console_utf8().find("ERROR: Invalid unaccepted memory table"), std::string::npos);
        EXPECT_EQ(w.fw.bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&unaccepted_guid), nullptr), EFI_SUCCESS);
        unaccepted_table = nullptr;
    }
}

TEST(UnacceptedEfi, AllocationAndInstallFailures) {
    {
        EfiWorld w;
        // With the pool allocation failing, the status is passed on and the console names the step
        // that failed.
        w.fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES);
        const auto *m = w.map({{EfiUnacceptedMemoryType, 0, 8 * MiB}});
        EXPECT_EQ(prepare_unaccepted_table(1, m), EFI_OUT_OF_RESOURCES);
        EXPECT_NE(w.fw.console_utf8().find("ERROR: Failed to allocate unaccepted memory config table"), std::string::npos);
    }
    {
        // Unaccepted memory spanning 2^32 units of 2 MiB (8 PiB) would need a bitmap of 2^32 bits,
        // whose counts wrap: not made, not even asked for.
        EfiWorld w;
        // The two ranges reach from 0 to 2^53, and 2^53 / 2^21 is 2^32 units. Only the span
        // matters, not the 8 MiB that are really unaccepted.
        const auto *m = w.map({{EfiUnacceptedMemoryType, 0, 4 * MiB}, {EfiUnacceptedMemoryType, (1ull << 53) - 4 * MiB, 1ull << 53}});
        EXPECT_EQ(prepare_unaccepted_table(2, m), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(w.fw.calls(fake::Call::AllocatePool), 0u);
        EXPECT_NE(w.fw.console_utf8().find("ERROR: Failed to allocate unaccepted memory config table"), std::string::npos);
        EXPECT_EQ(unaccepted_table, nullptr);
    }
    {
        EfiWorld w;
        // The allocation succeeds and the installation after it fails, so the block must go back
        // to the pool; the leak check below covers that.
        w.fw.fail(fake::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
        const auto *m = w.map({{EfiUnacceptedMemoryType, 0, 8 * MiB}});
        EXPECT_EQ(prepare_unaccepted_table(1, m), EFI_OUT_OF_RESOURCES);
        EXPECT_NE(w.fw.console_utf8().find("ERROR: Failed to install unaccepted memory config table!"), std::string::npos);
        EXPECT_EQ(unaccepted_table, nullptr);
        EXPECT_TRUE(w.fw.leak_free()) << w.fw.ledger_report();
    }
}

// Whole units inside the table are marked for later and the remainder is accepted at once. For 21
// to 27 MiB the units at 22 and 24 MiB are marked, while 21 to 22 and 26 to 27 MiB are accepted. A
// range shorter than two units is accepted entirely, even if it contains a full unit.
TEST(UnacceptedEfi, RecordedRanges) {
    struct Case {
        const char *what;
        uint64_t start, end;
        std::vector<uint64_t> marked_units;                  // addresses of units marked
        std::vector<std::pair<uint64_t, uint64_t>> accepted; // ranges accepted now
    };
    // The table: base 16 MiB, 2 MiB units, 3 bytes (48 MiB).
    const Case cases[] = {
        {"5 MiB from a unit boundary", 20 * MiB, 25 * MiB, {20 * MiB, 22 * MiB}, {{24 * MiB, 25 * MiB}}},
        {"shorter than two units", 20 * MiB, 24 * MiB - 4 * KiB, {}, {{20 * MiB, 24 * MiB - 4 * KiB}}},
        {"unaligned both ends", 21 * MiB, 27 * MiB, {22 * MiB, 24 * MiB}, {{21 * MiB, 22 * MiB}, {26 * MiB, 27 * MiB}}},
        {"below the base", 8 * MiB, 20 * MiB, {16 * MiB, 18 * MiB}, {{8 * MiB, 16 * MiB}}},
        {"past the coverage", 60 * MiB, 70 * MiB, {60 * MiB, 62 * MiB}, {{64 * MiB, 70 * MiB}}},
        {"wholly beyond the bitmap", 80 * MiB, 90 * MiB, {}, {{80 * MiB, 90 * MiB}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EfiWorld w;
        // This map only fixes the table's base and size; the recorded range comes from the case
        // and may lie partly or wholly outside it.
        const auto *m = w.map({{EfiUnacceptedMemoryType, 17 * MiB, 64 * MiB}});
        ASSERT_EQ(prepare_unaccepted_table(1, m), EFI_SUCCESS);
        record_unaccepted_range(c.start, c.end);
        std::vector<uint64_t> marked;
        // All 24 units are scanned, so a mark outside the expected ones fails the comparison too.
        for (uint64_t a = 16 * MiB; a < 64 * MiB; a += 2 * MiB)
            if (w.marked(a))
                marked.push_back(a);
        EXPECT_EQ(marked, c.marked_units);
        std::set<uint64_t> expected;
        // The expected ranges are broken into page frames, so the order and page size of the
        // accept calls do not affect the result.
        for (auto [s, e] : c.accepted)
            for (uint64_t a = s; a < e; a += 4096)
                expected.insert(a >> 12);
        EXPECT_EQ(w.tdx.accepted, expected);
    }
    // Without a table everything is accepted at once.
    EfiWorld w;
    // The range starts and ends on unit boundaries, so nothing but the absent table keeps its
    // units from being marked.
    record_unaccepted_range(4 * MiB, 12 * MiB);
    EXPECT_EQ(w.tdx.accepted.size(), 8 * MiB / 4096);
}

// Descriptors whose range runs past 2^64 (2^52 pages, or an end that wraps) are refused alike by
// the table's sizing and by the conversion: no part of the bitmap, nothing accepted, no e820 entry,
// and no break in the merge of their neighbours.
TEST(UnacceptedEfi, DescriptorsPastTheAddressSpaceAreRefused) {
    EfiWorld w;
    // Entries with equal bounds are placeholders of 0 pages; the loop below writes their real
    // counts.
    const std::vector<EfiWorld::Range> ranges = {
        {EfiUnacceptedMemoryType, 17 * MiB, 64 * MiB},
        {EfiUnacceptedMemoryType, 4 * GiB, 4 * GiB},       // 2^52 pages
        {EfiConventionalMemory, 64 * MiB, 80 * MiB},
        {EfiConventionalMemory, 1ull << 63, 1ull << 63},   // 2^51 pages: ends at 2^64
        {EfiUnacceptedMemoryType, 0, 0},                   // 2^52 pages
    };
    const boot_memory_map *m = w.map(ranges);
    // 2^52 pages are 2^64 bytes, a length that wraps to 0 in 64 bits. 2^51 pages starting at 2^63
    // end exactly at 2^64, which also wraps to 0.
    const uint64_t pages[] = {0, 1ull << 52, 0, 1ull << 51, 1ull << 52};
    // The counts are patched into the finished map because a start and an end cannot express them.
    for (size_t i = 0; i < ranges.size(); i++)
        if (pages[i])
            memcpy(w.map_bytes.data() + sizeof(boot_memory_map) + i * m->descriptor_size +
                       offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages),
                   &pages[i], 8);

    ASSERT_EQ(prepare_unaccepted_table((uint32_t)ranges.size(), m), EFI_SUCCESS);
    ASSERT_NE(unaccepted_table, nullptr);
    // Base and size come from the 17 to 64 MiB range alone; had the entry at address 0 counted,
    // the base would have dropped to 0.
    EXPECT_EQ(unaccepted_table->base, 16 * MiB);
    EXPECT_EQ(unaccepted_table->bitmap_size, 3u);

    alignas(4096) boot_param_page page{};
    ASSERT_EQ(convert_memory_map(&page, m->descriptors, m->map_size, m->descriptor_size, nullptr, 0), EFI_SUCCESS);
    // Unaccepted memory is reported as usable, so 17 to 64 MiB and 64 to 80 MiB join into one
    // entry of 63 MiB, although a refused descriptor stands between them in the map.
    ASSERT_EQ(page.e820_count, 1u);
    EXPECT_EQ(page.e820_records[0].address, 17 * MiB);
    EXPECT_EQ(page.e820_records[0].size, 63 * MiB);
    EXPECT_EQ(page.e820_records[0].type, E820_USABLE);
    std::set<uint64_t> accepted;
    // The first unit boundary after 17 MiB is 18 MiB. The megabyte before it cannot be expressed
    // in the bitmap and is accepted at once.
    for (uint64_t a = 17 * MiB; a < 18 * MiB; a += 4096)
        accepted.insert(a >> 12);
    EXPECT_EQ(w.tdx.accepted, accepted) << "only the unaligned head of the one sound range";
    for (uint64_t a = 18 * MiB; a < 64 * MiB; a += 2 * MiB)
        EXPECT_TRUE(w.marked(a)) << a;

    // The cleanup is done by hand so that the leak check can run inside the test; clearing the
    // global keeps the destructor from freeing the table again.
    EXPECT_EQ(w.fw.bs->InstallConfigurationTable(const_cast<EFI_GUID *>(&unaccepted_guid), nullptr), EFI_SUCCESS);
    EXPECT_EQ(w.fw.bs->FreePool(unaccepted_table), EFI_SUCCESS);
    unaccepted_table = nullptr;
    EXPECT_TRUE(w.fw.leak_free()) << w.fw.ledger_report();
}

TEST(UnacceptedEfi, RandomMapsAreAcceptedOrMarked) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        EfiWorld w;
        std::vector<EfiWorld::Range> ranges;
        // The map begins at any of the first 64 pages, so the first range is seldom aligned to a
        // unit.
        uint64_t at = (rng() % 64) * 4096;
        for (int i = 0; i < 12; i++) {
            // Ranges span 1 to 3000 pages, from far below a 512-page unit to more than five units.
            const uint64_t pages = 1 + rng() % 3000;
            const uint32_t type = rng() % 3 == 0 ? EfiConventionalMemory : EfiUnacceptedMemoryType;
            ranges.push_back({type, at, at + pages * 4096});
            // About half of the ranges touch the one before, the others leave a gap of up to 511
            // pages, so neighbours often share a unit.
            at += pages * 4096 + (rng() % 2 ? (rng() % 512) * 4096 : 0);
        }
        const auto *m = w.map(ranges);
        ASSERT_EQ(prepare_unaccepted_table((uint32_t)ranges.size(), m), EFI_SUCCESS);
        // The table is complete before the first range is recorded; without it each range would be
        // accepted on the spot.
        for (const auto &r : ranges)
            if (r.type == EfiUnacceptedMemoryType)
                record_unaccepted_range(r.start, r.end);
        for (const auto &r : ranges)
            for (uint64_t a = r.start; a < r.end; a += 4096) {
                // Exactly one of the two must hold. With neither, the page would be lost to later
                // acceptance; with both, it would be accepted a second time.
                const bool acc = w.accepted(a), mark = w.marked(a);
                if (r.type == EfiUnacceptedMemoryType)
                    ASSERT_TRUE(acc != mark) << std::hex << a << " accepted " << acc << " marked " << mark;
                else
                    ASSERT_FALSE(acc) << std::hex << a;
            }
        // A marked unit holds unaccepted memory only.
        for (const auto &r : ranges)
            if (r.type != EfiUnacceptedMemoryType)
                for (uint64_t a = r.start; a < r.end; a += 4096)
                    ASSERT_FALSE(w.marked(a)) << std::hex << a;
        // Nothing outside the map was accepted.
        for (uint64_t frame : w.tdx.accepted) {
            bool inside = false;
            // Frame numbers are turned back into addresses, and only unaccepted ranges count as
            // inside.
            for (const auto &r : ranges)
                inside |= r.type == EfiUnacceptedMemoryType && (frame << 12) >= r.start && (frame << 12) < r.end;
            ASSERT_TRUE(inside) << std::hex << (frame << 12);
        }
    }
}

// ---------------------------------------------------------------- the boot-protocol path

struct BootWorld {
    SimPhys sim;
    SimTdxModule tdx;
    boot_param_page page{};
    // The system table, its configuration table array and the unaccepted table get a page each.
    static constexpr uint64_t SYSTAB = 0x10000, TABLES = 0x11000, TABLE = 0x12000;
    BootWorld() {
        // The region ends at 0x14000, which leaves 0x2000 bytes for the table at 0x12000 and its
        // bitmap.
        sim.add(0x10000, 0x4000);
        // This signature says that a 64-bit EFI loader filled in the firmware fields; without it
        // the lookup ends before the system table.
        memcpy(page.firmware.signature, "EL64", 4);
        page.firmware.system_table_low = SYSTAB;
        // In the 64-bit EFI system table, offset 0x68 holds the number of configuration entries
        // and 0x70 the pointer to them.
        sim.put_value<uint32_t>(SYSTAB + 0x68, 1);
        sim.put_value<uint64_t>(SYSTAB + 0x70, TABLES);
        // A configuration entry is a 16-byte GUID followed by the table's address.
        sim.put(TABLES, unaccepted_table_guid_bytes, 16);
        sim.put_value<uint64_t>(TABLES + 16, TABLE);
        // 8 bitmap bytes are 64 units of 2 MiB, so the default table covers 0 to 128 MiB.
        table(1, 0x200000, 0, 8);
        recorded_boot_page = &page;
        unaccepted_table = nullptr;
        accept_platform_detected = accept_platform_tdx = 0;
    }
    // recorded_boot_page points at a member of this object and must not outlive it.
    ~BootWorld() {
        recorded_boot_page = nullptr;
        unaccepted_table = nullptr;
    }
    // Writes the header only, in the simulated memory; the bitmap bytes behind it stay as they
    // are.
    unaccepted_memory_table *table(uint32_t version, uint32_t unit, uint64_t base, uint64_t bytes) {
        unaccepted_memory_table *t = (unaccepted_memory_table *)sim.at(TABLE);
        *t = {version, unit, base, bytes};
        return t;
    }
};

TEST(UnacceptedBoot, AcceptsTheMarkedUnitsOfTheDestinationOnce) {
    BootWorld w;
    ASSERT_TRUE(unaccepted_table_setup());
    unaccepted_memory_table *t = unaccepted_table;
    ASSERT_EQ(t, (unaccepted_memory_table *)w.sim.at(BootWorld::TABLE));
    // Units 3, 4 and 6 are unaccepted; the destination [7 MiB, 13 MiB + 1) touches units 3-6.
    bitmap_set_range(t->bitmap, 3, 2);
    bitmap_set_range(t->bitmap, 6, 1);
    bitmap_set_range(t->bitmap, 9, 1);
    // One bit stands for a whole unit, so unit 3 is accepted from 6 MiB although the destination
    // starts at 7 MiB. Unit 5 is touched as well, but its bit is clear and accepting it again must
    // not happen.
    accept_bitmap_range(7 * MiB, 6 * MiB + 1);
    std::vector<std::pair<uint64_t, uint64_t>> whole;
    for (auto [a, level] : w.tdx.accepts)
        whole.push_back({a, level});
    // Level 1 is a 2 MiB page in TDX, so each unit takes a single accept call.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{6 * MiB, 1}, {8 * MiB, 1}, {12 * MiB, 1}};
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(bitmap_next_set(t->bitmap, 64, 0), 9u); // unit 9 is outside the destination
    w.tdx.accepts.clear();
    // The first pass cleared the bits it handled, so the same destination has nothing left to
    // accept.
    accept_bitmap_range(7 * MiB, 6 * MiB + 1);
    EXPECT_TRUE(w.tdx.accepts.empty());
    // A destination below the base or past the bitmap touches nothing.
    t->base = 1 * GiB;
    // The bit of unit 9 is still set, now standing for 1 GiB + 18 MiB, so an index computed
    // wrongly could still hit it.
    accept_bitmap_range(0, 512 * MiB);
    accept_bitmap_range(2 * GiB, 16 * MiB);
    EXPECT_TRUE(w.tdx.accepts.empty());
}

TEST(UnacceptedBoot, TableLookup) {
    {
        BootWorld w;
        memcpy(w.page.firmware.signature, "\0\0\0\0", 4);
        EXPECT_FALSE(unaccepted_table_setup());
    }
    {
        BootWorld w;
        // Zeroing the first 8 bytes of the only entry's GUID leaves the array without a match,
        // which is an ordinary "no table" and not an error.
        w.sim.put_value<uint64_t>(BootWorld::TABLES, 0); // another GUID
        EXPECT_FALSE(unaccepted_table_setup());
        EXPECT_EQ(unaccepted_table, nullptr);
    }
    {
        BootWorld w;
        w.page.firmware.system_table_low = 0;
        EXPECT_FALSE(unaccepted_table_setup()); // warns "EFI config table not found."
    }
}

TEST(UnacceptedBootDeathTest, BadTablesAndNoPlatform) {
    // Each death test body runs in a child process, so the globals it changes do not reach later
    // tests. The empty pattern accepts any output; only the death counts.
    EXPECT_DEATH(
        {
            BootWorld w;
            w.table(2, 0x200000, 0, 8);
            unaccepted_table_setup();
        },
        "");
    EXPECT_DEATH(
        {
            BootWorld w;
            w.table(1, 0, 0, 8);
            unaccepted_table_setup();
        },
        "");
    // The header fields are sound in themselves; the 64 KiB bitmap is what does not fit the 16 KiB
    // of simulated memory.
    EXPECT_DEATH(
        {
            BootWorld w;
            w.table(1, 0x200000, 0, 0x10000); // bitmap past the memory
            unaccepted_table_setup();
        },
        "");
    // No TDX signature and no SEV-SNP: nothing can accept.
    EXPECT_DEATH(
        {
            SimPlatform p;
            accept_platform_detected = accept_platform_tdx = 0;
            memory_accept_dispatch(0, 4096);
        },
        "");
    // TDX refusing: fatal.
    EXPECT_DEATH(
        {
            SimTdxModule tdx;
            for (uint64_t level = 0; level < 3; level++)
                tdx.refused_levels.insert(level);
            accept_platform_detected = accept_platform_tdx = 0;
            memory_accept_dispatch(0, 4096);
        },
        "");
}

TEST(UnacceptedBoot, SnpGuestAcceptsThroughPageValidation) {
    SimPlatform p;
    p.sev_processor(0x7);
    accept_platform_detected = accept_platform_tdx = 0;
    // Page validation works on whole pages, so the buffer is aligned and its host address serves
    // as the guest address.
    static uint8_t pages[2 * 4096] __attribute__((aligned(4096)));
    const uint64_t a = (uint64_t)(uintptr_t)pages;
    // The end is exclusive, so the call covers exactly two pages, and both must show up as
    // validated.
    ASSERT_TRUE(p.run_guest([&] { memory_accept_dispatch(a, a + 2 * 4096); }));
    EXPECT_TRUE(p.validated[a] && p.validated[a + 4096]);
    EXPECT_EQ(p.page_state[a >> 12], 1);
}

} // namespace
