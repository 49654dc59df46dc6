// Randomness: the seed table the kernel proper receives (merging, and every failure leaving the
// installed table as it was with the new block wiped) and the random placement over the memory map.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console-text.h"
#include "fake-firmware.h"
#include "randomness.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "stub-options.h"

namespace {


// Bytes of each pool block at the moment it was freed.
std::map<const void *, std::vector<uint8_t>> freed_bytes;
EFI_STATUS(EFIAPI *real_free_pool)(void *);
// Replaces FreePool in the boot services table. The copy is taken before the real call, while the
// block is still live; the live pool supplies its size. A pointer not found there is passed on
// without a record.
EFI_STATUS EFIAPI snapshot_free_pool(void *p) {
    for (const fake::PoolBlock &b : fake::current()->live_pool())
        if (b.ptr == p)
            freed_bytes[p] = std::vector<uint8_t>((uint8_t *)p, (uint8_t *)p + b.size);
    return real_free_pool(p);
}

// Every block freed was wiped (the previous table's size field aside).
void expect_freed_blocks_wiped(const void *previous = nullptr) {
    for (const auto &[p, bytes] : freed_bytes) {
        // Skips the 4-byte size field at the front of the previous table; a new block must be zero
        // from its first byte.
        size_t from = p == previous ? 4 : 0;
        for (size_t i = from; i < bytes.size(); i++)
            ASSERT_EQ(bytes[i], 0) << "byte " << i << " of a freed seed block";
    }
}

const CHAR16 kSeedVariable[] = u"RandomSeed";
const std::string kOnlyFresh = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
// Unlike the line above, this has no newline at its end; the console text is compared exactly.
const std::string kRetaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Gives each test its own firmware with FreePool hooked. The generator exists from the start but
// is offered to the code only after rng.install(), so a test without that call runs with no random
// number protocol. fw must stay declared before rng, which is built on it.
struct SeedTableTest : testing::Test {
    fake::Firmware fw;
    fake::Rng rng{fw, 7};

    SeedTableTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        log_level = 5;
        freed_bytes.clear();
        // Save the real function before overwriting the entry, or the snapshot hook would end up
        // calling itself.
        real_free_pool = fw.bs->FreePool;
        fw.bs->FreePool = snapshot_free_pool;
    }
    ~SeedTableTest() override {
        fw.bs->FreePool = real_free_pool;
        efi_system_table = nullptr;
    }
    // A table as the unified image's stub installs it.
    random_seed_table *install_previous(uint32_t size, uint8_t fill = 0x5c) {
        random_seed_table *t = nullptr;
        // The table is a 4-byte size followed directly by that many seed bytes.
        EXPECT_EQ(fw.bs->AllocatePool(EfiACPIReclaimMemory, 4 + size, (void **)&t), EFI_SUCCESS);
        t->size = size;
        memset(t->bits, fill, size);
        EXPECT_EQ(fw.bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, t), EFI_SUCCESS);
        return t;
    }
    const random_seed_table *installed() const { return (const random_seed_table *)fw.config_table(RANDOM_SEED_TABLE_GUID); }
    // No installed table reads as an empty vector, the same as a table of size 0.
    std::vector<uint8_t> seed_bytes() const {
        const random_seed_table *t = installed();
        return t ? std::vector<uint8_t>(t->bits, t->bits + t->size) : std::vector<uint8_t>{};
    }
};

