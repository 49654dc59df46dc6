// SMBIOS entry points, the bounded structure walk, strings, OEM strings and the field cache.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-string.h"
#include "smbios.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One structure: type, formatted part of `length` bytes (header included, rest from `body`,
// zero-padded), then the strings; no strings gives the double NUL.
Bytes structure(uint8_t type, uint8_t length, const std::vector<std::string> &strings, Bytes body = {}) {
    // The length must be at least 4, because the header is written without a check.
    Bytes b(length, 0);
    b[0] = type;
    b[1] = length;
    // The handle 0x1234, low byte first.
    b[2] = 0x34;
    b[3] = 0x12;
    // body[0] lands at offset 4, right after the header. Whatever does not fit in the formatted
    // part is dropped.
    for (size_t i = 0; i < body.size() && 4 + i < length; i++)
        b[4 + i] = body[i];
    if (strings.empty()) {
        b.push_back(0);
        b.push_back(0);
    }
    // Each string carries its own NUL and one more closes the set: { "a", "b" } becomes a, NUL, b,
    // NUL, NUL.
    for (auto &s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    if (!strings.empty())
        b.push_back(0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 4-byte header and two NULs, 6 bytes in all.
Bytes end_structure() {
    return structure(127, 4, {});
}

// The table is placed so that its declared size ends right before an inaccessible page, below
// 4 GiB (so the 32-bit entry point can address it): any read past the end faults.
constexpr size_t kArenaPages = 16, kPage = 4096;
uint8_t *arena() {
    // Mapped once and shared by all tests, so a table must fit in 16 * 4096 = 65536 bytes.
    static uint8_t *a = [] {
        void *p = mmap(nullptr, (kArenaPages + 1) * kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED)
            abort();
        // The extra page after the arena loses all access. A read one byte too far then stops the
        // test with a fault instead of passing unnoticed.
        mprotect((uint8_t *)p + kArenaPages * kPage, kPage, PROT_NONE);
        return (uint8_t *)p;
    }();
    return a;
}

class Smbios : public testing::Test {
protected:
    // A zeroed system table has no configuration tables, which is the state NoTables relies on.
    // The field cache is global and loads only once, so it must be reset or a later test would see
    // the strings of an earlier one.
    void SetUp() override {
        memset(&st, 0, sizeof(st));
        ST = &st;
        smbios_chid_fields_loaded = 0;
        smbios_chid_fields = {};
    }
    // st dies with the fixture, so the global pointer must not outlive it.
    void TearDown() override { ST = nullptr; }

    // Publishes table through an SMBIOS 3 entry point (length byte len3) and/or an SMBIOS 2 one.
    void publish(Bytes t, bool v3 = true, uint8_t len3 = 0x18, bool v2 = false, uint8_t len2 = 0x1f,
                 uint64_t size_override = UINT64_MAX) {
        uint64_t size = size_override != UINT64_MAX ? size_override : t.size();
        // A size_override cuts the table short or extends it with zeros. UINT64_MAX stands for the
        // table's natural size.
        t.resize(size);
        // Aligned to the end and not to the start, so the last byte of the table touches the
        // inaccessible page.
        uint8_t *placed = arena() + kArenaPages * kPage - size;
        memcpy(placed, t.data(), size);
        // The walk sees the copy in the arena. Offsets are taken from table_at, while table only
        // keeps the contents and size for the test.
        table_at = placed;
        table = std::move(t);
        uint64_t addr = (uint64_t)(uintptr_t)placed;
        entries.clear();
        if (v3) {
            ep3.assign(0x18, 0);
            memcpy(ep3.data(), "_SM3_", 5);
            ep3[6] = len3;
            uint32_t s32 = (uint32_t)size;
            memcpy(&ep3[0x0c], &s32, 4);
            memcpy(&ep3[0x10], &addr, 8);
            entries.push_back({ EFI_SMBIOS3_TABLE_GUID, ep3.data() });
        }
        if (v2) {
            ep2.assign(0x1f, 0);
            memcpy(ep2.data(), "_SM_", 4);
            ep2[5] = len2;
            uint16_t s16 = (uint16_t)size;
            memcpy(&ep2[0x16], &s16, 2);
            // Loses nothing, because the arena is mapped at a low address.
            uint32_t a32 = (uint32_t)addr;
            memcpy(&ep2[0x18], &a32, 4);
            entries.push_back({ EFI_SMBIOS_TABLE_GUID, ep2.data() });
        }
        // Set last, because adding entries can move the vector's storage and data() must be the
        // final address.
        st.NumberOfTableEntries = entries.size();
        st.ConfigurationTable = entries.data();
    }

    EFI_SYSTEM_TABLE st;
    Bytes table, ep3, ep2;
    const uint8_t *table_at = nullptr;
    std::vector<EFI_CONFIGURATION_TABLE> entries;
};

TEST_F(Smbios, NoTables) {
    // A value that can't be left by accident: the search must write 0 on failure.
    uint64_t left = 99;
    EXPECT_EQ(smbios_find_structure(1, 0, &left), nullptr);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(smbios_find_oem_string("x"), nullptr);
}

TEST_F(Smbios, FindsTypeAndLeft) {
    Bytes t = cat({ structure(0, 0x18, { "BIOS vendor", "1.0" }), structure(1, 27, { "Maker", "Box" }),
                    end_structure() });
    publish(t);
    uint64_t left = 0;
    const smbios_header *h = smbios_find_structure(1, 27, &left);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, 1);
    // The first structure takes 24 formatted bytes, 12 for "BIOS vendor" with its NUL, 4 for "1.0"
    // and 1 for the end of the set, so type 1 starts at offset 41. Of the 85 bytes in the table,
    // 44 are left from there.
    EXPECT_EQ((const uint8_t *)h - table_at, 0x18 + 12 + 4 + 1);
    EXPECT_EQ(left, table.size() - ((const uint8_t *)h - table_at));
    // The second argument is the smallest acceptable length: 27 bytes do not satisfy 28.
    EXPECT_EQ(smbios_find_structure(1, 28, &left), nullptr);
    EXPECT_EQ(left, 0u);
    // The end structure stops the walk, also when asked for.
    EXPECT_EQ(smbios_find_structure(127, 0, nullptr), nullptr);
    EXPECT_EQ(smbios_find_structure(2, 0, nullptr), nullptr);
}

TEST_F(Smbios, EntryPointChoice) {
    Bytes t = cat({ structure(1, 27, {}), end_structure() });

    publish(t, true, 0x18, false);
    EXPECT_NE(smbios_find_structure(1, 0, nullptr), nullptr);

    // An SMBIOS 3 entry point whose length byte is too large falls back to the 32-bit one.
    publish(t, true, 0x19, false);
    EXPECT_EQ(smbios_find_structure(1, 0, nullptr), nullptr);

    publish(t, true, 0x19, true, 0x1f);
    EXPECT_NE(smbios_find_structure(1, 0, nullptr), nullptr);
    // The same limit for the 32-bit entry point: 0x1f is accepted, 0x20 is not.
    publish(t, false, 0, true, 0x20);
    EXPECT_EQ(smbios_find_structure(1, 0, nullptr), nullptr);

    // Both published: the SMBIOS 3 one is used (here it points at a table without type 1).
    publish(t, true, 0x18, true, 0x1f);
    Bytes other = cat({ structure(2, 8, {}), end_structure() });
    // The published table sits at the far end of the arena, so a second one at its start does not
    // overlap it.
    uint8_t *low = arena();
    memcpy(low, other.data(), other.size());
    uint64_t a64 = (uint64_t)(uintptr_t)low;
    uint32_t s32 = (uint32_t)other.size();
    // Changes the entry point in place. The SMBIOS 2 one still leads to the table with type 1, so
    // the null below shows that the two are not searched one after the other.
    memcpy(&ep3[0x10], &a64, 8);
    memcpy(&ep3[0x0c], &s32, 4);
    EXPECT_EQ(smbios_find_structure(1, 0, nullptr), nullptr);
    EXPECT_NE(smbios_find_structure(2, 0, nullptr), nullptr);

    // A bad anchor.
    publish(t);
    // Spoils only the fifth character, so the whole anchor has to be compared.
    ep3[4] = 'X';
    EXPECT_EQ(smbios_find_structure(1, 0, nullptr), nullptr);

    // A table address of 0.
    publish(t);
    memset(&ep3[0x10], 0, 8);
    EXPECT_EQ(smbios_find_structure(1, 0, nullptr), nullptr);
}

TEST_F(Smbios, Smbios2EntryPointFields) {
    // Place the table below 4 GiB via the 32-bit entry point only when the host allows it.
    Bytes t = cat({ structure(2, 8, { "Board" }), end_structure() });
    publish(t, false, 0, true, 0x1f);
    uint64_t left = 0;
    EXPECT_NE(smbios_find_structure(2, 8, &left), nullptr);
    // The wanted structure comes first, so left covers the whole table.
    EXPECT_EQ(left, table.size());
}

TEST_F(Smbios, WalkOverMalformedTables) {
    Bytes good = structure(1, 27, { "M" });
    struct Case {
        const char *what;
        Bytes table;
        uint64_t size;
        bool found;
    };
    Bytes no_strings = structure(0, 0x18, {});
    Bytes unterminated = structure(0, 0x18, { "abc" });
    unterminated.pop_back(); // drop the set's final NUL: the string set runs into the next header
    // A formatted part of 24 bytes followed by letters without any NUL, so the search for the end
    // of the string meets the end of the table.
    Bytes open_string = { 0, 0x18 };
    open_string.resize(0x18, 0);
    open_string[1] = 0x18;
    for (char ch : std::string("abcdef"))
        open_string.push_back((uint8_t)ch);

    Case cases[] = {
        { "no strings before the wanted one", cat({ no_strings, good }), 0, true },
        { "strings before the wanted one", cat({ structure(0, 0x18, { "a", "b" }), good }), 0, true },
        { "string set without its empty string at the table end",
          cat({ structure(0, 0x18, { "a" }) }), 0, false },
        { "string running to the table end", cat({ open_string }), 0, false },
        { "fewer than 4 bytes left", Bytes{ 1, 27, 0 }, 0, false },
        { "length byte beyond the table", Bytes{ 1, 200, 0, 0, 0, 0 }, 0, false },
        { "one byte after the formatted part", cat({ structure(0, 0x18, {}), good }), 0x19, false },
        { "table size cuts the wanted structure", cat({ no_strings, good }), (uint64_t)no_strings.size() + 20,
          false },
    };
    for (auto &c : cases) {
        // A size of 0 in a case means the full table. 0x19 keeps 24 formatted bytes and just one
        // of the two NULs. 26 + 20 = 46 keeps the wanted header but only 20 of its 27 bytes, so a
        // structure must fit entirely to be found.
        publish(c.table, true, 0x18, false, 0, c.size ? c.size : UINT64_MAX);
        uint64_t left = 7;
        const smbios_header *h = smbios_find_structure(1, 27, &left);
        EXPECT_EQ(h != nullptr, c.found) << c.what;
        if (!h)
            EXPECT_EQ(left, 0u) << c.what;
    }

    // A set whose final NUL is missing swallows the following header: the walk never reads
    // past the table even then.
    publish(cat({ unterminated }));
    // The table ends right after the NUL of "abc", so looking for the closing NUL without a bounds
    // check would touch the inaccessible page.
    EXPECT_EQ(smbios_find_structure(1, 0, nullptr), nullptr);
}

TEST_F(Smbios, FirstStructureOfTypeDecides) {
    publish(cat({ structure(1, 25, { "Old" }), structure(1, 27, { "New" }), end_structure() }));
    // The first type 1 structure has 25 bytes and is too short. The search gives up there and does
    // not go on to the longer one behind it.
    EXPECT_EQ(smbios_find_structure(1, 27, nullptr), nullptr);
    EXPECT_NE(smbios_find_structure(1, 25, nullptr), nullptr);
}

TEST_F(Smbios, Strings) {
    publish(cat({ structure(1, 27, { "one", "two", "three" }), end_structure() }));
    uint64_t left = 0;
    const smbios_header *h = smbios_find_structure(1, 27, &left);
    ASSERT_NE(h, nullptr);
    // String numbers start at 1, and 0 means that the field has no string.
    EXPECT_EQ(smbios_get_string(h, 0, left), nullptr);
    EXPECT_STREQ(smbios_get_string(h, 1, left), "one");
    EXPECT_STREQ(smbios_get_string(h, 3, left), "three");
    EXPECT_EQ(smbios_get_string(h, 4, left), nullptr);
    EXPECT_EQ(smbios_get_string(h, 255, left), nullptr);
    // Bounded by left: a string cut by the end gives null.
    EXPECT_STREQ(smbios_get_string(h, 1, 27 + 4), "one");
    EXPECT_EQ(smbios_get_string(h, 1, 27 + 3), nullptr);
    EXPECT_EQ(smbios_get_string(h, 1, 27), nullptr);
}

TEST_F(Smbios, OemString) {
    const char *key = "io.kelvarn.stub.kernel-cmdline-extra";
    struct {
        std::vector<std::string> strings;
        const char *expected;
    } cases[] = {
        { { "io.kelvarn.stub.kernel-cmdline-extra=quiet splash" }, "quiet splash" },
        { { "other=1", "io.kelvarn.stub.kernel-cmdline-extra=a", "io.kelvarn.stub.kernel-cmdline-extra=b" },
          "a" },
        { { "io.kelvarn.stub.kernel-cmdline-extra" }, nullptr },
        { { "io.kelvarn.stub.kernel-cmdline-extra=" }, "" },
        { { "x io.kelvarn.stub.kernel-cmdline-extra=a" }, nullptr },
        { { "io.kelvarn.stub.kernel-cmdline-extraX=a" }, nullptr },
        { {}, nullptr },
    };
    for (auto &c : cases) {
        // The byte at offset 4 holds the number of strings, so the shortest usable structure has 5
        // bytes.
        Bytes oem = structure(11, 5, c.strings, { (uint8_t)c.strings.size() });
        publish(cat({ structure(0, 0x18, { "v" }), oem, end_structure() }));
        const char *v = smbios_find_oem_string(key);
        // The key must start the string and be followed directly by "=", and the first match wins.
        // An empty value gives "", which is different from null for a missing key.
        if (c.expected) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.expected);
        } else
            EXPECT_EQ(v, nullptr);
    }

    // Too short an OEM structure, and one truncated in the middle of its value.
    publish(cat({ structure(11, 4, { "io.kelvarn.stub.kernel-cmdline-extra=a" }), end_structure() }));
    EXPECT_EQ(smbios_find_oem_string(key), nullptr);
    Bytes cut = structure(11, 5, { "io.kelvarn.stub.kernel-cmdline-extra=abc" }, { 1 });
    // Drops both NULs and the "c", so the value "ab" runs up to the inaccessible page. It must be
    // refused, not returned without an end.
    cut.resize(cut.size() - 3);
    publish(cut);
    EXPECT_EQ(smbios_find_oem_string(key), nullptr);
}

