// Initrd loading, measurement and publication.
#include "initrd.h"

#include "boot-string.h"
#include "config-table.h"
#include "memory-map.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "stub-options.h"

const uint8_t initrd_media_path[24] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0,
};

const tagged_event_row tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Tovan initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

// The TCG2 event with a tagged-event body (the confidential-computing event has the same layout).
struct __attribute__((packed)) tagged_event {
    uint32_t size;
    uint32_t header_size;
    uint16_t header_version;
    uint32_t pcr_index;
    uint32_t event_type;
    uint32_t event_id;
    uint32_t event_data_size;
    uint8_t event_data[];
};
static_assert(sizeof(tagged_event) == 26);

EFI_STATUS measure_tagged_blob(uint64_t address, uint64_t size, uint32_t event_index) {
    EFI_BOOT_SERVICES *bs = boot_services();
    const tagged_event_row &row = tagged_event_table[event_index];
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    uint32_t index = row.pcr;
    EFI_STATUS status;

    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2) != EFI_SUCCESS || !tcg2) {
        tcg2 = nullptr;
        if (bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, (void **)&cc) != EFI_SUCCESS || !cc)
            return EFI_UNSUPPORTED;
        status = cc->MapPcrToMrIndex(cc, row.pcr, &index);
        if (status != EFI_SUCCESS)
            goto warn;
    }

    {
        tagged_event *event = nullptr;
        const uint32_t record_size = (uint32_t)sizeof(tagged_event) + row.length;
        status = bs->AllocatePool(EfiLoaderData, record_size, (void **)&event);
        if (status != EFI_SUCCESS)
            goto warn;
        event->size = record_size;
        event->header_size = 14;
        event->header_version = 1;
        event->pcr_index = index;
        event->event_type = EV_EVENT_TAG;
        event->event_id = row.event_id;
        event->event_data_size = row.length;
        mem_copy(event->event_data, row.text, row.length);
        if (tcg2)
            status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, (EFI_TCG2_EVENT *)event);
        else
            status = cc->HashLogExtendEvent(cc, 0, address, size, (EFI_CC_EVENT *)event);
        bs->FreePool(event);
        if (status == EFI_SUCCESS)
            return EFI_SUCCESS;
    }
warn:
    stub_log_print(STUB_LEVEL_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", (int32_t)event_index,
                   status);
    return status;
}

uint64_t find_config_table(const EFI_GUID &guid) {
    const EFI_SYSTEM_TABLE *st = efi_system_table;
    return (uint64_t)(uintptr_t)config_table_lookup(st->ConfigurationTable, st->NumberOfTableEntries, &guid);
}

// ---------------------------------------------------------------- initrd= files
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path;

// The file-info record: the header and room for 256 units of name.
union file_info_record {
    EFI_FILE_INFO info;
    uint8_t bytes[sizeof(EFI_FILE_INFO) + 256 * sizeof(CHAR16)];
};
static_assert(sizeof(file_info_record) == 592);

