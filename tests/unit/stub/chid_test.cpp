// Hardware IDs against a reference built on OpenSSL's SHA-1, field normalisation, and matching
// this machine's IDs against `.hwids` tables.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "chid.h"
#include "smbios-entry.h"
#include "efi-string.h"
#include "fake-firmware.h"
#include "smbios.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- reference

// Field masks per type as published for the `.hwids` format (bit n = field n: manufacturer,
// family, product name, SKU, baseboard manufacturer, baseboard product).
constexpr std::array<uint32_t, 15> kMasks = { 0, 0, 0, 0x3f, 0x0f, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0, 0x31, 0 };

// Name-based UUID (version 5) in the namespace 70ffd812-4c7f-4c7d-0000-000000000000 over the
// selected fields as UTF-16LE joined by "&", stored in EFI GUID byte order.
std::array<uint8_t, 16> reference_chid(uint32_t mask, const std::array<std::u16string, 6> &fields) {
    std::array<uint8_t, 16> out{};
    if (mask == 0)
        return out;
    Bytes msg = { 0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0 };
    bool first = true;
    for (int n = 0; n < 6; n++) {
        if (!(mask & (1u << n)))
            continue;
        std::u16string part = (first ? u"" : u"&") + fields[n];
        first = false;
        for (char16_t c : part) {
            msg.push_back(c & 0xff);
            msg.push_back(c >> 8);
        }
    }
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1(msg.data(), msg.size(), d);
    d[6] = (d[6] & 0x0f) | 0x50;
    d[8] = (d[8] & 0x3f) | 0x80;
    // time_low, time_mid, time_hi_and_version little-endian; the rest as is.
    const int order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
    for (int i = 0; i < 16; i++)
        out[i] = d[order[i]];
    return out;
}

std::u16string u16_or_empty(const CHAR16 *s) {
    return s ? std::u16string(s) : std::u16string();
}

// ---------------------------------------------------------------- SMBIOS fixture

Bytes smbios_structure(uint8_t type, uint8_t length, std::vector<std::pair<size_t, std::string>> strings) {
    Bytes b(length, 0);
    b[0] = type;
    b[1] = length;
    uint8_t number = 1;
    Bytes set;
    for (auto &[at, s] : strings) {
        b[at] = number++;
        set.insert(set.end(), s.begin(), s.end());
        set.push_back(0);
    }
    if (set.empty())
        set.push_back(0);
    set.push_back(0);
    b.insert(b.end(), set.begin(), set.end());
    return b;
}

struct Machine {
    std::optional<std::string> manufacturer, family, product, sku, board_vendor, board_product;
};

class Chids : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        smbios_chid_fields_loaded = 0;
        smbios_chid_fields = {};
    }
    void TearDown() override {
        smbios_chid_fields_loaded = 0;
        smbios_chid_fields = {};
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    // Publishes type 1 (27 bytes) and type 2 (8 bytes) structures through an SMBIOS 3 entry point.
    void publish(const Machine &m) {
        std::vector<std::pair<size_t, std::string>> s1, s2;
        if (m.manufacturer) s1.push_back({ 4, *m.manufacturer });
        if (m.product) s1.push_back({ 5, *m.product });
        if (m.sku) s1.push_back({ 0x19, *m.sku });
        if (m.family) s1.push_back({ 0x1a, *m.family });
        if (m.board_vendor) s2.push_back({ 4, *m.board_vendor });
        if (m.board_product) s2.push_back({ 5, *m.board_product });
        table = smbios_structure(1, 27, s1);
        Bytes t2 = smbios_structure(2, 8, s2), end = smbios_structure(127, 4, {});
        table.insert(table.end(), t2.begin(), t2.end());
        table.insert(table.end(), end.begin(), end.end());
        ep = smbios3_entry_point(table);
        ASSERT_EQ(BS->InstallConfigurationTable((EFI_GUID *)&EFI_SMBIOS3_TABLE_GUID, ep.data()), EFI_SUCCESS);
    }

    // The machine's IDs as the reference computes them from already normalised fields.
    static std::array<std::array<uint8_t, 16>, 15> reference(const std::array<std::u16string, 6> &f) {
        std::array<std::array<uint8_t, 16>, 15> r;
        for (size_t t = 0; t < 15; t++)
            r[t] = reference_chid(kMasks[t], f);
        return r;
    }

    fake::Firmware fw;
    Bytes table, ep;
};

