// Finding the EFI system partition on the stub's disk, over GPT images that sgdisk writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fake-firmware.h"
#include "part-discovery.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kDiskMiB = 8;
constexpr uint64_t kLastBlock = kDiskMiB * 2048 - 1;        // 16383: the backup header
constexpr uint64_t kBackupArray = kLastBlock - 32;           // 128 entries of 128 bytes before it

const char *const kDataGuidText = "0fd1e2c3-b4a5-4968-8776-655443322110";
const char *const kEspGuidText = "a1b2c3d4-e5f6-4711-8899-aabbccddeeff";
constexpr EFI_GUID kDataGuid = EFI_GUID_INIT(0x0fd1e2c3, 0xb4a5, 0x4968, 0x87, 0x76, 0x65, 0x54, 0x43, 0x32, 0x21, 0x10);
constexpr EFI_GUID kEspGuid = EFI_GUID_INIT(0xa1b2c3d4, 0xe5f6, 0x4711, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff);

// A data partition at 2048-4095 and, unless `esp` is false, an ESP at 4096-8191 (entry 2).
std::string layout(bool esp = true, const char *table = "") {
    std::string a = std::string(table) + " -a 1 -n 1:2048:4095 -t 1:8300 -u 1:" + kDataGuidText;
    a += std::string(" -n 2:4096:8191 -t 2:") + (esp ? "ef00" : "8300") + " -u 2:" + kEspGuidText;
    return a;
}

// Runs sgdisk on a fresh zero-filled image of kDiskMiB MiB and returns its bytes (each layout
// once per run: sgdisk takes a second).
Bytes run_sgdisk(const std::string &args) {
    char path[] = "/tmp/part-discovery-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    if (ftruncate(fd, (off_t)(kDiskMiB << 20)) != 0) {
        close(fd);
        unlink(path);
        return {};
    }
    close(fd);
    std::string cmd = "sgdisk -o" + args + " " + path + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    Bytes image;
    if (rc == 0) {
        std::ifstream in(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    unlink(path);
    return image;
}

Bytes sgdisk_image(const std::string &args) {
    static std::map<std::string, Bytes> made;
    auto it = made.find(args);
    if (it == made.end())
        it = made.emplace(args, run_sgdisk(args)).first;
    return it->second;
}

// Field access to a GPT header inside an image, and checksum repair.
uint8_t *header_at(Bytes &img, uint64_t lba) { return img.data() + lba * 512; }
template <typename T> T get(const uint8_t *p, size_t off) {
    T v;
    memcpy(&v, p + off, sizeof v);
    return v;
}
template <typename T> void put(uint8_t *p, size_t off, T v) { memcpy(p + off, &v, sizeof v); }

void fix_header_crc(Bytes &img, uint64_t lba) {
    uint8_t *h = header_at(img, lba);
    put<uint32_t>(h, 16, 0);
    uint32_t size = get<uint32_t>(h, 12);
    put<uint32_t>(h, 16, fake::crc32(h, size));
}

// Recomputes the array checksum over the header's own entry count and size, then the header's.
void fix_crcs(Bytes &img, uint64_t lba) {
    uint8_t *h = header_at(img, lba);
    uint64_t array = get<uint64_t>(h, 72) * 512;
    uint64_t n = (uint64_t)get<uint32_t>(h, 80) * get<uint32_t>(h, 84);
    put<uint32_t>(h, 88, fake::crc32(img.data() + array, n));
    fix_header_crc(img, lba);
}

fake::DevicePath disk_path() {
    const uint8_t sata[6] = { 0, 0, 0xff, 0xff, 0, 0 };
    return fake::DevicePath().acpi(0x0a0341d0, 0).pci(0x1f, 2).node(MESSAGING_DEVICE_PATH, 0x12, sata, sizeof sata);
}
fake::DevicePath data_partition_path() { return disk_path().hard_drive(1, 2048, 2048, kDataGuid); }
fake::DevicePath esp_path() { return disk_path().hard_drive(2, 4096, 4096, kEspGuid); }

class PartDiscovery : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        image = sgdisk_image(layout());
        if (image.empty())
            GTEST_SKIP() << "sgdisk did not run";
    }
    void TearDown() override {
        EXPECT_TRUE(esp_fs.all_closed()) << esp_fs.open_report();
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    // Installs the disk (Block I/O over image at disk_path), the ESP's handle (file system and a
    // partition Block I/O) and the stub's device on the data partition.
    void install(const fake::DevicePath &whole_disk = disk_path(), const fake::DevicePath &esp = esp_path(),
                 const fake::DevicePath &stub = data_partition_path(), uint32_t block_size = 512) {
        disk = std::make_unique<fake::BlockIo>(fw, image, block_size);
        disk_setup(*disk);
        disk_handle = disk->install(nullptr, &whole_disk);
        esp_fs.add_file(u"\\loader\\random-seed", "x");
        esp_handle = esp_fs.install(nullptr, &esp);
        esp_bio.media.LogicalPartition = 1;
        esp_bio.install(esp_handle);
        stub_device = fw.add_device(stub);
    }

    EFI_STATUS open(EFI_HANDLE *partition = nullptr) {
        EFI_FILE_PROTOCOL *root = nullptr;
        EFI_STATUS err = partition_open(&esp_type_guid, stub_device, partition, &root);
        if (err == EFI_SUCCESS) {
            EXPECT_NE(root, nullptr);
            root->Close(root);
        } else
            EXPECT_EQ(root, nullptr);
        return err;
    }

    std::vector<std::pair<uint64_t, uint64_t>> reads() const {
        std::vector<std::pair<uint64_t, uint64_t>> r;
        for (auto &a : disk->reads)
            r.emplace_back(a.lba, a.size);
        return r;
    }

    fake::Firmware fw;
    Bytes image;
    std::unique_ptr<fake::BlockIo> disk;
    std::function<void(fake::BlockIo &)> disk_setup = [](fake::BlockIo &) {};
    fake::BlockIo esp_bio{ fw, Bytes(512 * 16) };
    fake::FileSystem esp_fs{ fw };
    EFI_HANDLE disk_handle = nullptr, esp_handle = nullptr, stub_device = nullptr;
};