// Opens the volume that holds `name`: the device a full device path names (the file name then
// becomes the path's file node), else the image's own. *volume stays null on failure.
static EFI_STATUS open_volume_for(EFI_LOADED_IMAGE_PROTOCOL *image, CHAR16 *name, EFI_FILE_PROTOCOL **volume) {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_STATUS status;
    if (!text_to_path &&
        bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, (void **)&text_to_path) != EFI_SUCCESS)
        text_to_path = nullptr;

    if (text_to_path) {
        EFI_DEVICE_PATH_PROTOCOL *path = text_to_path->ConvertTextToDevicePath(name);
        EFI_DEVICE_PATH_PROTOCOL *rest = path;
        EFI_HANDLE handle = nullptr;
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        if (path && bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle) == EFI_SUCCESS &&
            bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs) == EFI_SUCCESS) {
            if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
                stub_log_print(STUB_LEVEL_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                               (uint32_t)rest->Type, (uint32_t)rest->SubType);
                bs->FreePool(path);
                return EFI_LOAD_ERROR;
            }
            const uint32_t node_length = (uint32_t)(rest->Length[0] | rest->Length[1] << 8);
            uint32_t units = node_length >= 4 ? (node_length - 4) / 2 : 0;
            if (units > 255)
                units = 255;
            const uint8_t *text = (const uint8_t *)rest + 4;
            uint32_t n = 0;
            for (; n < units; n++) {
                const CHAR16 c = (CHAR16)(text[2 * n] | text[2 * n + 1] << 8);
                if (!c)
                    break;
                name[n] = c;
            }
            name[n] = 0;
            status = fs->OpenVolume(fs, volume);
            bs->FreePool(path);
            if (status == EFI_SUCCESS)
                return EFI_SUCCESS;
            *volume = nullptr;
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
            if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND)
                return status;
        } else if (path) {
            bs->FreePool(path);
        }
    }

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    status = bs->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = fs->OpenVolume(fs, volume);
    if (status != EFI_SUCCESS) {
        *volume = nullptr;
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
    }
    return status;
}

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                                  uint64_t soft_limit, uint64_t hard_limit, uint64_t *out_address, uint64_t *out_size) {
    if (!out_address || !out_size)
        return EFI_INVALID_PARAMETER;
    *out_address = 0;
    *out_size = 0;
    const void *options = image->LoadOptions;
    uint32_t size = image->LoadOptionsSize;
    unwrap_load_option(&options, &size);
    if (!options || size <= 1)
        return EFI_NOT_READY;

    const CHAR16 *u = (const CHAR16 *)options;
    const uint32_t units = size / 2, option_units = option_bytes / 2;
    const uint64_t chunk = stub_options.nochunk ? UINT64_MAX : UINT64_C(0x100000);
    uint64_t pages_address = 0, pages_bytes = 0, total = 0;
    EFI_STATUS status = EFI_SUCCESS;
    file_info_record record;
    uint32_t at = 0;

    for (;;) {
        // The next occurrence of the option name, with at least one unit after it.
        uint32_t found = units;
        for (uint32_t i = at; option_units < units && i < units - option_units; i++)
            if (mem_compare(u + i, option, option_bytes) == 0) {
                found = i;
                break;
            }
        if (found == units)
            break;
        at = found + option_units;
        while (at < units && (u[at] == '/' || u[at] == '\\'))
            at++;
        CHAR16 *name = record.info.FileName;
        uint32_t n = 0;
        while (at < units && n < 255) {
            const CHAR16 c = u[at++];
            if (c == 0 || c == '\n' || c == ' ')
                break;
            name[n++] = c;
        }
        name[n] = 0;

        EFI_FILE_PROTOCOL *volume = nullptr, *file = nullptr;
        status = open_volume_for(image, name, &volume);
        if (status != EFI_SUCCESS)
            goto fail;
        for (CHAR16 *c = name; *c; c++)
            if (*c == '/')
                *c = '\\';
        status = volume->Open(volume, &file, name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open file: %ls\n", name);
            volume->Close(volume);
            goto fail;
        }
        {
            UINTN info_size = sizeof record;
            status = file->GetInfo(file, &EFI_FILE_INFO_GUID, &info_size, &record);
            if (status != EFI_SUCCESS) {
                stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to get file info\n");
                goto close_fail;
            }
            const uint64_t file_size = record.info.FileSize;
            // A total beyond the hard limit can lie nowhere (and would overflow further on).
            if (file_size > hard_limit || total > hard_limit - file_size) {
                status = EFI_OUT_OF_RESOURCES;
                stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
                goto close_fail;
            }
            const uint64_t new_total = total + file_size;
            if (pages_for(new_total) > pages_for(total)) {
                uint64_t address = 0;
                if (soft_limit < hard_limit) {
                    status = alloc_pages_below(new_total, &address, soft_limit);
                    if (status == EFI_OUT_OF_RESOURCES)
                        status = alloc_pages_below(new_total, &address, hard_limit);
                } else {
                    status = alloc_pages_below(new_total, &address, hard_limit);
                }
                if (status != EFI_SUCCESS) {
                    stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
                    goto close_fail;
                }
                mem_copy((void *)(uintptr_t)address, (const void *)(uintptr_t)pages_address, total);
                free_pages_range(pages_bytes, pages_address);
                pages_address = address;
                pages_bytes = new_total;
            }
            uint8_t *to = (uint8_t *)(uintptr_t)pages_address + total;
            uint64_t left = file_size;
            while (left) {
                const uint64_t want = left < chunk ? left : chunk;
                UINTN got = want;
                status = file->Read(file, &got, to);
                // Every read has to make progress and stay within what was asked for.
                if (status == EFI_SUCCESS && (got == 0 || got > want))
                    status = EFI_LOAD_ERROR;
                if (status != EFI_SUCCESS) {
                    stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to read file\n");
                    goto close_fail;
                }
                to += got;
                left -= got;
            }
            total = new_total;
        }
        file->Close(file);
        volume->Close(volume);
        continue;
    close_fail:
        file->Close(file);
        volume->Close(volume);
        goto fail;
    }

    *out_address = total ? pages_address : 0;
    *out_size = total;
    return total ? EFI_SUCCESS : EFI_NOT_READY;

fail:
    free_pages_range(pages_bytes, pages_address);
    return status;
}

