// Volumes, directories and files over the fake file system; the drop-in directory name; the sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "file-util.h"
#include "util.h"

namespace {

// Runs the file helpers against a fake firmware and file system, checking status codes, output
// pointers, and that nothing stays open or allocated. Tests that need a volume first fill fs, then
// store the result of fs.install() in volume, and then call root(). TearDown checks open files and
// the pool ledger, so a test must close each handle and free each block it receives, and error
// paths are checked for leaks without extra code. ConvertPath reuses this fixture for device paths
// and needs no volume, while the sort test runs without firmware.
class FileUtil : public testing::Test {
protected:
    void SetUp() override { fw.bind(ST, BS, RT); }
    void TearDown() override {
        EXPECT_TRUE(fs.all_closed()) << fs.open_report();
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    // The caller must close the returned handle. EXPECT is used because ASSERT cannot return from
    // a function that has a result.
    EFI_FILE_PROTOCOL *root() {
        EFI_FILE_PROTOCOL *r = nullptr;
        EXPECT_EQ(open_volume(volume, &r), EFI_SUCCESS);
        return r;
    }

    // Must stay declared before fs, which is constructed from it.
    fake::Firmware fw;
    fake::FileSystem fs{ fw };
    EFI_HANDLE volume = nullptr;
};

TEST_F(FileUtil, OpenVolumeAndDirectory) {
    fs.add_dir(u"\\loader\\addons");
    fs.add_file(u"\\loader\\file.txt", "x");
    volume = fs.install();

    EFI_FILE_PROTOCOL *r = nullptr;
    // The volume is already installed here, so the error comes from the handle passed in, not from
    // a missing file system.
    EXPECT_EQ(open_volume(fw.new_handle(), &r), EFI_UNSUPPORTED);

    r = root();
    EFI_FILE_PROTOCOL *dir = nullptr;
    ASSERT_EQ(open_directory(r, u"\\loader\\addons", &dir), EFI_SUCCESS);
    dir->Close(dir);

    // Close does not clear the local pointer, so it is reset to let the null checks below show
    // that a failed open hands nothing out.
    dir = nullptr;
    EXPECT_EQ(open_directory(r, u"\\loader\\file.txt", &dir), EFI_LOAD_ERROR);
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(open_directory(r, u"\\loader\\missing", &dir), EFI_NOT_FOUND);
    EXPECT_EQ(dir, nullptr);

    // A failing information call closes what was opened.
    fw.fail(fake::Call::FileGetInfo, EFI_DEVICE_ERROR);
    // The closing itself is verified in TearDown, through all_closed().
    EXPECT_EQ(open_directory(r, u"\\loader\\addons", &dir), EFI_DEVICE_ERROR);
    r->Close(r);
}

TEST_F(FileUtil, Readdir) {
    // The long name sits between two short ones, so the listing shows the buffer before, during
    // and after growth.
    std::u16string long_name = u"\\d\\" + std::u16string(300, u'n');
    fs.add_file(u"\\d\\a", "1");
    fs.add_file(long_name, "2");
    fs.add_file(u"\\d\\b", "3");
    fs.add_dir(u"\\empty");
    // The exact count of three names and the immediate end of the empty directory rely on this
    // setting.
    fs.dot_entries = false;
    volume = fs.install();
    EFI_FILE_PROTOCOL *r = root();

    EFI_FILE_PROTOCOL *dir = nullptr;
    ASSERT_EQ(open_directory(r, u"\\d", &dir), EFI_SUCCESS);
    // Both start empty and are passed back unchanged on each call, so readdir can allocate once
    // and reuse the buffer. At the end of the directory it frees the buffer and resets both, which
    // is why nothing is freed after the loop.
    EFI_FILE_INFO *entry = nullptr;
    size_t size = 0;
    std::vector<std::u16string> names;
    std::vector<size_t> sizes;
    for (;;) {
        ASSERT_EQ(readdir(dir, &entry, &size), EFI_SUCCESS);
        if (!entry)
            break;
        names.push_back((const char16_t *)entry->FileName);
        sizes.push_back(size);
    }
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], u"a");
    EXPECT_EQ(names[1], std::u16string(300, u'n'));
    EXPECT_EQ(names[2], u"b");
    EXPECT_EQ(sizes[0], FILE_INFO_SIZE_GUESS);
    EXPECT_GT(sizes[1], FILE_INFO_SIZE_GUESS);   // grown for the long name, and kept
    EXPECT_EQ(sizes[2], sizes[1]);
    dir->Close(dir);

    // An empty directory: success with no entry at once.
    ASSERT_EQ(open_directory(r, u"\\empty", &dir), EFI_SUCCESS);
    ASSERT_EQ(readdir(dir, &entry, &size), EFI_SUCCESS);
    EXPECT_EQ(entry, nullptr);

    // A read failure leaves the buffer with the caller.
    fw.fail(fake::Call::FileRead, EFI_DEVICE_ERROR);
    EXPECT_EQ(readdir(dir, &entry, &size), EFI_DEVICE_ERROR);
    // The end of the directory had left entry null, so this block was allocated by the failing
    // call itself.
    ASSERT_NE(entry, nullptr);
    BS->FreePool(entry);
    dir->Close(dir);
    r->Close(r);
}