TEST_F(PartDiscovery, FindsTheEspFromAnotherPartitionOfTheDisk) {
    install();
    EFI_HANDLE partition = nullptr;
    ASSERT_EQ(open(&partition), EFI_SUCCESS);
    EXPECT_EQ(partition, esp_handle);
    // One header and one 16 KiB array; the backup is not needed.
    EXPECT_EQ(reads(), (decltype(reads()){ { 1, 512 }, { 2, 16384 } }));
    EXPECT_EQ(fw.calls(fake::Call::ConnectController), 1u);
}

// Which copy of the table is used, read by read.
struct TableCase {
    const char *name;
    std::string layout;                       // sgdisk arguments
    std::function<void(Bytes &)> damage;      // applied to the image sgdisk wrote
    EFI_STATUS status;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
};

class PartDiscoveryTables : public PartDiscovery, public testing::WithParamInterface<TableCase> {};

TEST_P(PartDiscoveryTables, UsesTheRightCopy) {
    const TableCase &c = GetParam();
    if (c.layout != layout())
        image = sgdisk_image(c.layout);
    ASSERT_FALSE(image.empty());
    if (c.damage)
        c.damage(image);
    install();
    EXPECT_EQ(open(), c.status);
    EXPECT_EQ(reads(), c.reads);
}