// With neither a generator nor a variable there is nothing new to add, so the previous table alone
// is no reason to build another one. The call must return an error before it allocates or prints
// anything.
TEST_F(SeedTableTest, NothingToGiveChangesNothing) {
    random_seed_table *previous = install_previous(32);
    EXPECT_NE(build_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(console_text(fw), "");
    EXPECT_EQ(fw.calls(fake::Call::AllocatePool), 1u);   // the test's own
}

TEST_F(SeedTableTest, FreshBytesThenTheStubsTableWhichIsWipedAndFreed) {
    rng.install();
    random_seed_table *previous = install_previous(32);
    // Taken ahead of the call, these are the bytes the generator is expected to deliver to it.
    const std::vector<uint8_t> fresh = rng.next(32);
    EXPECT_EQ(build_seed_table(), EFI_SUCCESS);
    std::vector<uint8_t> want = fresh;
    // Order matters: 32 fresh bytes come first and the 32 old ones follow, 64 in all.
    want.insert(want.end(), 32, 0x5c);
    EXPECT_EQ(seed_bytes(), want);
    EXPECT_NE(installed(), previous);
    ASSERT_EQ(freed_bytes.count(previous), 1u);
    // The snapshot still holds the size 32: wiping covers the seed bytes and leaves the size
    // field, which is why the next check is told which block is the previous table.
    EXPECT_EQ(((const random_seed_table *)freed_bytes[previous].data())->size, 32u);
    expect_freed_blocks_wiped(previous);
    EXPECT_FALSE(fw.is_pool(previous));
    EXPECT_EQ(console_text(fw), "");
    bool acpi = false;
    // The new table has to be a live pool block of the ACPI reclaim type, like the one it
    // replaces.
    for (const fake::PoolBlock &b : fw.live_pool())
        acpi |= b.ptr == installed() && b.type == EfiACPIReclaimMemory;
    EXPECT_TRUE(acpi);
}

TEST_F(SeedTableTest, DefaultAlgorithmWhenRawIsUnknownAndTheVariableReadOnce) {
    // The raw algorithm is refused with this list, so the 32 fresh bytes can only come from a
    // second request for the default one.
    rng.algorithms = {EFI_GLOBAL_VARIABLE_GUID};   // anything but the raw algorithm
    rng.install();
    fw.set_var(kSeedVariable, RANDOM_SEED_TABLE_GUID, 7, std::vector<uint8_t>(20, 0x77));
    const std::vector<uint8_t> fresh = rng.next(32);
    EXPECT_EQ(build_seed_table(), EFI_SUCCESS);
    std::vector<uint8_t> want = fresh;
    // The variable's 20 bytes follow the fresh ones, giving 52.
    want.insert(want.end(), 20, 0x77);
    EXPECT_EQ(seed_bytes(), want);
    // The variable is deleted once read, so that the same seed is not used again on a later boot.
    EXPECT_FALSE(fw.var(kSeedVariable, RANDOM_SEED_TABLE_GUID).has_value());
}

// 512 bytes is the largest previous table that is merged. At 513 the result holds the 32 fresh
// bytes alone, and the old block must stay allocated with its content intact, checked at its last
// byte, index 512.
TEST_F(SeedTableTest, APreviousTableAbove512BytesIsNeitherMergedNorFreed) {
    rng.install();
    random_seed_table *previous = install_previous(513);
    EXPECT_EQ(build_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(seed_bytes().size(), 32u);
    EXPECT_TRUE(fw.is_pool(previous));
    EXPECT_EQ(previous->bits[512], 0x5c);
    // 512 is still merged.
    EXPECT_EQ(fw.bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr), EFI_SUCCESS);
    install_previous(512, 0x33);
    EXPECT_EQ(build_seed_table(), EFI_SUCCESS);
    // 544 bytes: the 32 fresh ones, then the whole old table, whose last byte is checked next.
    EXPECT_EQ(seed_bytes().size(), 32u + 512u);
    EXPECT_EQ(seed_bytes().back(), 0x33);
}

// Each case builds its own firmware, makes one kind of call fail and checks the same end state:
// old table installed and untouched, new block wiped and freed. This is why it does not use the
// fixture.
TEST(SeedTableFailures, EveryFailureKeepsThePreviousTableAndWipesTheNewBlock) {
    struct Case {
        const char *name;
        bool rng, variable;
        fake::Call call;
        // The variable is read in two calls, first for its size and then for its data. Letting 1
        // through makes the data read fail, after the block has been allocated.
        uint64_t after;          // calls of that kind to let through first
        std::string messages;
        // True only for the install case: there the variable has been read and deleted before the
        // last step fails, so it does not come back.
        bool variable_deleted;
    };
    const Case cases[] = {
        {"allocation", true, true, fake::Call::AllocatePool, 0,
         "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n" + kRetaining, false},
        {"rng", true, false, fake::Call::RngGetRNG, 0, kOnlyFresh + kRetaining, false},
        {"variable read", false, true, fake::Call::GetVariable, 1, kOnlyFresh + kRetaining, false},
        {"variable delete", false, true, fake::Call::SetVariable, 0, kOnlyFresh + kRetaining, false},
        {"install", true, true, fake::Call::InstallConfigurationTable, 0, kOnlyFresh + kRetaining, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Firmware local;
        efi_system_table = local.st;
        // Records are keyed by address, and another firmware may hand out the same addresses
        // again.
        freed_bytes.clear();
        real_free_pool = local.bs->FreePool;
        local.bs->FreePool = snapshot_free_pool;
        fake::Rng r(local, 3);
        if (c.rng)
            r.install();
        if (c.variable)
            local.set_var(kSeedVariable, RANDOM_SEED_TABLE_GUID, 7, std::vector<uint8_t>(24, 0x99));
        random_seed_table *previous = nullptr;
        local.bs->AllocatePool(EfiACPIReclaimMemory, 4 + 32, (void **)&previous);
        previous->size = 32;
        memset(previous->bits, 0x5c, 32);
        local.bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, previous);
        // Armed last, because the setup above itself allocates and installs; armed earlier, the
        // failure would hit the setup instead of the code under test.
        local.fail(c.call, EFI_DEVICE_ERROR, c.after);

        build_seed_table();
        EXPECT_EQ(local.config_table(RANDOM_SEED_TABLE_GUID), previous);
        EXPECT_EQ(previous->size, 32u);
        EXPECT_EQ(std::vector<uint8_t>(previous->bits, previous->bits + 32), std::vector<uint8_t>(32, 0x5c));
        EXPECT_EQ(console_text(local), c.messages);
        // One block left means that the new one was freed on the failure path.
        EXPECT_EQ(local.live_pool().size(), 1u) << local.ledger_report();   // the previous table alone
        EXPECT_TRUE(local.errors().empty()) << local.ledger_report();
        EXPECT_EQ(freed_bytes.count(previous), 0u);
        // No block is exempt here: the previous table must not have been freed, so whatever was
        // freed has to be zero including its size field.
        expect_freed_blocks_wiped();
        if (c.variable)
            EXPECT_EQ(local.var(kSeedVariable, RANDOM_SEED_TABLE_GUID).has_value(), !c.variable_deleted);
        local.bs->FreePool = real_free_pool;
        efi_system_table = nullptr;
    }
}

// The generator works but the variable cannot be deleted, so its bytes must not count as seed:
// they would still be there for the next boot. The table is installed with the 32 fresh bytes
// only.
TEST_F(SeedTableTest, AFailedVariableReadLeavesZerosNotItsBytes) {
    rng.install();
    fw.set_var(kSeedVariable, RANDOM_SEED_TABLE_GUID, 7, std::vector<uint8_t>(16, 0x99));
    fw.fail(fake::Call::SetVariable, EFI_DEVICE_ERROR);   // the read works, the delete does not
    EXPECT_EQ(build_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(seed_bytes().size(), 32u);
    const random_seed_table *t = installed();
    // These 16 bytes lie past the table's size but inside its block, which was allocated for 32 +
    // 16.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(t->bits[32 + i], 0) << i;   // the variable's bytes behind the size were overwritten
}

// Sizes the firmware answers for RandomSeed that no seed has: far above the maximum (a sum that
// would wrap, a size that would not fit the table's u32 field), or a read reporting more than the
// room it was given. The variable is not taken; the table holds the fresh bytes alone.
TEST(SeedTableSizes, ASizeAnswerNoSeedHasIsNotTaken) {
    struct Case {
        const char *name;
        std::vector<uint64_t> answers;
        std::string messages;
    };
    const Case cases[] = {
        {"2^64 - 31", {UINT64_MAX - 30},
         "EFI stub: WARNING: RandomSeed variable of 18446744073709551585 bytes is above 512, ignoring it\n"},
        {"2^33", {UINT64_C(1) << 33},
         "EFI stub: WARNING: RandomSeed variable of 8589934592 bytes is above 512, ignoring it\n"},
        {"read larger than the query", {16, 64}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Firmware local;
        efi_system_table = local.st;
        fake::Rng r(local, 5);
        r.install();
        local.set_var(kSeedVariable, RANDOM_SEED_TABLE_GUID, 7, std::vector<uint8_t>(16, 0x99));
        local.set_var_size_answers(kSeedVariable, RANDOM_SEED_TABLE_GUID, c.answers);
        const std::vector<uint8_t> fresh = r.next(32);

        EXPECT_EQ(build_seed_table(), EFI_SUCCESS);
        auto *table = (random_seed_table *)local.config_table(RANDOM_SEED_TABLE_GUID);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(table->bits, table->bits + table->size), fresh);
        ASSERT_EQ(local.live_pool().size(), 1u);
        EXPECT_EQ(local.live_pool()[0].size, 4u + 32u + (c.answers.size() > 1 ? 16u : 0u));
        if (c.answers.size() > 1)   // the room the variable had holds zeros, not its bytes
            EXPECT_EQ(std::vector<uint8_t>(table->bits + 32, table->bits + 48), std::vector<uint8_t>(16, 0));
        EXPECT_TRUE(local.var(kSeedVariable, RANDOM_SEED_TABLE_GUID).has_value());
        EXPECT_EQ(console_text(local), c.messages);

        EXPECT_EQ(local.bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr), EFI_SUCCESS);
        EXPECT_EQ(local.bs->FreePool(table), EFI_SUCCESS);
        EXPECT_TRUE(local.leak_free()) << local.ledger_report();
        efi_system_table = nullptr;
    }
}

// ---------------------------------------------------------------- random placement

std::vector<EFI_MEMORY_DESCRIPTOR> test_map;
// One AllocatePages request as record_pages saw it, with the address on entry.
struct PageCall {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory;
    uint64_t pages, address;
};
std::vector<PageCall> page_calls;

// Serves test_map through the usual two-step protocol: a buffer that is too small gets the needed
// size and an error, a large enough one gets the descriptors. An empty map needs 0 bytes and
// succeeds at once.
EFI_STATUS EFIAPI map_of_test(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *dsize, uint32_t *dver) {
    const UINTN need = test_map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
    *dsize = sizeof(EFI_MEMORY_DESCRIPTOR);
    *dver = 1;
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(map, test_map.data(), need);
    *size = need;
    *key = 1;
    return EFI_SUCCESS;
}
// Grants any request without reserving memory, so the address a test sees is the caller's own
// choice and repeated calls do not affect each other.
EFI_STATUS EFIAPI record_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory, UINTN pages, EFI_PHYSICAL_ADDRESS *a) {
    page_calls.push_back({type, memory, pages, *a});
    return EFI_SUCCESS;
}