// A `.hwids` table of records (descriptor, CHID, compatible offset) followed by `tail` bytes.
struct Record {
    uint32_t descriptor;
    std::array<uint8_t, 16> chid;
    uint32_t compatible_offset = 0;
};
Bytes hwids_table(const std::vector<Record> &records, Bytes tail = Bytes(28, 0)) {
    Bytes b;
    for (auto &r : records) {
        Bytes e(28, 0);
        memcpy(e.data(), &r.descriptor, 4);
        memcpy(e.data() + 4, r.chid.data(), 16);
        memcpy(e.data() + 24, &r.compatible_offset, 4);
        b.insert(b.end(), e.begin(), e.end());
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

constexpr uint32_t kDt = 0x1000001c;

TEST(ChidTables, MasksAndOrder) {
    for (size_t t = 0; t < 15; t++)
        EXPECT_EQ(chid_type_masks[t], kMasks[t]) << "type " << t;
    const uint8_t order[9] = { 3, 6, 8, 10, 4, 5, 7, 9, 11 };
    EXPECT_EQ(memcmp(chid_match_order, order, 9), 0);
    EXPECT_EQ(sizeof(hwids_entry), 28u);
}

TEST_F(Chids, Normalize) {
    struct Case {
        const char *in;
        std::optional<std::u16string> out;
    } cases[] = {
        { " 0XYZ ", u"XYZ" },
        { "  00042 ", u"42" },
        { "0000", std::nullopt },
        { "   ", std::nullopt },
        { "", std::nullopt },
        { "0 A", u" A" },           // the space after the zero stays
        { "\tX\t", u"\tX\t" },      // only 0x20 is trimmed
        { "A 0", u"A 0" },          // zeros are skipped at the start only
        { "Gr\xc3\xb6\xc3\x9f" "e  ", u"Gr\u00f6\u00dfe" },
        { nullptr, u"" },
    };
    for (auto &c : cases) {
        CHAR16 *r = chid_field_normalize(c.in);
        if (c.out) {
            ASSERT_NE(r, nullptr) << (c.in ? c.in : "(null)");
            EXPECT_EQ(std::u16string(r), *c.out) << (c.in ? c.in : "(null)");
        } else
            EXPECT_EQ(r, nullptr) << c.in;
        pool_free(r);
    }
}

// Every type against the reference, for several field sets (empty and absent fields included).
TEST_F(Chids, CalculateMatchesReferenceForEveryType) {
    const std::array<std::u16string, 6> sets[] = {
        { u"XYZ", u"Family", u"Product 9", u"SKU-1", u"Board Inc", u"MB-7" },
        { u"Maker", u"", u"Box", u"", u"", u"" },
        { u"", u"", u"", u"", u"", u"" },
        { u"\u00c4rger", u"F", u"P", u"S", u"B", u"Q" },
    };
    for (auto &set : sets) {
        const CHAR16 *f[6];
        for (int i = 0; i < 6; i++)
            f[i] = set[i].empty() ? nullptr : (const CHAR16 *)set[i].c_str();
        chid_value got[CHID_TYPES_MAX];
        chid_calculate(f, got);
        auto want = reference(set);
        for (size_t t = 0; t < 15; t++)
            EXPECT_EQ(memcmp(got[t].bytes, want[t].data(), 16), 0) << "type " << t << " set " << &set - sets;
    }
}

// chid_match reads SMBIOS, normalises and matches; the record order and the type order decide.
TEST_F(Chids, MatchOrderAndBounds) {
    publish({ " 0XYZ ", std::nullopt /* family */, "Product", "SKU", "Board Inc", "MB" });
    // Normalised as chid_match sees them: manufacturer "XYZ", family absent.
    auto ids = reference({ u"XYZ", u"", u"Product", u"SKU", u"Board Inc", u"MB" });
    std::array<uint8_t, 16> other{};
    other[0] = 1;

    struct Case {
        const char *name;
        Bytes table;
        EFI_STATUS status;
        int index; // record matched
    } cases[] = {
        { "type 11 record before type 3: type 3 wins",
          hwids_table({ { kDt, ids[11] }, { kDt, ids[3] } }), EFI_SUCCESS, 1 },
        { "same id twice: the earlier", hwids_table({ { kDt, other }, { kDt, ids[9] }, { kDt, ids[9] } }),
          EFI_SUCCESS, 1 },
        { "type 13 only: no match", hwids_table({ { kDt, ids[13] } }), EFI_NOT_FOUND, -1 },
        { "all-zero id of a mask-0 type is never tried", hwids_table({ { kDt, ids[0] } }), EFI_NOT_FOUND, -1 },
        { "two records, 56 bytes, no terminator: only the first counts",
          hwids_table({ { kDt, other }, { kDt, ids[3] } }, {}), EFI_NOT_FOUND, -1 },
        { "two records, 57 bytes: both count", hwids_table({ { kDt, other }, { kDt, ids[3] } }, { 0 }),
          EFI_SUCCESS, 1 },
        { "descriptor 0 ends the table", hwids_table({ { 0, ids[3] }, { kDt, ids[3] } }), EFI_NOT_FOUND, -1 },
        { "unknown descriptor after a match", hwids_table({ { kDt, ids[3] }, { 0x1000001d, other } }),
          EFI_UNSUPPORTED, -1 },
        { "unknown descriptor after the terminator is not read",
          hwids_table({ { kDt, ids[4] }, { 0, other }, { 0x2000001c, other } }), EFI_SUCCESS, 0 },
        { "empty table", hwids_table({}), EFI_NOT_FOUND, -1 },
    };
    for (auto &c : cases) {
        // An exact-size heap copy, so ASan sees any read beyond the section.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.table.size() + 1]);
        memcpy(copy.get(), c.table.data(), c.table.size());
        const hwids_entry *e = nullptr;
        EXPECT_EQ(chid_match(copy.get(), c.table.size(), &e), c.status) << c.name;
        if (c.index >= 0)
            EXPECT_EQ((const uint8_t *)e, copy.get() + 28 * c.index) << c.name;
    }
    Bytes none;
    const hwids_entry *e = nullptr;
    uint8_t byte = 0;
    EXPECT_EQ(chid_match(&byte, 0, &e), EFI_NOT_FOUND);
}

// Without SMBIOS the IDs hash the namespace and separators alone.
TEST_F(Chids, NoSmbios) {
    auto ids = reference({ u"", u"", u"", u"", u"", u"" });
    Bytes t = hwids_table({ { kDt, ids[10] } });
    const hwids_entry *e = nullptr;
    EXPECT_EQ(chid_match(t.data(), t.size(), &e), EFI_SUCCESS);
    EXPECT_EQ((const uint8_t *)e, t.data());
}

TEST_F(Chids, CompatibleStringStaysInsideTheTable) {
    Bytes t = hwids_table({ { kDt, {}, 0 } }, Bytes(28, 0));
    size_t strings = t.size();
    const char text[] = "vendor,board";
    t.insert(t.end(), text, text + sizeof(text)); // with its NUL

    struct Case {
        uint64_t offset;
        size_t size;
        bool found;
    } cases[] = {
        { strings, t.size(), true },
        { strings + 7, t.size(), true },
        { 0, t.size(), false },                 // no compatible
        { strings, t.size() - 1, false },       // the NUL lies outside
        { t.size(), t.size(), false },          // starts at the end
        { UINT32_MAX, t.size(), false },
    };
    for (auto &c : cases) {
        uint32_t off = (uint32_t)c.offset;
        memcpy(t.data() + 24, &off, 4);
        const char *s = hwids_entry_compatible(t.data(), c.size, (const hwids_entry *)t.data());
        if (c.found)
            EXPECT_EQ(s, (const char *)t.data() + c.offset) << c.offset << "/" << c.size;
        else
            EXPECT_EQ(s, nullptr) << c.offset << "/" << c.size;
    }
}

TEST_F(Chids, NullTableIsFatal) {
    const hwids_entry *e = nullptr;
    EXPECT_EXIT(chid_match(nullptr, 28, &e), testing::ExitedWithCode(fake::kHaltExitCode), "hwids");
}

} // namespace
