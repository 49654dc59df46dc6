// Initrd loading, measurement and publication.
#include "initrd.h"

#include "boot-string.h"
#include "file-handle.h"
#include "measure.h"
#include "memory-map.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "owned-move.h"
#include "page-block.h"
#include "pool-ptr.h"
#include "stub-options.h"

const uint8_t initrd_media_path[24] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0,
};

// ---------------------------------------------------------------- initrd= files
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path;

// The file-info record: the header and room for 256 units of name.
union file_info_record {
    EFI_FILE_INFO info;
    uint8_t bytes[sizeof(EFI_FILE_INFO) + 256 * sizeof(CHAR16)];
};
static_assert(sizeof(file_info_record) == 592);

// Opens the volume that holds `name`: the device a full device path names (the file name then
// becomes the path's file node), else the image's own. `volume` stays empty on failure.
static EFI_STATUS open_volume_for(EFI_LOADED_IMAGE_PROTOCOL *image, CHAR16 *name, file_handle &volume) {
    EFI_STATUS status;
    if (!text_to_path && efi_locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, (void **)&text_to_path) != EFI_SUCCESS)
        text_to_path = nullptr;

    if (text_to_path) {
        pool_ptr<EFI_DEVICE_PATH_PROTOCOL> path{text_to_device_path(text_to_path, name)};
        EFI_DEVICE_PATH_PROTOCOL *rest = path.get();
        EFI_HANDLE handle = nullptr;
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        if (path && efi_locate_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle) == EFI_SUCCESS &&
            efi_handle_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs) == EFI_SUCCESS) {
            if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
                stub_log_print(STUB_LEVEL_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                               (uint32_t)rest->Type, (uint32_t)rest->SubType);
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
            status = simple_fs_open_volume(fs, volume.out());
            path.reset();
            if (status == EFI_SUCCESS)
                return EFI_SUCCESS;
            (void)volume.release();   // nothing was opened
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
            if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND)
                return status;
        }
    }

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    status = efi_handle_protocol(loaded_image_device_handle(image), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = simple_fs_open_volume(fs, volume.out());
    if (status != EFI_SUCCESS) {
        (void)volume.release();   // nothing was opened
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
    }
    return status;
}

// Loader-data pages for `size` bytes, below the soft limit when there is room, else below the
// hard one.
static EFI_STATUS alloc_files_pages(uint64_t size, uint64_t soft_limit, uint64_t hard_limit, PageBlock &out) {
    uint64_t address = 0;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = alloc_pages_below(size, &address, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = alloc_pages_below(size, &address, hard_limit);
    } else {
        status = alloc_pages_below(size, &address, hard_limit);
    }
    if (status == EFI_SUCCESS)
        out = PageBlock{address, pages_for(size)};
    return status;
}

// Appends one file to the joined pages (grown by allocate, copy, free when it needs more pages)
// and adds its size to *total. Prints its own message on failure.
static EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, file_info_record &record, uint64_t soft_limit,
                              uint64_t hard_limit, PageBlock &joined, uint64_t *total) {
    const uint64_t chunk = stub_options.nochunk ? UINT64_MAX : UINT64_C(0x100000);
    UINTN info_size = sizeof record;
    EFI_STATUS status = file_get_info(file, EFI_FILE_INFO_GUID, &info_size, &record);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    const uint64_t file_size = record.info.FileSize;
    // A total beyond the hard limit can lie nowhere (and would overflow further on).
    if (file_size > hard_limit || *total > hard_limit - file_size) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
        return EFI_OUT_OF_RESOURCES;
    }
    const uint64_t new_total = *total + file_size;
    if (pages_for(new_total) > pages_for(*total)) {
        PageBlock grown;
        status = alloc_files_pages(new_total, soft_limit, hard_limit, grown);
        if (status != EFI_SUCCESS) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
            return status;
        }
        mem_copy(grown.bytes(), joined.bytes(), *total);
        joined = owned_move(grown);
    }
    uint8_t *to = joined.bytes() + *total;
    uint64_t left = file_size;
    while (left) {
        const uint64_t want = left < chunk ? left : chunk;
        UINTN got = want;
        status = file_read(file, &got, to);
        // Every read has to make progress and stay within what was asked for.
        if (status == EFI_SUCCESS && (got == 0 || got > want))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        to += got;
        left -= got;
    }
    *total = new_total;
    return EFI_SUCCESS;
}

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                                  uint64_t soft_limit, uint64_t hard_limit, uint64_t *out_address, uint64_t *out_size) {
    if (!out_address || !out_size)
        return EFI_INVALID_PARAMETER;
    *out_address = 0;
    *out_size = 0;
    const void *options = nullptr;
    uint32_t size = 0;
    loaded_image_load_options(image, &options, &size);
    unwrap_load_option(&options, &size);
    if (!options || size <= 1)
        return EFI_NOT_READY;

    const CHAR16 *u = (const CHAR16 *)options;
    const uint32_t units = size / 2, option_units = option_bytes / 2;
    // The joined files; declared first, so that it goes back after the handles are closed.
    PageBlock joined;
    uint64_t total = 0;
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

        // Closed in the reverse order: the file, then its volume.
        file_handle volume;
        EFI_STATUS status = open_volume_for(image, name, volume);
        if (status != EFI_SUCCESS)
            return status;
        for (CHAR16 *c = name; *c; c++)
            if (*c == '/')
                *c = '\\';
        file_handle file;
        status = file_open(volume.get(), file.out(), name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            (void)file.release();   // nothing was opened
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open file: %ls\n", name);
            return status;
        }
        status = append_file(file.get(), record, soft_limit, hard_limit, joined, &total);
        if (status != EFI_SUCCESS)
            return status;
    }

    *out_size = total;
    if (!total)
        return EFI_NOT_READY;
    *out_address = joined.release();
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------- load_initrd
static const CHAR16 initrd_option[] = u"initrd=";

