// The GPT reader on fuzzer bytes seen as a disk of 512-byte blocks: the header at LBA 1, the copy
// it names and the last block, each with its entry array. The first input byte lets the fuzzer
// repair checksums (bit 0: the header at LBA 1, bit 1: its entry array), so that the fields behind
// them are reached. Reads outside the buffers are caught by ASan; pages left allocated abort.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz-firmware.h"
#include "part-discovery.h"

static uint32_t get32(const std::vector<uint8_t> &d, size_t off) {
    uint32_t v;
    memcpy(&v, d.data() + off, 4);
    return v;
}

static void repair(std::vector<uint8_t> &disk, uint8_t flags) {
    if (disk.size() < 1024)
        return;
    uint8_t *h = disk.data() + 512;
    if (flags & 2) {
        uint64_t lba, n = (uint64_t)get32(disk, 512 + 80) * get32(disk, 512 + 84);
        memcpy(&lba, h + 72, 8);
        if (lba < disk.size() / 512 && n <= disk.size() - lba * 512) {
            uint32_t crc = fake::crc32(disk.data() + lba * 512, n);
            memcpy(h + 88, &crc, 4);
        }
    }
    if (flags & 1) {
        uint32_t size = get32(disk, 512 + 12);
        if (size <= 512) {
            memset(h + 16, 0, 4);
            uint32_t crc = fake::crc32(h, size);
            memcpy(h + 16, &crc, 4);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    std::vector<uint8_t> disk(data + 1, data + size);
    repair(disk, data[0]);

    fake::Firmware &fw = fuzz_firmware();
    {
        fake::BlockIo bio(fw, disk);
        EFI_BLOCK_IO_PROTOCOL *p = bio.protocol();
        hard_drive_device_path node;

        EFI_LBA alternate = 0;
        EFI_STATUS err = try_gpt(p, 1, &alternate, &esp_type_guid, &node);
        if (err != EFI_SUCCESS && err != EFI_NOT_FOUND) {
            if (alternate != 0)
                (void)try_gpt(p, alternate, nullptr, &esp_type_guid, &node);
            if (bio.media.LastBlock != alternate)
                (void)try_gpt(p, bio.media.LastBlock, nullptr, &esp_type_guid, &node);
        }
    }
    if (!fw.live_pages().empty() || !fw.errors().empty()) {
        fprintf(stderr, "%s", fw.ledger_report().c_str());
        abort();
    }
    return 0;
}