TEST_F(FileUtil, GetFileInfoRetriesOnceForLongNames) {
    std::u16string name = u"\\" + std::u16string(400, u'x');
    fs.add_file(name, "abc");
    volume = fs.install();
    EFI_FILE_PROTOCOL *r = root();
    EFI_FILE_PROTOCOL *f = nullptr;
    ASSERT_EQ(r->Open(r, &f, (const CHAR16 *)name.c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

    uint64_t before = fw.calls(fake::Call::FileGetInfo);
    EFI_FILE_INFO *info = nullptr;
    ASSERT_EQ(get_file_info(f, &info), EFI_SUCCESS);
    // The 400-unit name takes 800 bytes, too much for the first buffer; the second call gets a
    // larger one.
    EXPECT_EQ(fw.calls(fake::Call::FileGetInfo) - before, 2u);
    EXPECT_EQ(info->FileSize, 3u);
    EXPECT_EQ(std::u16string((const char16_t *)info->FileName), std::u16string(400, u'x'));
    BS->FreePool(info);

    fw.fail(fake::Call::FileGetInfo, EFI_DEVICE_ERROR);
    // Only the status is checked, since info still points to the block freed above.
    EXPECT_EQ(get_file_info(f, &info), EFI_DEVICE_ERROR);
    f->Close(f);
    r->Close(r);
}

TEST_F(FileUtil, FileReadTrailingZeros) {
    fs.add_file(u"\\empty", "");
    fs.add_file(u"\\three", "abc");
    fs.add_file(u"\\four", "abcd");
    volume = fs.install();
    EFI_FILE_PROTOCOL *r = root();

    struct {
        const char16_t *name;
        std::string data;
        // Expected allocation in bytes: the size rounded up to even, plus two zero bytes. So 0
        // gives 2, 3 gives 4 + 2 = 6, and 4 gives 6. The content then ends in a NUL whether read
        // as 8-bit or 16-bit text.
        size_t block;
    } cases[] = { { u"empty", "", 2 }, { u"three", "abc", 6 }, { u"four", "abcd", 6 } };
    for (auto &c : cases) {
        char *buf = nullptr;
        // A nonzero start value shows that the size is written even for the empty file.
        size_t size = 99;
        ASSERT_EQ(file_read(r, (const CHAR16 *)c.name, &buf, &size), EFI_SUCCESS);
        EXPECT_EQ(size, c.data.size());
        EXPECT_EQ(std::string(buf, size), c.data);
        auto blocks = fw.live_pool();
        // The block must be looked up before it is freed, and buf must be its exact start.
        auto it = std::find_if(blocks.begin(), blocks.end(), [&](auto &b) { return b.ptr == buf; });
        ASSERT_NE(it, blocks.end());
        EXPECT_EQ(it->size, c.block) << fake::utf8(c.name);
        for (size_t i = size; i < c.block; i++)
            EXPECT_EQ(buf[i], 0) << i;
        BS->FreePool(buf);
    }

    // The size out-pointer is optional.
    char *buf = nullptr;
    ASSERT_EQ(file_read(r, u"three", &buf, nullptr), EFI_SUCCESS);
    BS->FreePool(buf);

    EXPECT_EQ(file_read(r, u"missing", &buf, nullptr), EFI_NOT_FOUND);
    r->Close(r);
}

TEST_F(FileUtil, FileReadInMegabyteCalls) {
    std::vector<uint8_t> data(3 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7);
    // The bytes wrap at 256, so index 37 holds 259 - 256 = 3.
    fs.add_file(u"\\big", data);
    volume = fs.install();
    EFI_FILE_PROTOCOL *r = root();

    uint64_t before = fw.calls(fake::Call::FileRead);
    char *buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(file_read(r, u"big", &buf, &size), EFI_SUCCESS);
    // One call per mebibyte, with no further call to detect the end of the file.
    EXPECT_EQ(fw.calls(fake::Call::FileRead) - before, 3u);
    ASSERT_EQ(size, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), (const uint8_t *)buf));
    BS->FreePool(buf);

    // A failing read frees the block and closes the file.
    fw.fail(fake::Call::FileRead, EFI_DEVICE_ERROR, 1);
    EXPECT_EQ(file_read(r, u"big", &buf, &size), EFI_DEVICE_ERROR);
    r->Close(r);
}

TEST_F(FileUtil, FileTooLargeForMemoryIsAnError) {
    fs.add_file(u"\\big", std::vector<uint8_t>(8192, 1));
    volume = fs.install();
    EFI_FILE_PROTOCOL *r = root();
    // Lowered only after the volume is open, so the limit of 4096 bytes hits the read of the
    // 8192-byte file.
    fw.pool_limit = 4096;
    char *buf = nullptr;
    EXPECT_EQ(file_read(r, u"big", &buf, nullptr), EFI_OUT_OF_RESOURCES);
    fw.pool_limit = UINT64_C(1) << 30;
    r->Close(r);
}

