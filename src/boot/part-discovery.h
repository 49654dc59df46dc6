// Finding a partition of a given type (the EFI system partition) on the disk the stub was started
// from, by reading the disk's GUID partition table through Block I/O.
#pragma once

#include "efi.h"

// GPT partition type of an EFI system partition.
inline constexpr EFI_GUID esp_type_guid =
    EFI_GUID_INIT(0xc12a7328, 0xf81f, 0x11d2, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b);

// The GPT header as it lies at the start of its block (little-endian).
struct gpt_header {
    uint8_t Signature[8];
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t HeaderCRC32;
    uint32_t Reserved;
    uint64_t MyLBA;
    uint64_t AlternateLBA;
    uint64_t FirstUsableLBA;
    uint64_t LastUsableLBA;
    EFI_GUID DiskGUID;
    uint64_t PartitionEntryLBA;
    uint32_t NumberOfPartitionEntries;
    uint32_t SizeOfPartitionEntry;
    uint32_t PartitionEntryArrayCRC32;
};
static_assert(offsetof(gpt_header, Revision) == 8 && offsetof(gpt_header, HeaderCRC32) == 16);
static_assert(offsetof(gpt_header, MyLBA) == 24);
static_assert(offsetof(gpt_header, PartitionEntryLBA) == 72);
static_assert(offsetof(gpt_header, NumberOfPartitionEntries) == 80 &&
              offsetof(gpt_header, PartitionEntryArrayCRC32) == 88);

// The fields of a partition entry that are read; entries are SizeOfPartitionEntry bytes apart.
struct gpt_partition_entry {
    EFI_GUID PartitionTypeGUID;
    EFI_GUID UniquePartitionGUID;
    uint64_t StartingLBA;
    uint64_t EndingLBA;
};
static_assert(offsetof(gpt_partition_entry, StartingLBA) == 32 && offsetof(gpt_partition_entry, EndingLBA) == 40);

// Media hard-drive device-path node.
struct __attribute__((packed)) hard_drive_device_path {
    EFI_DEVICE_PATH_PROTOCOL Header;
    uint32_t PartitionNumber;
    uint64_t PartitionStart;
    uint64_t PartitionSize;
    uint8_t Signature[16];
    uint8_t MBRType;
    uint8_t SignatureType;
};
static_assert(sizeof(hard_drive_device_path) == 42);
static_assert(offsetof(hard_drive_device_path, Signature) == 24);

#define GPT_SIGNATURE "EFI PART"
#define GPT_REVISION UINT32_C(0x00010000)
#define GPT_HEADER_SIZE_MIN 92u
#define GPT_HEADER_SIZE_MAX 512u
#define GPT_ENTRY_SIZE_UNIT 128u
#define GPT_ENTRIES_MAX 1024u
// Reads are made in units of 512 bytes, whatever the medium's block size.
#define GPT_READ_UNIT 512u
// Largest partition-entry array read (1024 entries of up to 1 KiB each).
#define GPT_ENTRY_ARRAY_MAX (UINT64_C(1024) * 1024)

#define HD_MBR_TYPE_GPT 2
#define HD_SIGNATURE_TYPE_GUID 2

// All checks of a GPT header read from block lba. The checksum field is zeroed for the check and
// put back afterwards.
bool verify_gpt(gpt_header *h, EFI_LBA lba);

// Reads and checks the GPT header at lba and its entry array; on success fills *ret_node for the
// first partition of type. EFI_NOT_FOUND: the table is valid but holds no such partition. Any other
// failure means this copy of the table cannot be used. ret_alternate_lba (optional) receives the
// header's AlternateLBA as soon as the header was read, before it is checked.
[[nodiscard]]
EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_alternate_lba, const EFI_GUID *type,
                   hard_drive_device_path *ret_node);

// The first partition of type on the whole disk that holds device: its handle (optional) and the
// open root directory of its file system (the caller closes it). Nothing is logged.
[[nodiscard]]
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_partition,
                          EFI_FILE_PROTOCOL **ret_root_dir);