TEST_F(Smbios, ChidFieldsLoadedOnce) {
    Bytes sys = structure(1, 27, { "Maker", "Box", "SKU1", "Fam" }, {});
    // These bytes are string numbers, not text. Offset 0x1a is the last byte of a 27-byte
    // structure, so the family is only there from that length on.
    sys[4] = 1;
    sys[5] = 2;
    sys[0x19] = 3;
    sys[0x1a] = 4;
    Bytes board = structure(2, 8, { "BoardCo", "B1" });
    board[4] = 1;
    board[5] = 2;
    publish(cat({ sys, board, end_structure() }));

    smbios_chid_fields_load();
    EXPECT_EQ(smbios_chid_fields_loaded, 1);
    EXPECT_STREQ(smbios_chid_fields.manufacturer, "Maker");
    EXPECT_STREQ(smbios_chid_fields.product_name, "Box");
    EXPECT_STREQ(smbios_chid_fields.sku, "SKU1");
    EXPECT_STREQ(smbios_chid_fields.family, "Fam");
    EXPECT_STREQ(smbios_chid_fields.baseboard_manufacturer, "BoardCo");
    EXPECT_STREQ(smbios_chid_fields.baseboard_product, "B1");

    // Loaded once: a new table is not looked at.
    st.NumberOfTableEntries = 0;
    smbios_chid_fields_load();
    EXPECT_STREQ(smbios_chid_fields.manufacturer, "Maker");
}

TEST_F(Smbios, ChidFieldsOfShortStructuresAreNull) {
    // 25 bytes end just before offset 0x19. The structure is then not used at all: even the
    // manufacturer at offset 4, which is present, stays null.
    Bytes sys = structure(1, 25, { "Maker" });
    sys[4] = 1;
    publish(cat({ sys, structure(1, 27, { "Later" }), end_structure() }));
    smbios_chid_fields_load();
    // The flag is set although no field was found, so an empty result is cached as well.
    EXPECT_EQ(smbios_chid_fields_loaded, 1);
    EXPECT_EQ(smbios_chid_fields.manufacturer, nullptr);
    EXPECT_EQ(smbios_chid_fields.family, nullptr);
    EXPECT_EQ(smbios_chid_fields.baseboard_product, nullptr);
}

} // namespace