// Pages are 4 KiB. The defaults describe ordinary free memory, so a test spells out only what
// makes a region special.
EFI_MEMORY_DESCRIPTOR region(uint64_t start, uint64_t pages, uint32_t type = EfiConventionalMemory, uint64_t attr = EFI_MEMORY_WB) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attr;
    return d;
}

struct PlacementTest : testing::Test {
    fake::Firmware fw;
    PlacementTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        // The options are global; a nosoftreserve left set by another test would change which
        // regions count.
        stub_options = {};
        fw.bs->GetMemoryMap = map_of_test;
        fw.bs->AllocatePages = record_pages;
        page_calls.clear();
    }
    ~PlacementTest() override { efi_system_table = nullptr; }
    // The address chosen, or ~0 on failure.
    uint64_t place(uint64_t size, uint64_t align, uint32_t seed, uint64_t minimum = 0x1000000,
                   uint64_t maximum = UINT64_MAX) {
        page_calls.clear();
        uint64_t out = ~0ull;
        EFI_STATUS s = random_placement_alloc(size, align, &out, seed, EfiLoaderCode, minimum, maximum);
        // Checked on success and on failure alike: the buffer for the memory map must be gone
        // either way.
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
        if (s != EFI_SUCCESS)
            return ~0ull;
        EXPECT_EQ(page_calls.size(), 1u);
        // The request has to name an exact address, since letting the firmware pick would defeat
        // the random choice.
        EXPECT_EQ(page_calls[0].type, AllocateAddress);
        EXPECT_EQ(page_calls[0].memory, EfiLoaderCode);
        // The size is rounded up to whole pages: 100 bytes ask for 1 page.
        EXPECT_EQ(page_calls[0].pages, (size + 4095) / 4096);
        return out;
    }
};