const TableCase table_cases[] = {
    { "FourEntries", layout(true, " --resize-table=4"), nullptr, EFI_SUCCESS, { { 1, 512 }, { 2, 512 } } },
    // Two entries: the checksum covers 256 bytes while a whole 512-byte unit is read.
    { "TwoEntries", layout(true, " --resize-table=4"),
      [](Bytes &img) {
          put<uint32_t>(header_at(img, 1), 80, 2);
          fix_crcs(img, 1);
      },
      EFI_SUCCESS, { { 1, 512 }, { 2, 512 } } },
    // No primary header at all: no alternate LBA either, so the last block.
    { "PrimaryZeroed", layout(), [](Bytes &img) { memset(header_at(img, 1), 0, 512); }, EFI_SUCCESS,
      { { 1, 512 }, { kLastBlock, 512 }, { kBackupArray, 16384 } } },
    // A damaged primary still names its backup: read there, and the last block (the same) not again.
    { "PrimaryBadChecksum", layout(), [](Bytes &img) { header_at(img, 1)[40] ^= 1; }, EFI_SUCCESS,
      { { 1, 512 }, { kLastBlock, 512 }, { kBackupArray, 16384 } } },
    // A damaged primary naming a wrong backup: that block, then the last block.
    { "PrimaryWrongAlternate", layout(), [](Bytes &img) { put<uint64_t>(header_at(img, 1), 32, 5000); },
      EFI_SUCCESS, { { 1, 512 }, { 5000, 512 }, { kLastBlock, 512 }, { kBackupArray, 16384 } } },
    { "PrimaryArrayBadChecksum", layout(), [](Bytes &img) { img[2 * 512 + 128 + 48] ^= 1; }, EFI_SUCCESS,
      { { 1, 512 }, { 2, 16384 }, { kLastBlock, 512 }, { kBackupArray, 16384 } } },
    // A valid table without an ESP ends the search: the backup is not read.
    { "NoEsp", layout(false), nullptr, EFI_NOT_FOUND, { { 1, 512 }, { 2, 16384 } } },
    { "BothCopiesDamaged", layout(),
      [](Bytes &img) {
          memset(header_at(img, 1), 0, 512);
          header_at(img, kLastBlock)[0] = 'X';
      },
      EFI_VOLUME_CORRUPTED, { { 1, 512 }, { kLastBlock, 512 } } },
    // Checksummed headers whose arrays are outside input of any size: 1024 entries of 2 GiB are not
    // allocated at all, 1024 of 1 KiB (1 MiB) are read and fail their checksum.
    { "HugeEntriesWithValidChecksum", layout(),
      [](Bytes &img) {
          put<uint32_t>(header_at(img, 1), 80, 1024);
          put<uint32_t>(header_at(img, 1), 84, 0x80000000u);
          fix_header_crc(img, 1);
      },
      EFI_SUCCESS, { { 1, 512 }, { kLastBlock, 512 }, { kBackupArray, 16384 } } },
    { "LargestArrayRead", layout(),
      [](Bytes &img) {
          put<uint32_t>(header_at(img, 1), 80, 1024);
          put<uint32_t>(header_at(img, 1), 84, 1024);
          fix_header_crc(img, 1);
      },
      EFI_SUCCESS, { { 1, 512 }, { 2, 1 << 20 }, { kLastBlock, 512 }, { kBackupArray, 16384 } } },
    // An ESP entry that ends before it starts is passed over, in both copies.
    { "EspEndsBeforeStart", layout(),
      [](Bytes &img) {
          for (uint64_t lba : { (uint64_t)1, kLastBlock }) {
              uint64_t array = get<uint64_t>(header_at(img, lba), 72);
              put<uint64_t>(img.data() + array * 512 + 128, 40, 4000);
              fix_crcs(img, lba);
          }
      },
      EFI_NOT_FOUND, { { 1, 512 }, { 2, 16384 } } },
};

INSTANTIATE_TEST_SUITE_P(, PartDiscoveryTables, testing::ValuesIn(table_cases),
                         [](const testing::TestParamInfo<TableCase> &i) { return std::string(i.param.name); });

TEST_F(PartDiscovery, VerifyGptRejectsEachBrokenField) {
    struct Case {
        const char *name;
        std::function<void(uint8_t *)> change;
        bool valid;
    } cases[] = {
        { "unchanged", [](uint8_t *) {}, true },
        { "header of 512 bytes", [](uint8_t *h) { put<uint32_t>(h, 12, 512); }, true },
        { "signature", [](uint8_t *h) { h[0] = 'e'; }, false },
        { "header of 91 bytes", [](uint8_t *h) { put<uint32_t>(h, 12, 91); }, false },
        { "header of 513 bytes", [](uint8_t *h) { put<uint32_t>(h, 12, 513); }, false },
        { "revision 1.1", [](uint8_t *h) { put<uint32_t>(h, 8, 0x00010001); }, false },
        { "no entries", [](uint8_t *h) { put<uint32_t>(h, 80, 0); }, false },
        { "1025 entries", [](uint8_t *h) { put<uint32_t>(h, 80, 1025); }, false },
        { "entries of 0 bytes", [](uint8_t *h) { put<uint32_t>(h, 84, 0); }, false },
        { "entries of 192 bytes", [](uint8_t *h) { put<uint32_t>(h, 84, 192); }, false },
        { "another block's header", [](uint8_t *h) { put<uint64_t>(h, 24, 2); }, false },
    };
    for (auto &c : cases) {
        Bytes img(image.begin(), image.begin() + 2048);
        c.change(header_at(img, 1));
        fix_header_crc(img, 1);
        uint32_t crc = get<uint32_t>(header_at(img, 1), 16);
        EXPECT_EQ(verify_gpt((gpt_header *)header_at(img, 1), 1), c.valid) << c.name;
        EXPECT_EQ(get<uint32_t>(header_at(img, 1), 16), crc) << c.name << ": checksum field not put back";
    }
    // A wrong checksum alone.
    Bytes img(image.begin(), image.begin() + 2048);
    header_at(img, 1)[16] ^= 1;
    EXPECT_FALSE(verify_gpt((gpt_header *)header_at(img, 1), 1));
}

// Media that are no whole disk large enough for a GPT: nothing is read.
struct MediaCase {
    const char *name;
    void (*setup)(fake::BlockIo &);
};
class PartDiscoveryMedia : public PartDiscovery, public testing::WithParamInterface<MediaCase> {};

