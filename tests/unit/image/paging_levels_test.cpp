// The EFI path's paging-depth switch: when the trampoline pages are prepared, what they hold, and
// which top-level table the switch hands the trampoline in each direction.
#include <gtest/gtest.h>

#include <cstring>

#include "fake-firmware.h"
#include "cc-guest.h"
#include "cpu-features.h"
#include "ident-map.h"
#include "paging-levels.h"
#include "paging-mode.h"
#include "memory-attributes.h"
#include "stub-firmware.h"
#include "stub-options.h"

namespace {

bool cpu_la57;
uint32_t cpu_max_leaf;

void cpuid_hook(uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
    *a = leaf == 0 ? cpu_max_leaf : 0;
    *b = *d = 0;
    *c = leaf == 7 && cpu_la57 ? 1u << 16 : 0;
}

struct PagingLevelsTest : testing::Test {
    fake::Firmware fw;
    PageBlock owner;
    PagingLevelsTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        stub_options = {};
        cpu_host_hooks.cpuid = cpuid_hook;
        cpu_la57 = true;
        cpu_max_leaf = 7;
        efi_trampoline_pages = 0;
        efi_trampoline_host = {};
        paging_host_cr4 = 0;
        efi_memory_attribute = nullptr;
        efi_dxe_services = nullptr;
    }
    ~PagingLevelsTest() override {
        owner.reset();
        efi_trampoline_pages = 0;
        cpu_host_hooks.cpuid = nullptr;
        paging_host_cr4 = 0;
        efi_system_table = nullptr;
        EXPECT_TRUE(fw.leak_free());
    }
};

TEST_F(PagingLevelsTest, NothingIsPreparedWithoutFiveLevelPaging) {
    struct {
        const char *what;
        uint8_t firmware_64;
        uint32_t max_leaf;
        bool la57;
    } cases[] = {
        { "32-bit firmware", 0, 7, true },
        { "no leaf 7", 1, 6, true },
        { "no LA57", 1, 7, false },
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        firmware_is_64bit = c.firmware_64;
        cpu_max_leaf = c.max_leaf;
        cpu_la57 = c.la57;
        ASSERT_EQ(efi_setup_5level_paging(&owner), EFI_SUCCESS);
        EXPECT_EQ(efi_trampoline_pages, 0u);
        EXPECT_FALSE(owner);
        EXPECT_TRUE(fw.live_pages().empty());
        switch_paging_levels();  // wanted 5-level, current 4-level, but no pages: no switch
        EXPECT_EQ(efi_trampoline_host.calls, 0u);
    }
}

TEST_F(PagingLevelsTest, PagesBelowFourGigabytesHoldTheRelocatedTemplate) {
    ASSERT_EQ(efi_setup_5level_paging(&owner), EFI_SUCCESS);
    ASSERT_NE(efi_trampoline_pages, 0u);
    EXPECT_LE(efi_trampoline_pages + 0x2000, 0x100000000u);
    // Without the attribute protocol and the DXE services the page keeps its attributes: the
    // caller owns both pages and may give them back.
    EXPECT_EQ(owner.addr, efi_trampoline_pages);
    EXPECT_EQ(owner.n_pages, 2u);
    const uint8_t *code = (const uint8_t *)(uintptr_t)efi_trampoline_pages;
    EXPECT_EQ(memcmp(code, paging_switch_trampoline, 0x60), 0);
    uint32_t target;
    memcpy(&target, code + 0x60, 4);
    EXPECT_EQ(target, uint32_t(efi_trampoline_pages) + 0x1d);  // the epilogue, absolute
    EXPECT_EQ(code[0x64], 0x10);
    for (uint32_t i = PAGING_TRAMPOLINE_CODE_SIZE; i < 4096; i++)
        ASSERT_EQ(code[i], 0x90) << i;
}

TEST_F(PagingLevelsTest, SwitchHandsTheTrampolineTheNewTopLevel) {
    ASSERT_EQ(efi_setup_5level_paging(&owner), EFI_SUCCESS);
    uint64_t *page1 = (uint64_t *)(uintptr_t)(efi_trampoline_pages + 4096);

    // Already at the wanted depth: nothing is called.
    paging_host_cr4 = 1u << 12;
    switch_paging_levels();
    EXPECT_EQ(efi_trampoline_host.calls, 0u);

    // 4 -> 5: the old top level becomes entry 0 of page 1.
    paging_host_cr4 = 0;
    ident_host.cr3 = 0x7654000 | 0x18;
    switch_paging_levels();
    ASSERT_EQ(efi_trampoline_host.calls, 1u);
    EXPECT_EQ(efi_trampoline_host.code, efi_trampoline_pages);
    EXPECT_EQ(efi_trampoline_host.top_table, efi_trampoline_pages + 4096);
    EXPECT_EQ(page1[0], 0x7654000u | 0x67);

    // 5 -> 4 with "no5lvl": the table under entry 0 of the 5-level top, in place when it lies
    // below 4 GiB, else copied into page 1 first.
    stub_options.no5lvl = true;
    paging_host_cr4 = 1u << 12;
    alignas(4096) static uint64_t top5[512], fourth[512];
    fourth[3] = 0xabc;
    for (uint64_t table : { uint64_t(0x3000), uint64_t(uintptr_t(fourth)) }) {
        SCOPED_TRACE(table);
        top5[0] = table | 0x67;
        ident_host.cr3 = uint64_t(uintptr_t(top5));
        switch_paging_levels();
        if (table < 0x100000000u) {
            EXPECT_EQ(efi_trampoline_host.top_table, table);
        } else {
            EXPECT_EQ(efi_trampoline_host.top_table, efi_trampoline_pages + 4096);
            EXPECT_EQ(page1[3], 0xabcu);
        }
    }

    // In an encrypted guest the entry carries the encryption bit: it is not part of the address
    // in either direction.
    const uint64_t cbit = uint64_t(1) << 51;
    memory_encryption_mask = cbit;
    top5[0] = 0x3000 | cbit | 0x67;
    ident_host.cr3 = uint64_t(uintptr_t(top5)) | cbit;
    switch_paging_levels();
    EXPECT_EQ(efi_trampoline_host.top_table, 0x3000u);
    stub_options.no5lvl = false;
    paging_host_cr4 = 0;
    ident_host.cr3 = 0x7654000 | cbit;
    switch_paging_levels();
    EXPECT_EQ(page1[0], 0x7654000u | 0x67);
    memory_encryption_mask = 0;
}

TEST_F(PagingLevelsTest, PagesWithChangedAttributesAreNotHandedToTheCaller) {
    static EFI_MEMORY_ATTRIBUTE_PROTOCOL proto;
    static uint64_t set_at;
    set_at = 0;
    proto.SetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS a, uint64_t,
                                   uint64_t) EFIAPI -> EFI_STATUS {
        set_at = a;
        return EFI_SUCCESS;
    };
    proto.ClearMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, uint64_t,
                                     uint64_t) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    efi_memory_attribute = &proto;
    ASSERT_EQ(efi_setup_5level_paging(&owner), EFI_SUCCESS);
    efi_memory_attribute = nullptr;
    ASSERT_NE(efi_trampoline_pages, 0u);
    EXPECT_EQ(set_at, efi_trampoline_pages) << "the code page was made read-only";
    EXPECT_FALSE(owner) << "such pages must stay allocated";
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.bs->FreePages(efi_trampoline_pages, 2), EFI_SUCCESS);
}

}  // namespace