constexpr uint64_t MiB = 0x100000, K4 = 0x1000;

TEST_F(PlacementTest, SlotsInMapOrder) {
    test_map = {
        region(0, 0x100),                              // below the minimum
        region(0x3000000, 0x2000, EfiLoaderData),      // not free
        region(0x5000000, (4 * MiB) / K4),             // 32 MiB aligned: slots at 80, 82 MiB for 2 MiB
        region(0x8100000, (6 * MiB) / K4),             // unaligned start: 130 MiB, 132 MiB
        region(0x20000000, (2 * MiB) / K4, EfiConventionalMemory, EFI_MEMORY_WB | 0x100000),   // hot-pluggable
        region(0x30000000, (2 * MiB) / K4, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP),
    };
    // Four slots remain, numbered in map order. The index is slots * seed >> 32, so seed 0 gives
    // slot 0, 0x40000000 gives 4 / 4 = 1, 0x80000000 gives 2 and 0xffffffff gives 3.
    EXPECT_EQ(place(2 * MiB, 2 * MiB, 0), 0x5000000u);
    EXPECT_EQ(place(2 * MiB, 2 * MiB, 0x40000000), 0x5200000u);
    EXPECT_EQ(place(2 * MiB, 2 * MiB, 0x80000000), 0x8200000u);
    // The last slot ends at 0x8600000. The next aligned start would need memory up to 0x8800000,
    // but the region ends at 0x8700000.
    EXPECT_EQ(place(2 * MiB, 2 * MiB, 0xffffffff), 0x8400000u);
    // Specific-purpose memory takes part once soft reservation is not wanted.
    stub_options.nosoftreserve = true;
    // Now there are five slots, so the highest seed picks index 4. The hot-pluggable region stays
    // excluded.
    EXPECT_EQ(place(2 * MiB, 2 * MiB, 0xffffffff), 0x30000000u);
    // In the check below, the slot at 0x5200000 ends exactly at 0x53fffff and still counts. Two
    // slots are left, and the highest seed picks index 1.
    stub_options.nosoftreserve = false;
    // The maximum is inclusive: a slot must end at or below it.
    EXPECT_EQ(place(2 * MiB, 2 * MiB, 0xffffffff, 0x1000000, 0x53fffff), 0x5200000u);
}