// ---------------------------------------------------------------- drop-in directory name

class ConvertPath : public FileUtil {
protected:
    // Takes over the returned pool string and frees it. Null becomes a marker text, as a string
    // cannot be built from a null pointer.
    std::u16string convert(const fake::DevicePath &p) {
        CHAR16 *s = convert_efi_path(p.get());
        if (!s)
            return u"<null>";
        std::u16string r(s);
        BS->FreePool(s);
        return r;
    }
};

// Runs of either slash become one backslash, a "+N" or "+N-M" suffix before the extension or the
// end is dropped, and ".extra.d" is appended. So "uki+3-0.efi" gives "uki.efi.extra.d". A suffix
// that does not parse in full stays: no digits after the dash, trailing letters, a second plus, or
// a number too large for 64 bits.
TEST_F(ConvertPath, Cases) {
    struct {
        std::u16string path, expected;
    } cases[] = {
        { u"\\EFI\\images\\uki.efi", u"\\EFI\\images\\uki.efi.extra.d" },
        { u"/EFI//images/uki+3-0.efi", u"\\EFI\\images\\uki.efi.extra.d" },
        { u"\\EFI\\images\\uki+3.efi", u"\\EFI\\images\\uki.efi.extra.d" },
        { u"\\EFI\\images\\uki+3", u"\\EFI\\images\\uki.extra.d" },
        { u"\\EFI\\images\\a+b+3.efi", u"\\EFI\\images\\a+b+3.efi.extra.d" },
        { u"\\EFI\\images\\uki+3-.efi", u"\\EFI\\images\\uki+3-.efi.extra.d" },
        { u"\\EFI\\images\\uki+3x.efi", u"\\EFI\\images\\uki+3x.efi.extra.d" },
        { u"\\EFI\\images\\uki+-1.efi", u"\\EFI\\images\\uki+-1.efi.extra.d" },
        { u"\\EFI\\images\\uki+99999999999999999999.efi", u"\\EFI\\images\\uki+99999999999999999999.efi.extra.d" },
        { u"\\EFI\\img+1\\uki.efi", u"\\EFI\\img+1\\uki.efi.extra.d" },  // not before '.' or the end
        { u"\\\\\\a", u"\\a.extra.d" },
    };
    for (auto &c : cases)
        EXPECT_EQ(convert(fake::DevicePath().file(c.path)), c.expected) << fake::utf8(c.path);
}

TEST_F(ConvertPath, SeveralFileNodesThroughFirmwareText) {
    // The firmware's text joins file nodes with '/': normalised like any other separator.
    fake::DevicePathToText to_text(fw);
    // The single-node cases above work without this protocol.
    to_text.install();
    EXPECT_EQ(convert(fake::DevicePath().file(u"\\EFI").file(u"images").file(u"uki+2-1.efi")),
              u"\\EFI\\images\\uki.efi.extra.d");
}

TEST_F(ConvertPath, OnlyPlainFilePaths) {
    EXPECT_EQ(convert_efi_path(nullptr), nullptr);
    EFI_GUID g = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };
    // A file node at the end is not enough: the other node in front already rules the path out.
    EXPECT_EQ(convert(fake::DevicePath().hard_drive(1, 2048, 100, g).file(u"\\a.efi")), u"<null>");
    EXPECT_EQ(convert(fake::DevicePath().vendor_media(g)), u"<null>");
    EXPECT_EQ(convert(fake::DevicePath().node(1, 3, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20)), u"<null>");
    EXPECT_EQ(convert(fake::DevicePath().file(u"\\a").node(0x7f, 0x01).file(u"b")), u"<null>");
    EXPECT_EQ(convert(fake::DevicePath()), u"<null>");
}

// ---------------------------------------------------------------- sort

int by_first_char(const void *a, const void *b) {
    // Receives the stored pointers themselves, not addresses of array slots as with qsort. Only
    // the first character counts, so "a1" and "a2" tie and their digits reveal whether the input
    // order survived.
    return (int)((const char *)a)[0] - (int)((const char *)b)[0];
}
int all_equal(const void *, const void *) {
    return 0;
}

TEST(SortPointerArray, StableInsertionSort) {
    const char *items[] = { "c1", "a1", "b1", "a2", "c2", "a3" };
    void *array[6];
    for (int i = 0; i < 6; i++)
        array[i] = (void *)items[i];
    sort_pointer_array(array, 6, by_first_char);
    const char *expected[] = { "a1", "a2", "a3", "b1", "c1", "c2" };
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ((const char *)array[i], expected[i]);

    // The sort works in place, so the input order is restored first.
    for (int i = 0; i < 6; i++)
        array[i] = (void *)items[i];
    // With every pair equal, a stable sort must leave each pointer where it was.
    sort_pointer_array(array, 6, all_equal);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(array[i], items[i]);

    // A null array is accepted when the count is zero.
    sort_pointer_array(nullptr, 0, by_first_char);
    sort_pointer_array(array, 1, by_first_char);
    EXPECT_EQ(array[0], items[0]);
}

} // namespace
