// The boot-protocol path's page sanitiser (both copies of the preserve table) and the paging-mode
// decisions: where the trampoline goes in low memory, and when no switch is needed.
#include <gtest/gtest.h>

#include <cstring>

#include "boot-main.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cpu-features.h"
#include "ident-map.h"
#include "paging-mode.h"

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

// The 64-bit entry's check of the copy target, before anything is copied: a page whose
// load_alignment is not a power of two, or whose boot_memory_size is below the image extent,
// halts the boot; the header's own values pass.
TEST(CopyTarget, UnusablePagesHaltBeforeTheCopy) {
    constexpr uint32_t EXTENT = 0x1181000;
    boot_image_bounds_host = { 0x1000000, 0x1000000 + EXTENT, 0x1000000 + 0x1160000 };
    struct Case {
        uint32_t alignment, memory_size;
        bool usable;
    } cases[] = {
        { 0x200000, 0x4a00000, true },
        { 0x1000, EXTENT, true },
        { 0, 0x4a00000, false },
        { 3, 0x4a00000, false },
        { 0x300000, 0x4a00000, false },
        { 0x200000, EXTENT - 0x1000, false },
        { 0x200000, 0, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.alignment << " " << c.memory_size);
        boot_param_page p;
        memset(&p, 0, sizeof p);
        p.header.load_alignment = c.alignment;
        p.header.boot_memory_size = c.memory_size;
        if (c.usable)
            boot_copy_target_check(&p);
        else
            EXPECT_DEATH(boot_copy_target_check(&p), "");
    }
    recorded_boot_page = nullptr;
    boot_image_bounds_host = {};
}

}  // namespace
