// Device paths: node replacement, file paths, partition GUIDs and the text conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device-path-util.h"
#include "fake-firmware.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    size_t n = fake::device_path_size(dp);
    return Bytes((const uint8_t *)dp, (const uint8_t *)dp + n);
}

// A raw node with the given length field and payload.
Bytes raw_node(uint8_t type, uint8_t subtype, uint16_t length, Bytes payload = {}) {
    Bytes b = { type, subtype, (uint8_t)length, (uint8_t)(length >> 8) };
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
const Bytes kEnd = { 0x7f, 0xff, 4, 0 };

Bytes file_node(std::u16string_view name) {
    Bytes payload((const uint8_t *)name.data(), (const uint8_t *)(name.data() + name.size()));
    payload.push_back(0);
    payload.push_back(0);
    return raw_node(4, 4, (uint16_t)(4 + payload.size()), payload);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const EFI_DEVICE_PATH_PROTOCOL *dp(const Bytes &b) {
    return (const EFI_DEVICE_PATH_PROTOCOL *)b.data();
}

class DevicePathUtil : public testing::Test {
protected:
    void SetUp() override { fw.bind(ST, BS, RT); }
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    // device_path_to_str as a string ("<null>" for no text, "<error>" for a failure).
    std::u16string text(const Bytes &b) {
        CHAR16 *s = nullptr;
        if (device_path_to_str(dp(b), &s) != EFI_SUCCESS)
            return u"<error>";
        if (!s)
            return u"<null>";
        std::u16string r(s);
        BS->FreePool(s);
        return r;
    }

    fake::Firmware fw;
};

TEST_F(DevicePathUtil, ReplaceNode) {
    Bytes a = raw_node(1, 1, 6, { 0x00, 0x1f });
    Bytes hd = raw_node(4, 1, 42, Bytes(38, 0x11));
    Bytes path = cat({ a, hd, kEnd });
    Bytes repl = raw_node(4, 1, 42, Bytes(38, 0x22));

    struct {
        size_t node_offset;
        const Bytes *replacement;
        Bytes expected;
    } cases[] = {
        { 0, nullptr, kEnd },                         // cut at the first node: a lone end node
        { a.size(), nullptr, cat({ a, kEnd }) },       // cut at the hard-drive node
        { a.size(), &repl, cat({ a, repl, kEnd }) },  // replace it
        { a.size() + hd.size(), &repl, cat({ a, hd, repl, kEnd }) }, // at the end node: append
    };
    for (auto &c : cases) {
        EFI_DEVICE_PATH_PROTOCOL *out = device_path_replace_node(
            dp(path), (const EFI_DEVICE_PATH_PROTOCOL *)(path.data() + c.node_offset),
            c.replacement ? dp(*c.replacement) : nullptr);
        EXPECT_TRUE(fw.is_pool(out));
        EXPECT_EQ(bytes_of(out), c.expected);
        BS->FreePool(out);
    }
}

TEST_F(DevicePathUtil, MakeFileDevicePath) {
    // A device path with an end-of-instance node before the end: the instance end is kept.
    Bytes pci = raw_node(1, 1, 6, { 0, 2 });
    Bytes inst = raw_node(0x7f, 0x01, 4);
    Bytes device_path = cat({ pci, inst, pci, kEnd });
    EFI_HANDLE dev = fw.add_device(fake::DevicePath(dp(device_path)));

    EFI_DEVICE_PATH_PROTOCOL *out = nullptr;
    ASSERT_EQ(make_file_device_path(dev, u"\\loader\\addons\\a.addon.efi", &out), EFI_SUCCESS);
    Bytes node = file_node(u"\\loader\\addons\\a.addon.efi");
    EXPECT_EQ(node.size(), 58u);
    EXPECT_EQ(bytes_of(out), cat({ pci, inst, pci, node, kEnd }));
    BS->FreePool(out);

    // A device whose path is only an end node: one file node and the end.
    EFI_HANDLE bare = fw.add_device(fake::DevicePath());
    ASSERT_EQ(make_file_device_path(bare, u"x", &out), EFI_SUCCESS);
    EXPECT_EQ(bytes_of(out), cat({ file_node(u"x"), kEnd }));
    BS->FreePool(out);

    // No device path on the handle: the firmware's status.
    EXPECT_EQ(make_file_device_path(fw.new_handle(), u"x", &out), EFI_UNSUPPORTED);

    // A path too long for the node's 16-bit length.
    std::u16string huge(32765, u'a');
    EXPECT_EQ(make_file_device_path(bare, (const CHAR16 *)huge.c_str(), &out), EFI_INVALID_PARAMETER);
    huge.pop_back();
    ASSERT_EQ(make_file_device_path(bare, (const CHAR16 *)huge.c_str(), &out), EFI_SUCCESS);
    EXPECT_EQ(device_path_node_length(out), 65534);
    BS->FreePool(out);
}

TEST_F(DevicePathUtil, PartitionUuid) {
    EFI_GUID gpt = { 0x01234567, 0x89ab, 0xcdef, { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef } };
    // An MBR partition node (signature type 1) before the GPT one is skipped.
    Bytes mbr(38, 0);
    mbr[37] = 1;
    Bytes g(38, 0);
    memcpy(&g[20], &gpt, 16);
    g[37] = 2;
    Bytes path = cat({ raw_node(4, 1, 42, mbr), raw_node(0x7f, 0x01, 4), raw_node(4, 1, 42, g), kEnd });
    EFI_HANDLE dev = fw.add_device(fake::DevicePath(dp(path)));
    CHAR16 *s = partition_uuid_string(dev);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s), u"01234567-89AB-CDEF-0123-456789ABCDEF");
    BS->FreePool(s);

    EXPECT_EQ(partition_uuid_string(nullptr), nullptr);
    EXPECT_EQ(partition_uuid_string(fw.new_handle()), nullptr);
    EFI_HANDLE mbr_only = fw.add_device(fake::DevicePath(dp(cat({ raw_node(4, 1, 42, mbr), kEnd }))));
    EXPECT_EQ(partition_uuid_string(mbr_only), nullptr);
}

