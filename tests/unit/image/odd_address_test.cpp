// Bytes a loader or the firmware lays out may lie at any address: the load options (after an
// EFI_LOAD_OPTION record their text starts wherever its device path ends) and the nodes of the
// extra-data list. They are read at odd addresses here; a read through a typed pointer there is
// undefined behaviour, which ends the test under the sanitiser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "placement-fixture.h"
#include "stub-firmware.h"
#include "stub-options.h"

namespace {

std::vector<uint8_t> units_of(const std::u16string &u) {
    std::vector<uint8_t> v(u.size() * 2);
    memcpy(v.data(), u.data(), v.size());
    return v;
}

// An EFI_LOAD_OPTION record whose device path (one end node) is `path_length` bytes long, so
// that its optional data, `text`, starts at offset 8 + path_length.
std::vector<uint8_t> load_option_record(uint16_t path_length, const std::u16string &text) {
    std::vector<uint8_t> r = {1, 0, 0, 0, (uint8_t)path_length, (uint8_t)(path_length >> 8), 0, 0};
    std::vector<uint8_t> end_node(path_length);
    end_node[0] = 0x7f;
    end_node[1] = 0xff;
    end_node[2] = (uint8_t)path_length;
    r.insert(r.end(), end_node.begin(), end_node.end());
    const std::vector<uint8_t> t = units_of(text);
    r.insert(r.end(), t.begin(), t.end());
    return r;
}

struct OddLoadOptionsTest : testing::Test {
    fake::Firmware fw;

    OddLoadOptionsTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        stub_options = {};
    }
    ~OddLoadOptionsTest() override { efi_system_table = nullptr; }

    // The command line made from `raw` placed `offset` bytes into a buffer of the test's own.
    std::string convert_at(const std::vector<uint8_t> &raw, size_t offset) {
        std::vector<uint8_t> buffer(offset + raw.size());
        memcpy(buffer.data() + offset, raw.data(), raw.size());
        fake::ImageSpec spec;
        spec.has_load_options = false;
        EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(fw.make_image(spec));
        li->LoadOptions = buffer.data() + offset;
        li->LoadOptionsSize = (uint32_t)raw.size();
        char *c = load_options_to_cmdline(li);
        EXPECT_NE(c, nullptr);
        if (!c)
            return "<null>";
        std::string s(c);
        fw.bs->FreePool(c);
        return s;
    }
};

TEST_F(OddLoadOptionsTest, TextAtAnyAddress) {
    const std::u16string text = u"root=/dev/sda \u00e9\xd83d\xde00 \"q r\"";
    const std::string want = "root=/dev/sda \xc3\xa9\xf0\x9f\x98\x80 \"q r\"";
    struct Case {
        const char *name;
        std::vector<uint8_t> raw;
        size_t offset;
    } cases[] = {
        {"plain text at an odd address", units_of(text), 1},
        {"plain text at an address of 2 mod 4", units_of(text), 2},
        {"a record whose text starts at an odd offset", load_option_record(5, text), 0},
        {"a record at an odd address, its text at an even offset", load_option_record(5, text), 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(convert_at(c.raw, c.offset), want) << c.name;
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

class OddExtraDataTest : public BootPageTest {
protected:
    void SetUp() override {
        BootPageTest::SetUp();
        sim.add(0, 0x10000);
        sim.add(0x7f000000, 0x2000);  // a 64-bit system table and its configuration tables
    }
    void node_at(uint64_t at, uint64_t next, uint32_t type, const std::vector<uint8_t> &data) {
        sim.put_value<uint64_t>(at, next);
        sim.put_value<uint32_t>(at + 8, type);
        sim.put_value<uint32_t>(at + 12, (uint32_t)data.size());
        if (!data.empty())
            sim.put(at + 16, data.data(), data.size());
    }
};

TEST_F(OddExtraDataTest, NodesAtOddAddressesAreWalkedAndRead) {
    memcpy(page.firmware.signature, FIRMWARE_SIGNATURE_64, 4);
    page.firmware.system_table_low = 0x7f000000;
    sim.put_value<uint64_t>(0x7f000000 + 0x68, 1);
    sim.put_value<uint64_t>(0x7f000000 + 0x70, 0x7f001000);

    // An unrelated node at an odd address, then an EFI-information node at 2 mod 4 whose table
    // address (at an odd address too) replaces the system table's.
    std::vector<uint8_t> efi_info(0x18);
    const uint64_t node_tables = UINT64_C(0x7f001800);
    memcpy(&efi_info[EXTRA_DATA_EFI_TABLES_ADDRESS_OFFSET], &node_tables, 8);
    node_at(0x1001, 0x2003, EXTRA_DATA_CC_BLOB, {1, 2, 3});
    node_at(0x2003, 0x3006, EXTRA_DATA_EFI_TABLES, efi_info);
    node_at(0x3006, 0, EXTRA_DATA_E820_EXTENSION, {});
    page.header.extra_data = 0x1001;

    std::vector<uint64_t> seen;
    extra_data_cursor cursor = extra_data_begin(&page);
    uint64_t at = 0;
    while (const extra_data_node *node = extra_data_step(&cursor, &at)) {
        seen.push_back(at);
        EXPECT_EQ(extra_data_payload(node), sim.at(at + 16));
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{0x1001, 0x2003, 0x3006}));
    EXPECT_FALSE(cursor.cut);

    uint64_t tables = 0;
    uint32_t count = 0;
    ASSERT_EQ(firmware_info_config_tables(&page, &tables, &count), 0);
    EXPECT_EQ(tables, node_tables);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(console(), "");
}

}  // namespace