TEST_F(PlacementTest, ExactRegionsTheMinimumAndReliableMemory) {
    test_map = {region(0x4000000, (4 * MiB) / K4)};
    EXPECT_EQ(place(4 * MiB, 2 * MiB, 0xffffffff), 0x4000000u);   // exactly one slot
    // The extra byte makes 1025 pages, against the 1024 in the region.
    EXPECT_EQ(place(4 * MiB + 1, 2 * MiB, 0), ~0ull);             // one page more than fits
    test_map = {region(0x4000000 + K4, (4 * MiB) / K4 - 1)};
    // The region runs from 0x4001000 to 0x4400000. The first 2 MiB boundary inside is 0x4200000,
    // which leaves 2 MiB where almost 4 are needed.
    EXPECT_EQ(place(4 * MiB - 2 * K4, 2 * MiB, 0), ~0ull);        // unaligned: no 2 MiB start left
    // A region straddling the minimum: only slots from the minimum rounded up.
    test_map = {region(0, (64 * MiB) / K4)};
    // 17 MiB is rounded up to the next multiple of 2 MiB, 18 MiB.
    EXPECT_EQ(place(2 * MiB, 2 * MiB, 0, 0x1100000), 0x1200000u);
    // Alignment below 4 KiB and minimum 0 (= the alignment).
    EXPECT_EQ(place(100, 16, 0, 0), 0x1000u);
    // More-reliable memory only, when there is any.
    test_map = {region(0x10000000, (64 * MiB) / K4),
                region(0x40000000, (2 * MiB) / K4, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE)};
    // The first region alone would offer 32 slots, yet each seed must land on the single
    // more-reliable one.
    for (uint32_t seed : {0u, 0x12345678u, 0xffffffffu})
        EXPECT_EQ(place(2 * MiB, 2 * MiB, seed), 0x40000000u) << seed;
}