// ---------------------------------------------------------------- load_initrd
static const CHAR16 initrd_option[] = u"initrd=";

// The LoadFile2 provider on initrd_media_path: one size call, one data call.
static EFI_STATUS load_from_provider(uint64_t hard_limit, uint64_t *base, uint64_t *size) {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_DEVICE_PATH_PROTOCOL *path = (EFI_DEVICE_PATH_PROTOCOL *)initrd_media_path;
    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *provider = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&provider);
    if (status != EFI_SUCCESS)
        return status;

    UINTN wanted = 0;
    if (provider->LoadFile(provider, path, false, &wanted, nullptr) != EFI_BUFFER_TOO_SMALL || wanted == 0)
        return EFI_LOAD_ERROR;
    uint64_t address = 0;
    status = alloc_pages_below(wanted, &address, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    UINTN got = wanted;
    status = provider->LoadFile(provider, path, false, &got, (void *)(uintptr_t)address);
    // The data call fills at most the buffer the size call asked for.
    if (status != EFI_SUCCESS || got > wanted) {
        free_pages_range(wanted, address);
        return EFI_LOAD_ERROR;
    }
    stub_log_print(STUB_LEVEL_INFO "Loaded initrd from TOVAN_EFI_INITRD_MEDIA_GUID device path\n");
    *base = address;
    *size = got;
    return EFI_SUCCESS;
}

EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit, initrd_table **out) {
    if (stub_options.noinitrd)
        return EFI_SUCCESS;
    EFI_BOOT_SERVICES *bs = boot_services();
    uint64_t base = 0, size = 0, pages_bytes = 0;
    EFI_STATUS status = load_from_provider(hard_limit, &base, &size);
    if (status == EFI_SUCCESS) {
        pages_bytes = size;
    } else if (status == EFI_NOT_FOUND) {
        if (!image)
            return EFI_SUCCESS;
        status = load_files_from_option(image, initrd_option, sizeof initrd_option - sizeof(CHAR16), soft_limit,
                                        hard_limit, &base, &size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            goto fail;
        pages_bytes = size;
        stub_log_print(STUB_LEVEL_INFO "Loaded initrd from command line option\n");
    } else {
        goto fail;
    }

    if (size && measure_tagged_blob(base, size, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
        stub_log_print(STUB_LEVEL_INFO "Measured initrd data into PCR 9\n");

    {
        initrd_table *table = nullptr;
        status = bs->AllocatePool(EfiLoaderData, sizeof *table, (void **)&table);
        if (status != EFI_SUCCESS)
            goto fail;
        table->base = base;
        table->size = size;
        // A table the firmware refuses stays allocated: the caller still reads it, and the kernel
        // proper finds the initrd through the boot page.
        bs->InstallConfigurationTable(&TOVAN_EFI_INITRD_MEDIA_GUID, table);
        if (out)
            *out = table;
    }
    return EFI_SUCCESS;

fail:
    stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    free_pages_range(pages_bytes, base);
    return status;
}
