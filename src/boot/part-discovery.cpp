// Partition discovery: the whole disk behind the stub's device, its GPT, and the partition found.
#include "part-discovery.h"

#include "device-path-util.h"
#include "file-util.h"
#include "util.h"

// Page buffers for disk reads: any address, aligned as the medium asks. An alignment that is not
// a power of two makes the allocation (and so the read) fail instead of halting.
[[nodiscard]] static EFI_STATUS alloc_read_buffer(const EFI_BLOCK_IO_MEDIA *media, uint64_t bytes, PageBlock *ret) {
    return try_malloc_aligned_pages(AllocateMaxAddress, EfiLoaderData, (size_t)pages_for(bytes),
                                    media->IoAlign, UINT64_MAX, ret);
}

bool verify_gpt(gpt_header *h, EFI_LBA lba) {
    assert_fatal(h);

    if (__builtin_memcmp(h->Signature, GPT_SIGNATURE, sizeof(h->Signature)) != 0)
        return false;
    if (h->HeaderSize < GPT_HEADER_SIZE_MIN || h->HeaderSize > GPT_HEADER_SIZE_MAX)
        return false;
    if (h->Revision != GPT_REVISION)
        return false;

    uint32_t stored = h->HeaderCRC32, crc = 0;
    h->HeaderCRC32 = 0;
    EFI_STATUS status = BS->CalculateCrc32(h, h->HeaderSize, &crc);
    h->HeaderCRC32 = stored;
    if (status != EFI_SUCCESS || crc != stored)
        return false;

    if (h->MyLBA != lba)
        return false;
    if (h->SizeOfPartitionEntry == 0 || h->SizeOfPartitionEntry % GPT_ENTRY_SIZE_UNIT != 0)
        return false;
    if (h->NumberOfPartitionEntries < 1 || h->NumberOfPartitionEntries > GPT_ENTRIES_MAX)
        return false;

    return true;
}

EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_alternate_lba, const EFI_GUID *type,
                   hard_drive_device_path *ret_node) {
    assert_fatal(block_io);
    assert_fatal(block_io->Media);
    assert_fatal(type);
    assert_fatal(ret_node);

    const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
    // Both read buffers are freed on every way out, the entries before the header.
    PageBlock header_block, entries_block;

    EFI_STATUS status = alloc_read_buffer(media, GPT_READ_UNIT, &header_block);
    if (status != EFI_SUCCESS)
        return status;
    gpt_header *h = (gpt_header *)header_block.bytes();

    status = block_io->ReadBlocks(block_io, media->MediaId, lba, GPT_READ_UNIT, h);
    if (status != EFI_SUCCESS)
        return status;

    if (ret_alternate_lba)
        *ret_alternate_lba = h->AlternateLBA;

    if (!verify_gpt(h, lba))
        return EFI_VOLUME_CORRUPTED;

    // At most 1024 entries of a u32 size each: the product is taken in 64 bits and capped
    // before anything is allocated for it.
    uint64_t array_size = (uint64_t)h->NumberOfPartitionEntries * h->SizeOfPartitionEntry;
    if (array_size > GPT_ENTRY_ARRAY_MAX)
        return EFI_UNSUPPORTED;
    uint64_t read_size = (array_size + GPT_READ_UNIT - 1) / GPT_READ_UNIT * GPT_READ_UNIT;

    status = alloc_read_buffer(media, read_size, &entries_block);
    if (status != EFI_SUCCESS)
        return status;
    const uint8_t *entries = entries_block.bytes();

    status = block_io->ReadBlocks(block_io, media->MediaId, h->PartitionEntryLBA, (UINTN)read_size, (void *)entries);
    if (status != EFI_SUCCESS)
        return status;

    uint32_t crc = 0;
    if (BS->CalculateCrc32(entries, (UINTN)array_size, &crc) != EFI_SUCCESS || crc != h->PartitionEntryArrayCRC32)
        return EFI_VOLUME_CORRUPTED;

    for (uint32_t i = 0; i < h->NumberOfPartitionEntries; i++) {
        gpt_partition_entry entry;
        __builtin_memcpy(&entry, entries + (size_t)i * h->SizeOfPartitionEntry, sizeof(entry));

        if (!efi_guid_equal(&entry.PartitionTypeGUID, type))
            continue;
        if (entry.EndingLBA < entry.StartingLBA)
            continue;

        hard_drive_device_path node = {};
        node.Header.Type = MEDIA_DEVICE_PATH;
        node.Header.SubType = MEDIA_HARDDRIVE_DP;
        node.Header.Length[0] = (uint8_t)sizeof(hard_drive_device_path);
        node.Header.Length[1] = 0;
        node.PartitionNumber = i + 1;
        node.PartitionStart = entry.StartingLBA;
        node.PartitionSize = entry.EndingLBA - entry.StartingLBA + 1;
        __builtin_memcpy(node.Signature, &entry.UniquePartitionGUID, sizeof(node.Signature));
        node.MBRType = HD_MBR_TYPE_GPT;
        node.SignatureType = HD_SIGNATURE_TYPE_GUID;
        *ret_node = node;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// The handle that carries Block I/O on exactly path; a lookup that matched only a prefix of the
// path does not count.
[[nodiscard]] static EFI_STATUS locate_block_io(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *ret) {
    EFI_DEVICE_PATH_PROTOCOL *remaining = (EFI_DEVICE_PATH_PROTOCOL *)path;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &handle);
    if (status != EFI_SUCCESS)
        return status;
    if (!remaining || !device_path_is_end(remaining) || !handle)
        return EFI_NOT_FOUND;
    *ret = handle;
    return EFI_SUCCESS;
}

[[nodiscard]]
static EFI_STATUS find_partition_node(EFI_BLOCK_IO_PROTOCOL *block_io, const EFI_GUID *type,
                                      hard_drive_device_path *ret_node) {
    const EFI_BLOCK_IO_MEDIA *media = block_io->Media;

    // The primary header first; a copy that is valid but lacks the partition ends the search.
    EFI_LBA alternate = 0;
    EFI_STATUS status = try_gpt(block_io, 1, &alternate, type, ret_node);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return status;

    // The backup where the (possibly damaged) primary says it is.
    if (alternate != 0) {
        status = try_gpt(block_io, alternate, nullptr, type, ret_node);
        if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
            return status;
    }

    // And the last block, unless that was just tried.
    if (media->LastBlock != alternate)
        status = try_gpt(block_io, media->LastBlock, nullptr, type, ret_node);
    return status;
}

EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_partition,
                          EFI_FILE_PROTOCOL **ret_root_dir) {
    assert_fatal(type);
    assert_fatal(device);
    assert_fatal(ret_root_dir);

    EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    EFI_STATUS status = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&dp);
    if (status != EFI_SUCCESS)
        return status;
    assert_fatal(dp);

    // The last hard-drive node: with partitions inside partitions the innermost one is replaced.
    const EFI_DEVICE_PATH_PROTOCOL *part_node = nullptr;
    for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
        if (device_path_node_is_malformed(node))
            return EFI_INVALID_PARAMETER;
        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP)
            part_node = node;
    }
    if (!part_node)
        return EFI_NOT_FOUND;

    EFI_HANDLE disk_handle = nullptr;
    {
        pool_ptr<EFI_DEVICE_PATH_PROTOCOL> disk_path(device_path_replace_node(dp, part_node, nullptr));
        status = locate_block_io(disk_path.get(), &disk_handle);
    }
    if (status != EFI_SUCCESS)
        return status;

    // A controller that does not connect leaves the handle as it was: the lookup below decides.
    (void)BS->ConnectController(disk_handle, nullptr, nullptr, /* Recursive= */ true);

    EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
    status = BS->HandleProtocol(disk_handle, &EFI_BLOCK_IO_PROTOCOL_GUID, (void **)&block_io);
    if (status != EFI_SUCCESS)
        return status;
    assert_fatal(block_io);
    assert_fatal(block_io->Media);

    // The shortened path must name a whole disk with a medium large enough for a GPT.
    if (block_io->Media->LogicalPartition || !block_io->Media->MediaPresent || block_io->Media->LastBlock <= 1)
        return EFI_NOT_FOUND;

    hard_drive_device_path hd;
    status = find_partition_node(block_io, type, &hd);
    if (status != EFI_SUCCESS)
        return status;

    EFI_HANDLE part_handle = nullptr;
    {
        pool_ptr<EFI_DEVICE_PATH_PROTOCOL> part_path(
                device_path_replace_node(dp, part_node, (const EFI_DEVICE_PATH_PROTOCOL *)&hd));
        status = locate_block_io(part_path.get(), &part_handle);
    }
    if (status != EFI_SUCCESS)
        return status;

    EFI_FILE_PROTOCOL *root = nullptr;
    status = open_volume(part_handle, &root);
    if (status != EFI_SUCCESS)
        return status;

    if (ret_partition)
        *ret_partition = part_handle;
    *ret_root_dir = root;
    return EFI_SUCCESS;
}
