// Firmware information, the RSDP search and the SRAT walk over crafted tables in a simulated
// physical memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "placement-fixture.h"

// It stands outside the anonymous namespace so that the vector comparison inside the standard
// library can find it through the argument type.
static bool operator==(const memory_range &a, const memory_range &b) { return a.start == b.start && a.size == b.size; }

namespace {

// Returns the byte that brings the sum of the n bytes to 0 modulo 256: a sum of 0x1f0 leaves s =
// 0xf0 and gives 0x10. The checksum field itself must still be 0 when this runs.
uint8_t checksum_fix(const uint8_t *p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = (uint8_t)(s + p[i]);
    return (uint8_t)-s;
}

// An RSDP with both checksums right (rev >= 2) or the 20-byte one only.
std::vector<uint8_t> rsdp_bytes(uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
    // The vector starts zeroed, which checksum_fix relies on for bytes 8 and 32.
    std::vector<uint8_t> b(36);
    memcpy(b.data(), "RSD PTR ", 8);
    b[15] = revision;
    memcpy(&b[16], &rsdt, 4);
    uint32_t length = 36;
    memcpy(&b[20], &length, 4);
    memcpy(&b[24], &xsdt, 8);
    // Byte 8 also lies within the 36 bytes, so it has to be final before byte 32 is worked out.
    // Both are filled in for every revision; tests that want a wrong sum change a byte afterwards.
    b[8] = checksum_fix(b.data(), 20);
    b[32] = checksum_fix(b.data(), 36);
    return b;
}

// A table: 36-byte header with the signature and length, then the body.
std::vector<uint8_t> table_bytes(const char *signature, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> t(36);
    memcpy(t.data(), signature, 4);
    t.insert(t.end(), body.begin(), body.end());
    // The length counts the header too, so an empty body gives 36. It must be stored before the
    // checksum, which covers it.
    uint32_t length = (uint32_t)t.size();
    memcpy(&t[4], &length, 4);
    t[9] = checksum_fix(t.data(), t.size());
    return t;
}

// The entry type sets the width: uint32_t entries make an RSDT body and uint64_t entries an XSDT
// body. Three 32-bit entries give 12 bytes.
template <typename T> std::vector<uint8_t> root_body(const std::vector<T> &entries) {
    std::vector<uint8_t> b(entries.size() * sizeof(T));
    memcpy(b.data(), entries.data(), b.size());
    return b;
}

// In flags, bit 0 means enabled and bit 1 hot-pluggable, so 0x1 describes a range that should be
// kept and 0x3 one that should be left out.
struct Affinity {
    uint64_t base, length;
    uint32_t flags;
};
// SRAT body: 12 reserved bytes, then the sub-tables (memory affinity, or raw bytes).
std::vector<uint8_t> memory_affinity(const Affinity &a) {
    std::vector<uint8_t> s(40);
    // Type 1 is memory affinity and 40 its fixed length. The base and length fields are pairs of
    // 32-bit halves in the table, low half first, so one 8-byte little-endian copy fills each
    // pair.
    s[0] = 1;
    s[1] = 40;
    memcpy(&s[8], &a.base, 8);
    memcpy(&s[16], &a.length, 8);
    memcpy(&s[28], &a.flags, 4);
    return s;
}
std::vector<uint8_t> srat_body(const std::vector<std::vector<uint8_t>> &subtables) {
    // Sub-tables are joined as they come, with no check or padding, so a test can pass a malformed
    // one.
    std::vector<uint8_t> b(12);
    for (auto &s : subtables)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Gives each test a boot page and simulated physical memory in two regions, low memory and a high
// one for tables. The helpers write firmware structures there, and the code under test reads them
// back by physical address.
class AcpiTest : public BootPageTest {
protected:
    void SetUp() override {
        BootPageTest::SetUp();
        // This covers the EBDA segment word at 0x40e, the EBDA and the ROM area up to 0xfffff. The
        // pointer is kept so that BiosScan can wipe the region between cases.
        low = sim.add(0, 0x101000);   // the first MiB and a little more
        sim.add(0x7f000000, 0x100000); // "ACPI tables"
    }
    void put(uint64_t address, const std::vector<uint8_t> &b) { sim.put(address, b.data(), b.size()); }
    // The page holds the system table address as two 32-bit halves; an address of 0 stands for
    // firmware that advertises EFI without giving a table.
    void set_firmware(const uint8_t signature[4], uint64_t systab) {
        memcpy(page.firmware.signature, signature, 4);
        page.firmware.system_table_low = (uint32_t)systab;
        page.firmware.system_table_high = (uint32_t)(systab >> 32);
    }
    // A 64-bit system table at 0x7f000000 whose configuration tables start at 0x7f001000.
    void efi64_tables(const std::vector<std::pair<const uint8_t *, uint64_t>> &entries) {
        set_firmware(FIRMWARE_SIGNATURE_64, 0x7f000000);
        // The upper half of the count is filled with junk to show that only the low 32 bits are
        // used.
        sim.put_value<uint64_t>(0x7f000000 + 0x68, UINT64_C(0xdead00000000) | entries.size());
        sim.put_value<uint64_t>(0x7f000000 + 0x70, 0x7f001000);
        // Each entry is a 16-byte GUID and an 8-byte pointer, so the second starts at 0x7f001018.
        // A later call overwrites from the start and leaves older entries beyond the new count in
        // memory.
        for (size_t i = 0; i < entries.size(); i++) {
            sim.put(0x7f001000 + 24 * i, entries[i].first, 16);
            sim.put_value<uint64_t>(0x7f001000 + 24 * i + 16, entries[i].second);
        }
    }

    uint8_t *low = nullptr;
};

// Matches neither ACPI GUID, so lookups have to pass over its entries.
const uint8_t OTHER_GUID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---------------------------------------------------------------- firmware information
TEST_F(AcpiTest, FirmwareKindAndConfigTables) {
    uint64_t address = 0;
    uint32_t count = 0;
    EXPECT_EQ(firmware_info_kind(&page), FIRMWARE_INFO_NONE);
    EXPECT_EQ(firmware_info_systab(&page), 0u);
    EXPECT_EQ(firmware_info_config_tables(&page, &address, &count), BOOT_EINVAL);

    efi64_tables({{OTHER_GUID, 1}, {OTHER_GUID, 2}});
    EXPECT_EQ(firmware_info_kind(&page), FIRMWARE_INFO_64);
    // Each output pointer is required, even though the tables themselves are now readable.
    EXPECT_EQ(firmware_info_config_tables(&page, nullptr, &count), BOOT_EINVAL);
    EXPECT_EQ(firmware_info_config_tables(&page, &address, nullptr), BOOT_EINVAL);
    ASSERT_EQ(firmware_info_config_tables(&page, &address, &count), 0);
    EXPECT_EQ(address, 0x7f001000u);
    EXPECT_EQ(count, 2u);  // the low half of the natural-width count
    // No firmware has more than 1024 tables: a larger count is cut there.
    sim.put_value<uint64_t>(0x7f000000 + 0x68, 0xfffffff0);
    ASSERT_EQ(firmware_info_config_tables(&page, &address, &count), 0);
    EXPECT_EQ(count, FIRMWARE_CONFIG_TABLES_MAX);
    // Puts back the real count for the node cases below.
    sim.put_value<uint64_t>(0x7f000000 + 0x68, 2);

    // An EFI-information node with a table address replaces the system table's; one with 0 does not.
    for (uint64_t node_tables : {UINT64_C(0x7f002000), UINT64_C(0)}) {
        // A node has a 16-byte header, with the next address at 0, the type at 8 and the data
        // length at 12, followed by its data. The next address stays 0, so this node ends the
        // list.
        std::vector<uint8_t> node(16 + 0x18);
        uint32_t type = EXTRA_DATA_EFI_TABLES, len = 0x18;
        memcpy(&node[8], &type, 4);
        memcpy(&node[12], &len, 4);
        // The table address sits at offset 0x10 of the node's data.
        memcpy(&node[16 + 0x10], &node_tables, 8);
        put(0x8000, node);
        page.header.extra_data = 0x8000;
        ASSERT_EQ(firmware_info_config_tables(&page, &address, &count), 0);
        EXPECT_EQ(address, node_tables ? node_tables : 0x7f001000u);
    }

    // 32-bit firmware: u32 fields at 0x40 and 0x44, 20-byte entries.
    set_firmware(FIRMWARE_SIGNATURE_32, 0x7f003000);
    // 5000 is over the limit of 1024, so the cut applies to 32-bit firmware as well.
    sim.put_value<uint32_t>(0x7f003000 + 0x40, 5000);
    sim.put_value<uint32_t>(0x7f003000 + 0x44, 0x7f004000);
    ASSERT_EQ(firmware_info_config_tables(&page, &address, &count), 0);
    EXPECT_EQ(count, FIRMWARE_CONFIG_TABLES_MAX);
    sim.put_value<uint32_t>(0x7f003000 + 0x40, 2);
    sim.put(0x7f004000, OTHER_GUID, 16);
    // The second entry starts 20 bytes in. A lookup that stepped by the 64-bit entry size of 24
    // would miss it.
    sim.put(0x7f004000 + 20, ACPI_10_TABLE_GUID_BYTES, 16);
    sim.put_value<uint32_t>(0x7f004000 + 20 + 16, 0xe1230);
    ASSERT_EQ(firmware_info_config_tables(&page, &address, &count), 0);
    EXPECT_EQ(address, 0x7f004000u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(firmware_table_lookup(&page, address, count, ACPI_10_TABLE_GUID_BYTES), 0xe1230u);
    EXPECT_EQ(firmware_table_lookup(&page, address, count, ACPI_20_TABLE_GUID_BYTES), 0u);
    // The address and count still hold, but the lookup depends on the signature to know the entry
    // layout, so an unknown one finds nothing.
    memcpy(page.firmware.signature, "EL16", 4);
    EXPECT_EQ(firmware_table_lookup(&page, address, count, ACPI_10_TABLE_GUID_BYTES), 0u);
}

// ---------------------------------------------------------------- RSDP
TEST_F(AcpiTest, PageRsdpIsReturnedWithoutReadingMemory) {
    // This value wins over the EFI table set up next and is returned as it stands, with no look at
    // what lies there.
    page.rsdp_address = 0x12345678;
    efi64_tables({{ACPI_20_TABLE_GUID_BYTES, 0x7f0f0000}});
    // Setting up may have counted mappings, so the counter is cleared just before the call under
    // test.
    sim.maps = 0;
    EXPECT_EQ(acpi_rsdp_find(), 0x12345678u);
    EXPECT_EQ(sim.maps, 0u);
}

TEST_F(AcpiTest, RsdpFromTheEfiTables) {
    put(0xe0000, rsdp_bytes(0, 0x7f0a0000, 0));  // what the BIOS scan would find
    // No RSDP is written at either address: the pointer from the table is returned without being
    // checked.
    efi64_tables({{OTHER_GUID, 1}, {ACPI_10_TABLE_GUID_BYTES, 0x7f0b0000}, {ACPI_20_TABLE_GUID_BYTES, 0x7f0c0000}});
    EXPECT_EQ(acpi_rsdp_find(), 0x7f0c0000u);  // ACPI 2.0 first, wherever it stands
    // The ACPI 2.0 entry from the first call still lies at 0x7f001030, beyond the new count of 2,
    // so this also shows that the count ends the search.
    efi64_tables({{OTHER_GUID, 1}, {ACPI_10_TABLE_GUID_BYTES, 0x7f0b0000}});
    EXPECT_EQ(acpi_rsdp_find(), 0x7f0b0000u);
    efi64_tables({{OTHER_GUID, 1}});
    EXPECT_EQ(acpi_rsdp_find(), 0xe0000u);     // neither: the BIOS scan
}

TEST_F(AcpiTest, EfiAdvertisedWithoutTablesHalts) {
    // EXPECT_DEATH matches its pattern against the child process's stderr, so the console text has
    // to reach it.
    ports.echo_serial = true;
    set_firmware(FIRMWARE_SIGNATURE_64, 0);
    EXPECT_DEATH(acpi_rsdp_find(), "EFI support advertised, but unable to locate system table\\.");
    // The system table is valid this time; only its configuration table address is then set to 0,
    // which leads to the second message.
    efi64_tables({});
    sim.put_value<uint64_t>(0x7f000000 + 0x70, 0);
    EXPECT_DEATH(acpi_rsdp_find(), "EFI config table not found\\.");
}

TEST_F(AcpiTest, BiosScan) {
    // Each case places one RSDP image at an address and gives the result expected, with 0 for not
    // found. The EBDA cases sit on either side of its first KiB: 0x3f0 is the last 16-byte slot
    // inside, 0x400 the first one outside.
    struct Case {
        const char *name;
        // A real-mode segment, so the address is 16 times as large: 0x9fc0 stands for 0x9fc00.
        uint16_t ebda_segment;
        uint64_t at;
        std::vector<uint8_t> bytes;
        uint64_t found;
    } cases[] = {
        {"in the EBDA", 0x9fc0, 0x9fc00 + 0x3f0, rsdp_bytes(2, 1, 2), 0x9fc00 + 0x3f0},
        {"past the EBDA's 1 KiB", 0x9fc0, 0x9fc00 + 0x400, rsdp_bytes(2, 1, 2), 0},
        {"EBDA segment 0x40 is not scanned", 0x40, 0x400, rsdp_bytes(0, 1, 0), 0},
        {"last slot of the ROM area", 0, 0xffff0, rsdp_bytes(0, 1, 0), 0xffff0},
        {"not on a 16-byte boundary", 0, 0xe0008, rsdp_bytes(0, 1, 0), 0},
        {"bad 20-byte sum", 0, 0xe0000, [] { auto b = rsdp_bytes(0, 1, 0); b[8]++; return b; }(), 0},
        {"revision 0 ignores the 36-byte sum", 0, 0xe0000, [] { auto b = rsdp_bytes(0, 1, 0); b[32]++; return b; }(), 0xe0000},
        {"revision 2 needs the 36-byte sum", 0, 0xe0000, [] { auto b = rsdp_bytes(2, 1, 0); b[32]++; return b; }(), 0},
        {"signature", 0, 0xe0000, [] { auto b = rsdp_bytes(0, 1, 0); b[0] = 'r'; b[8]--; return b; }(), 0},
    };
    for (const Case &c : cases) {
        // Wipes the RSDP and the segment word of the case before, which could otherwise be found
        // instead.
        memset(low, 0, 0x101000);
        sim.put_value<uint16_t>(0x40e, c.ebda_segment);
        put(c.at, c.bytes);
        EXPECT_EQ(acpi_rsdp_find(), c.found) << c.name;
    }
    // The EBDA wins over the ROM area.
    memset(low, 0, 0x101000);
    sim.put_value<uint16_t>(0x40e, 0x9fc0);
    put(0x9fc00, rsdp_bytes(0, 1, 0));
    put(0xe0000, rsdp_bytes(0, 1, 0));
    EXPECT_EQ(acpi_rsdp_find(), 0x9fc00u);
}

// ---------------------------------------------------------------- SRAT
class SratTest : public AcpiTest {
protected:
    // RSDP at 0x7f000000 naming an RSDT at 0x7f001000 and an XSDT at 0x7f002000; the RSDT's
    // SRAT at 0x7f010000 and the XSDT's at 0x7f020000.
    void SetUp() override {
        AcpiTest::SetUp();
        // With the address in the page, these tests need no firmware tables or BIOS scan.
        page.rsdp_address = 0x7f000000;
        // Revision 2 with both addresses set, so the XSDT is expected to be preferred over the
        // RSDT.
        put(0x7f000000, rsdp_bytes(2, 0x7f001000, 0x7f002000));
        // A zero entry and an APIC table come before the SRAT in both root tables, so the search
        // must step over them. The RSDT's SRAT has one range to keep and the XSDT's has two, so
        // the count alone tells which root table was used.
        put(0x7f001000, table_bytes("RSDT", root_body<uint32_t>({0, 0x7f003000, 0x7f010000})));
        put(0x7f002000, table_bytes("XSDT", root_body<uint64_t>({0x7f003000, 0, 0x7f020000})));
        put(0x7f003000, table_bytes("APIC", {}));
        put(0x7f010000, table_bytes("SRAT", srat_body({memory_affinity({0x100000000, 0x40000000, 0x1})})));
        put(0x7f020000, table_bytes("SRAT", srat_body({memory_affinity({0, 0x80000000, 0x1}),
                                                      memory_affinity({0x80000000, 0x80000000, 0x3}),
                                                      memory_affinity({0x100000000, 0, 0x1}),
                                                      memory_affinity({0x200000000, 0x10000000, 0x1})})));
        set_cmdline("quiet");
    }
    // Copies just the counted part of the global array, so leftovers beyond the count do not
    // affect a comparison.
    std::vector<memory_range> ranges() const {
        return std::vector<memory_range>(immovable_ranges, immovable_ranges + immovable_range_count);
    }
};

TEST_F(SratTest, XsdtSratKeepsTheImmovableRanges) {
    // Hot-pluggable and zero-length ranges are left out.
    EXPECT_EQ(srat_immovable_regions(), 2u);
    // The result keeps the order of the sub-tables. The second sub-table has flags 0x3 and the
    // third has length 0, so the first and fourth remain.
    const std::vector<memory_range> want = {{0, 0x80000000}, {0x200000000, 0x10000000}};
    EXPECT_EQ(ranges(), want);
}

TEST_F(SratTest, Options) {
    // A second root pointer for the acpi_rsdp= cases. Its revision is 0, so following it leads to
    // the RSDT and a count of 1, while falling back to the page gives 2.
    put(0x7f030000, rsdp_bytes(0, 0x7f001000, 0));
    struct Case {
        const char *cmdline;
        uint32_t count;   // 1: the RSDT's SRAT, 2: the XSDT's
        // The whole console output expected; an empty string means that the option is handled
        // silently. The value that draws the warning has 19 characters, one more than the longest
        // accepted.
        std::string warning;
    } cases[] = {
        {"acpi=off", 0, ""},
        {"acpi=offline", 2, ""},
        {"acpi=rsdt", 1, ""},
        {"acpi_rsdp=0x7f030000", 1, ""},       // a revision 0 RSDP: the RSDT
        {"acpi_rsdp=7f030000", 1, ""},
        {"acpi_rsdp=0x0", 2, ""},              // 0 and parse errors fall back to the page
        {"acpi_rsdp=7f03zz", 2, ""},
        {"acpi_rsdp=0x0000000007f030000", 2, warning("acpi_rsdp= value too long; ignoring")},
        {"acpi_rsdp=0x000000007f030000", 1, ""},  // 18 characters
        // Values that name no root pointer are not followed: the page's RSDP is used.
        {"acpi_rsdp=0x1000", 2, ""},              // low memory without one
        {"acpi_rsdp=0x7f030001", 2, ""},          // off by one
        {"acpi_rsdp=0x10000000000", 2, ""},       // beyond the physical-address width
        {"acpi_rsdp=0x800000000000", 2, ""},      // not canonical
        {"acpi_rsdp=0xfffffffffffffff0", 2, ""},  // wraps
    };
    // The end is exclusive: the case 0x10000000000 is exactly 1 << 40 and already out of reach.
    phys_reach_end = UINT64_C(1) << 40;
    for (const Case &c : cases) {
        set_cmdline(c.cmdline);
        // Keeps a warning from an earlier case out of this one's console text.
        ports.log.clear();
        EXPECT_EQ(srat_immovable_regions(), c.count) << c.cmdline;
        EXPECT_EQ(console(), c.warning) << c.cmdline;
    }
    // With no address in the page or on the command line, no table is reached and no range
    // recorded.
    page.rsdp_address = 0;
    set_cmdline("quiet");
    EXPECT_EQ(srat_immovable_regions(), 0u);
}

TEST_F(SratTest, MalformedTablesGiveNothing) {
    // Each case overwrites one table of the good set at the given address, so a single table
    // differs from the setup that yields two ranges.
    struct Case {
        const char *name;
        uint64_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"zero-length sub-table", 0x7f020000,
         table_bytes("SRAT", srat_body({memory_affinity({0, 0x1000, 1}), {0, 0, 0, 0}}))},
        {"memory affinity cut by the table end", 0x7f020000,
         [] { auto t = table_bytes("SRAT", srat_body({memory_affinity({0, 0x1000, 1})})); t.resize(t.size() - 12);
              // The length field follows the cut, from 88 to 76 bytes, so the table ends 28 bytes
              // into the 40-byte sub-table.
              uint32_t l = (uint32_t)t.size(); memcpy(&t[4], &l, 4); return t; }()},
        {"XSDT without room for one entry", 0x7f002000, table_bytes("XSDT", {1, 2, 3, 4, 5, 6, 7})},
        {"no SRAT", 0x7f002000, table_bytes("XSDT", root_body<uint64_t>({0x7f003000}))},
        {"SRAT outside memory", 0x7f002000, table_bytes("XSDT", root_body<uint64_t>({0x5000000000}))},
        {"SRAT length past memory", 0x7f020000, [] { auto t = table_bytes("SRAT", {}); uint32_t l = 0x7fffffff;
              memcpy(&t[4], &l, 4); return t; }()},
        {"XSDT checksum", 0x7f002000, [] { auto t = table_bytes("XSDT", root_body<uint64_t>({0x7f020000})); t[9]++;
              return t; }()},
        {"XSDT signature", 0x7f002000, [] { auto t = table_bytes("XSDT", root_body<uint64_t>({0x7f020000})); t[0] = 'R';
              // Turning X into R lowers the byte sum by 6, and adding 6 to the checksum byte makes
              // up for it. The sum stays right and the signature alone is wrong.
              t[9] += 'X' - 'R'; return t; }()},
        {"XSDT length past memory", 0x7f002000, [] { auto t = table_bytes("XSDT", root_body<uint64_t>({0x7f020000}));
              uint32_t l = 0xfffffff0; memcpy(&t[4], &l, 4); return t; }()},
        {"RSDP checksum", 0x7f000000, [] { auto b = rsdp_bytes(2, 0x7f001000, 0x7f002000); b[8]++; return b; }()},
        {"RSDP signature", 0x7f000000, [] { auto b = rsdp_bytes(2, 0x7f001000, 0x7f002000); b[0] = 'X'; return b; }()},
    };
    for (const Case &c : cases) {
        // Run again for each case to restore the tables that the case before overwrote.
        SetUp();
        put(c.at, c.bytes);
        // The RSDT's SRAT would give 1, so 0 also shows that a damaged XSDT does not lead to a
        // fallback on the RSDT.
        EXPECT_EQ(srat_immovable_regions(), 0u) << c.name;
        // The zero-length case has a valid range ahead of the bad sub-table, so ranges already
        // recorded must be dropped as well.
        EXPECT_EQ(immovable_range_count, 0u) << c.name;
    }
}

TEST_F(SratTest, RootTableAddressOutOfReachCountsAsNone) {
    phys_reach_end = UINT64_C(1) << 40;
    // The addresses are the first one out of reach, a non-canonical one, and one with 32 bytes
    // left before the 64-bit wrap, too few for a 36-byte header.
    for (uint64_t xsdt : {UINT64_C(1) << 40, UINT64_C(0x800000000000), UINT64_C(0xffffffffffffffe0)}) {
        put(0x7f000000, rsdp_bytes(2, 0x7f001000, xsdt));
        // Unlike a damaged XSDT, an unreachable one is treated as absent, so the RSDT is used.
        EXPECT_EQ(srat_immovable_regions(), 1u) << std::hex << xsdt;  // the RSDT's SRAT
    }
}

TEST_F(SratTest, TableLengthsAreBounded) {
    // An SRAT of one immovable range padded with hot-pluggable ones, just within the bound and
    // just beyond it.
    sim.add(0x80000000, 2 * ACPI_TABLE_LENGTH_MAX);
    // The SRAT gets a region twice the bound in size, so the length bound decides the outcome and
    // not the end of memory.
    put(0x7f002000, table_bytes("XSDT", root_body<uint64_t>({0x80000000})));
    for (uint32_t over : {0u, 40u}) {
        std::vector<std::vector<uint8_t>> subs = {memory_affinity({0, 0x1000, 1})};
        // The 48 bytes are the header and the reserved part, and the + 1 is the sub-table about to
        // be added. With over = 0 the table is the largest that fits; with 40 it gains one more
        // sub-table and passes the bound.
        while ((subs.size() + 1) * 40 + 48 <= ACPI_TABLE_LENGTH_MAX + over)
            subs.push_back(memory_affinity({0, 0x1000, 3}));
        put(0x80000000, table_bytes("SRAT", srat_body(subs)));
        EXPECT_EQ(srat_immovable_regions(), over ? 0u : 1u) << over;
    }
}

TEST_F(SratTest, RecordLimit) {
    // 2047 ranges are the most that can be recorded. One more gives 0, not the first 2047.
    for (uint32_t n : {2047u, 2048u}) {
        std::vector<std::vector<uint8_t>> subs;
        // The ranges are 1 MiB long and start 1 GiB apart, so no two touch and each needs its own
        // record.
        for (uint32_t i = 0; i < n; i++)
            subs.push_back(memory_affinity({(uint64_t)i << 30, 1 << 20, 1}));
        put(0x7f020000, table_bytes("SRAT", srat_body(subs)));
        EXPECT_EQ(srat_immovable_regions(), n == 2047 ? 2047u : 0u) << n;
    }
}

// ---------------------------------------------------------------- the extra-data walk
TEST_F(AcpiTest, ExtraDataWalkIsBounded) {
    sim.add(0x100000000, 0x1000);
    auto node_at = [&](uint64_t at, uint64_t next, uint32_t len) {
        sim.put_value<uint64_t>(at, next);
        sim.put_value<uint32_t>(at + 12, len);
    };
    struct Walk {
        uint32_t nodes;
        bool cut;
    };
    auto walk = [&](uint64_t first) {
        page.header.extra_data = first;
        Walk w{0, false};
        extra_data_cursor c = extra_data_begin(&page);
        while (extra_data_step(&c, nullptr))
            w.nodes++;
        w.cut = c.cut;
        EXPECT_EQ(extra_data_list_cut(&page), w.cut);
        return w;
    };
    node_at(0x1000, 0x2000, 8);
    node_at(0x2000, 0, 0);
    node_at(0x3000, 0x3000, 0);
    node_at(0x5000, 0x100000000, 0);
    node_at(0x100000000, 0, 0);
    node_at(0x7000, 0x200000, 0);  // beyond the simulated first MiB
    // Memory on both sides of 4 GiB, with a node whose header lies below and whose data runs past:
    // only the bound on the node's end refuses it.
    sim.add(0xfffff000, 0x2000);
    node_at(0xfffffff0, 0, 0x10);
    for (uint64_t i = 0; i < EXTRA_DATA_NODES_MAX + 1; i++)
        node_at(0x10000 + 16 * i, i + 1 == EXTRA_DATA_NODES_MAX ? 0 : 0x10000 + 16 * (i + 1), 0);
    struct Case {
        const char *name;
        uint64_t first;
        bool high_nodes;
        uint64_t reach_end;
        Walk want;
    } cases[] = {
        {"no list", 0, false, 0, {0, false}},
        {"two nodes", 0x1000, false, 0, {2, false}},
        {"a loop", 0x3000, false, 0, {EXTRA_DATA_NODES_MAX, true}},
        {"the longest list", 0x10000, false, 0, {EXTRA_DATA_NODES_MAX, false}},
        {"a node past 4 GiB", 0x5000, false, 0, {1, true}},
        {"a node past 4 GiB, read through the boot map", 0x5000, true, 0, {2, false}},
        {"a node past the physical reach", 0x5000, true, 0x100000000, {1, true}},
        {"a node whose data crosses 4 GiB", 0xfffffff0, false, 0, {0, true}},
        {"the same node read through the boot map", 0xfffffff0, true, 0, {1, false}},
        {"a node outside memory", 0x7000, false, 0, {1, true}},
    };
    for (const Case &c : cases) {
        extra_data_high_nodes = c.high_nodes;
        phys_reach_end = c.reach_end;
        const Walk w = walk(c.first);
        EXPECT_EQ(w.nodes, c.want.nodes) << c.name;
        EXPECT_EQ(w.cut, c.want.cut) << c.name;
    }
    // One more node than the walk takes: cut.
    extra_data_high_nodes = false;
    phys_reach_end = 0;
    node_at(0x10000 + 16 * (EXTRA_DATA_NODES_MAX - 1), 0x10000 + 16 * EXTRA_DATA_NODES_MAX, 0);
    EXPECT_TRUE(walk(0x10000).cut);
    // The walk itself never prints: the driver warns once the console is there.
    EXPECT_EQ(console(), "");
}

}  // namespace