// The LoadFile2 provider on initrd_media_path: one size call, one data call.
static EFI_STATUS load_from_provider(uint64_t hard_limit, PageBlock &pages, uint64_t *size) {
    EFI_DEVICE_PATH_PROTOCOL *path = (EFI_DEVICE_PATH_PROTOCOL *)initrd_media_path;
    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *provider = nullptr;
    EFI_STATUS status = efi_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    status = efi_handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&provider);
    if (status != EFI_SUCCESS)
        return status;

    UINTN wanted = 0;
    if (load_file2_load(provider, path, false, &wanted, nullptr) != EFI_BUFFER_TOO_SMALL || wanted == 0)
        return EFI_LOAD_ERROR;
    uint64_t address = 0;
    status = alloc_pages_below(wanted, &address, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    PageBlock block{address, pages_for(wanted)};
    UINTN got = wanted;
    status = load_file2_load(provider, path, false, &got, block.bytes());
    // The data call fills at most the buffer the size call asked for.
    if (status != EFI_SUCCESS || got > wanted)
        return EFI_LOAD_ERROR;
    stub_log_print(STUB_LEVEL_INFO "Loaded initrd from TOVAN_EFI_INITRD_MEDIA_GUID device path\n");
    pages = owned_move(block);
    *size = got;
    return EFI_SUCCESS;
}

// Both sources; EFI_NOT_READY when there is no initrd. Failures are reported by the caller.
static EFI_STATUS load_initrd_pages(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit,
                                    PageBlock &pages, uint64_t *size) {
    EFI_STATUS status = load_from_provider(hard_limit, pages, size);
    if (status != EFI_NOT_FOUND)
        return status;
    if (!image)
        return EFI_NOT_READY;
    uint64_t base = 0;
    status = load_files_from_option(image, initrd_option, sizeof initrd_option - sizeof(CHAR16), soft_limit,
                                    hard_limit, &base, size);
    if (status == EFI_UNSUPPORTED)
        return EFI_NOT_READY;
    if (status != EFI_SUCCESS)
        return status;
    pages = PageBlock{base, pages_for(*size)};
    stub_log_print(STUB_LEVEL_INFO "Loaded initrd from command line option\n");
    return EFI_SUCCESS;
}

EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit, initrd_table **out,
                       PageBlock *out_pages) {
    if (stub_options.noinitrd)
        return EFI_SUCCESS;
    PageBlock pages;
    uint64_t size = 0;
    EFI_STATUS status = load_initrd_pages(image, soft_limit, hard_limit, pages, &size);
    if (status == EFI_NOT_READY)
        return EFI_SUCCESS;
    if (status == EFI_SUCCESS) {
        if (size && measure_tagged_blob(pages.addr, size, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
            stub_log_print(STUB_LEVEL_INFO "Measured initrd data into PCR 9\n");
        pool_ptr<initrd_table> table;
        status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table), table.out_void());
        if (status == EFI_SUCCESS) {
            table->base = pages.addr;
            table->size = size;
            // A table the firmware refuses stays allocated: the caller still reads it, and the
            // kernel proper finds the initrd through the boot page.
            (void)efi_install_configuration_table(TOVAN_EFI_INITRD_MEDIA_GUID, table.get());
            // The table and the pages pass to the kernel proper (or to the caller's owners).
            initrd_table *published = table.release();
            if (out)
                *out = published;
            if (out_pages)
                *out_pages = owned_move(pages);
            else
                (void)pages.release();
            return EFI_SUCCESS;
        }
    }
    stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