TEST_F(PlacementTest, DescriptorsAtTheTopOfTheAddressSpaceGiveNoSlot) {
    // One whose aligned start would wrap to 0, and one whose size runs past 2^64: neither may
    // count slots from address 0, so every choice lands in the ordinary region.
    test_map = {region(UINT64_C(0xffffffffffe01000), 0x1fe), region(UINT64_C(1) << 40, UINT64_C(1) << 52),
                region(0x4000000, (4 * MiB) / K4)};
    for (uint32_t seed : {0u, 0x80000000u, 0xffffffffu}) {
        const uint64_t got = place(2 * MiB, 2 * MiB, seed);
        EXPECT_TRUE(got == 0x4000000u || got == 0x4200000u) << std::hex << got;
    }
}

TEST_F(PlacementTest, ChoiceStaysUniformBeyondTwoToThe32Slots) {
    // 32 TiB of free memory at 4 KiB alignment: 2^33 - 1 slots above 4 KiB.
    const uint64_t pages = UINT64_C(1) << 33;
    test_map = {region(0, pages)};
    const uint64_t slots = pages - 1;
    for (uint32_t seed : {0x80000000u, 0xc0000000u, 0xffffffffu}) {
        // Slots take 33 bits and the seed 32, so the product can need 65 bits. For seed 0x80000000
        // the target is 2^32 - 1, and the address is 4 KiB + (2^32 - 1) * 4 KiB = 16 TiB.
        const uint64_t target = (uint64_t)(((unsigned __int128)slots * seed) >> 32);
        const uint64_t got = place(K4, K4, seed, K4);
        EXPECT_EQ(got, K4 + target * K4) << seed;
        // A floor computed without the slot count: half of the seed's proportional position in the
        // region, less one page.
        EXPECT_GE(got, (uint64_t)(((unsigned __int128)pages * K4 * seed) >> 33) - K4) << seed;
    }
    // The highest seed gives index 2^33 - 3, one short of the last slot, because 2^32 seeds cannot
    // reach every one of 2^33 - 1 slots.
    EXPECT_EQ(place(K4, K4, 0xffffffff, K4), pages * K4 - 2 * K4);
}

TEST_F(PlacementTest, NoMapNoSlotOrARefusedAddress) {
    test_map = {region(0x1000000, 0x10, EfiLoaderData)};
    uint64_t out = 0;
    // Called directly instead of through place(), which would hide the status. The map's only
    // region is loader data, so no slot exists.
    EXPECT_EQ(random_placement_alloc(2 * MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0x1000000, UINT64_MAX), EFI_OUT_OF_RESOURCES);
    // Armed after the first call, so that one gets as far as scanning the map. The second has a
    // suitable region but no buffer to read the map into.
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    test_map = {region(0x4000000, 0x1000)};
    EXPECT_EQ(random_placement_alloc(2 * MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0x1000000, UINT64_MAX), EFI_OUT_OF_RESOURCES);
    // Covers both calls: neither may ask for pages once it has no address to offer.
    EXPECT_TRUE(page_calls.empty());
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

} // namespace