TEST_P(PartDiscoveryMedia, RefusedWithoutReading) {
    disk_setup = GetParam().setup;
    install();
    EXPECT_EQ(open(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls(fake::Call::BlockReadBlocks), 0u);
}

const MediaCase media_cases[] = {
    { "Absent", [](fake::BlockIo &b) { b.media.MediaPresent = 0; } },
    { "OneBlock", [](fake::BlockIo &b) { b.media.LastBlock = 1; } },
    { "NoBlocks", [](fake::BlockIo &b) { b.media.LastBlock = 0; } },
    { "LogicalPartition", [](fake::BlockIo &b) { b.media.LogicalPartition = 1; } },
};
INSTANTIATE_TEST_SUITE_P(, PartDiscoveryMedia, testing::ValuesIn(media_cases),
                         [](const testing::TestParamInfo<MediaCase> &i) { return std::string(i.param.name); });

TEST_F(PartDiscovery, LookupsMustMatchTheWholePath) {
    // Block I/O only on the controller, a prefix of the disk's path: not the disk.
    fake::DevicePath controller = fake::DevicePath().acpi(0x0a0341d0, 0).pci(0x1f, 2);
    install(controller);
    EXPECT_EQ(open(), EFI_NOT_FOUND);
    EXPECT_TRUE(disk->reads.empty());
}

TEST_F(PartDiscovery, PartitionHandleMustMatchTheBuiltNode) {
    // The ESP's handle names another partition GUID: the node built from the table finds only the
    // disk, which is not a match of the whole path.
    install(disk_path(), disk_path().hard_drive(2, 4096, 4096, kDataGuid));
    EXPECT_EQ(open(), EFI_NOT_FOUND);
    EXPECT_EQ(esp_fs.opened_total(), 0u);
}

TEST_F(PartDiscovery, PathWithoutPartitionNode) {
    install(disk_path(), esp_path(), disk_path());
    EXPECT_EQ(open(), EFI_NOT_FOUND);
    EXPECT_TRUE(disk->reads.empty());
}

TEST_F(PartDiscovery, PartitionInsidePartitionReplacesTheLastNode) {
    // The GPT disk is itself a partition of an outer disk: its Block I/O is a whole disk at the
    // outer partition's path, and the stub's path has two hard-drive nodes.
    fake::DevicePath outer = disk_path().hard_drive(3, 100000, 16384, kDataGuid);
    fake::DevicePath stub = outer;
    stub.hard_drive(1, 2048, 2048, kDataGuid);
    fake::DevicePath esp = outer;
    esp.hard_drive(2, 4096, 4096, kEspGuid);
    install(outer, esp, stub);
    EFI_HANDLE partition = nullptr;
    ASSERT_EQ(open(&partition), EFI_SUCCESS);
    EXPECT_EQ(partition, esp_handle);
}

TEST_F(PartDiscovery, ReadsAre512BytesOnLargeBlocks) {
    // A medium of 4096-byte blocks refuses reads of 512 bytes: no ESP.
    install(disk_path(), esp_path(), data_partition_path(), 4096);
    EXPECT_NE(open(), EFI_SUCCESS);
    EXPECT_GE(fw.calls(fake::Call::BlockReadBlocks), 2u);   // the header at LBA 1 and the last block
    EXPECT_TRUE(disk->reads.empty());
}

TEST_F(PartDiscovery, BufferAlignment) {
    // IoAlign 8192: the buffers are aligned (the fake refuses unaligned reads) and all freed.
    disk_setup = [](fake::BlockIo &b) { b.media.IoAlign = 8192; };
    install();
    EXPECT_EQ(open(), EFI_SUCCESS);
}

TEST_F(PartDiscovery, OddAlignmentFailsWithoutHalting) {
    disk_setup = [](fake::BlockIo &b) { b.media.IoAlign = 3; };
    install();
    EXPECT_NE(open(), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(fake::Call::BlockReadBlocks), 0u);
}

TEST_F(PartDiscovery, RefusedPagesFailWithoutHalting) {
    install();
    // The array's pages (the second allocation) are refused: the primary fails, and so does
    // every other copy whose header needs a page too.
    fw.fail(fake::Call::AllocatePages, EFI_OUT_OF_RESOURCES, 1, fake::forever);
    EXPECT_EQ(open(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(reads(), (decltype(reads()){ { 1, 512 } }));
}

TEST_F(PartDiscovery, ReadErrorTriesTheBackup) {
    install();
    fw.fail(fake::Call::BlockReadBlocks, EFI_DEVICE_ERROR, 0, 1);
    EXPECT_EQ(open(), EFI_SUCCESS);
    EXPECT_EQ(reads(), (decltype(reads()){ { kLastBlock, 512 }, { kBackupArray, 16384 } }));
}

} // namespace