TEST_F(DevicePathUtil, MalformedPathsEndTheWalk) {
    // A node whose length is below 4 would stall the walk: it ends it instead.
    for (uint16_t len : { 0, 3 }) {
        Bytes bad = cat({ raw_node(1, 1, len), Bytes(4, 0), kEnd });
        EXPECT_EQ(text(bad), u"<error>") << len;

        // The fake's device database copies paths up to their end; install by hand.
        static Bytes keep;
        keep = bad;
        EFI_HANDLE h = fw.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, keep.data());
        EXPECT_EQ(partition_uuid_string(h), nullptr);
        EFI_DEVICE_PATH_PROTOCOL *out = nullptr;
        EXPECT_EQ(make_file_device_path(h, u"x", &out), EFI_INVALID_PARAMETER);
    }
    // A hard-drive node too short to hold a signature is not read past its end.
    static Bytes shorthd;
    shorthd = cat({ raw_node(4, 1, 8, { 0, 0, 0, 2 }), kEnd });
    EFI_HANDLE h = fw.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, shorthd.data());
    EXPECT_EQ(partition_uuid_string(h), nullptr);
}

TEST_F(DevicePathUtil, TextFallback) {
    struct {
        const char *what;
        Bytes path;
        std::u16string expected;
    } cases[] = {
        { "two file nodes", cat({ file_node(u"EFI"), file_node(u"BOOT.EFI"), kEnd }), u"EFI\\BOOT.EFI" },
        { "hardware node then a file", cat({ raw_node(1, 1, 6, { 0x00, 0x1f }), file_node(u"\\EFI\\x"), kEnd }),
          u"Path(1,1,001f)\\\\EFI\\x" },
        { "vendor node without data", cat({ raw_node(4, 3, 4), kEnd }), u"Path(4,3)" },
        { "two nodes of other kinds", cat({ raw_node(2, 1, 5, { 0xab }), raw_node(3, 5, 4), kEnd }),
          u"Path(2,1,ab)/Path(3,5)" },
        { "end of instance", cat({ file_node(u"a"), raw_node(0x7f, 0x01, 4), file_node(u"b"), kEnd }),
          u"a\\,\\b" },
        { "end of instance first", cat({ raw_node(0x7f, 0x01, 4), file_node(u"b"), kEnd }), u",\\b" },
        { "only an end node", kEnd, u"<null>" },
        // A name without its NUL stops at the node's end.
        { "unterminated file name", cat({ raw_node(4, 4, 8, { 'a', 0, 'b', 0 }), kEnd }), u"ab" },
        // A node at an odd address.
        { "odd alignment", cat({ raw_node(2, 1, 5, { 1 }), file_node(u"x"), kEnd }), u"Path(2,1,01)\\x" },
    };
    for (auto &c : cases)
        EXPECT_EQ(text(c.path), c.expected) << c.what;
}

TEST_F(DevicePathUtil, FirmwareTextProtocol) {
    fake::DevicePathToText to_text(fw);
    to_text.install();
    Bytes path = cat({ file_node(u"EFI"), file_node(u"BOOT.EFI"), kEnd });
    EXPECT_EQ(text(path), fake::DevicePathToText::render(dp(path)));

    // A failing conversion (null result) is EFI_OUT_OF_RESOURCES.
    fw.fail(fake::Call::DevicePathToText, EFI_OUT_OF_RESOURCES);
    CHAR16 *s = nullptr;
    EXPECT_EQ(device_path_to_str(dp(path), &s), EFI_OUT_OF_RESOURCES);
}

} // namespace
