// Kernel start through the firmware's image loader, with the initrd served over LoadFile2.
#include "tovan.h"

#include "efi-string.h"
#include "efivars.h"
#include "log.h"
#include "pe.h"
#include "scope-guard.h"
#include "secure-boot.h"
#include "tovan_x86.h"
#include "util.h"

const vendor_media_device_path initrd_media_path = {
    .vendor = { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0 } },
    .guid = TOVAN_EFI_INITRD_MEDIA_GUID,
    .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH_PROTOCOL), 0 } },
};

static const char *const compat_section_names[] = { ".compat", nullptr };

// A `.compat` record: {type, size, machine, entry}.
#define COMPAT_ENTRY_SIZE 8
#define COMPAT_ENTRY_TYPE_ENTRY_POINT 1

EFI_STATUS EFIAPI initrd_load_file2(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer) {
    if (!BufferSize || !FilePath)
        return EFI_INVALID_PARAMETER;
    if (!This)
        return EFI_INVALID_PARAMETER;
    if (BootPolicy)
        return EFI_UNSUPPORTED;

    const InitrdProvider *loader = (const InitrdProvider *)This;
    if (loader->length == 0 || loader->address == 0)
        return EFI_NOT_FOUND;

    if (!Buffer || *BufferSize < loader->length) {
        *BufferSize = loader->length;
        return EFI_BUFFER_TOO_SMALL;
    }

    __builtin_memcpy(Buffer, (const void *)(uintptr_t)loader->address, loader->length);
    *BufferSize = loader->length;
    return EFI_SUCCESS;
}

bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *buffer,
                      size_t size) {
    assert_fatal(context);
    const ValidatorContext *payload = (const ValidatorContext *)context;

    // The path is our own object: compare identity, not contents.
    if (device_path != payload->device_path)
        return false;

    // The firmware asks by device path alone first.
    if (!buffer)
        return true;

    return buffer == payload->address && size == payload->size;
}

// Serves the initrd on initrd_media_path, unless another image already does.
[[nodiscard]] static EFI_STATUS register_initrd_loader(const struct iovec *initrd, EFI_HANDLE *ret_handle) {
    assert_fatal(initrd);
    assert_fatal(ret_handle);

    if (!initrd->iov_base || initrd->iov_len == 0)
        return EFI_SUCCESS;

    EFI_DEVICE_PATH_PROTOCOL *dp = (EFI_DEVICE_PATH_PROTOCOL *)&initrd_media_path;
    EFI_HANDLE handle = nullptr;
    if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle) != EFI_NOT_FOUND)
        return EFI_ALREADY_STARTED;

    pool_ptr<InitrdProvider> loader(xnew(InitrdProvider, 1));
    *loader = InitrdProvider{
        .load_file = { .LoadFile = initrd_load_file2 },
        .address = (uint64_t)(uintptr_t)initrd->iov_base,
        .length = initrd->iov_len,
    };

    EFI_HANDLE new_handle = nullptr;
    EFI_STATUS status = BS->InstallMultipleProtocolInterfaces(
            &new_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_media_path, &EFI_LOAD_FILE2_PROTOCOL_GUID,
            loader.get(), nullptr);
    if (status != EFI_SUCCESS)
        return status;

    // Installed: the provider stays allocated until unregister_initrd_loader takes it off.
    (void)loader.release();
    *ret_handle = new_handle;
    return EFI_SUCCESS;
}

// Removes the provider; a provider whose removal fails stays installed and allocated.
static void unregister_initrd_loader(EFI_HANDLE *handle) {
    if (!*handle)
        return;

    EFI_LOAD_FILE2_PROTOCOL *loader = nullptr;
    if (BS->HandleProtocol(*handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&loader) == EFI_SUCCESS &&
        BS->UninstallMultipleProtocolInterfaces(*handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_media_path,
                                                &EFI_LOAD_FILE2_PROTOCOL_GUID, loader, nullptr) == EFI_SUCCESS)
        pool_free(loader);

    *handle = nullptr;
}

// LoadImage of the kernel bytes under a media path of our own; under Secure Boot the override
// makes the firmware accept exactly these bytes, which it verified as part of our own image.
[[nodiscard]] static EFI_STATUS load_image(EFI_HANDLE parent, const void *source, size_t len, EFI_HANDLE *ret_image) {
    assert_fatal(parent);
    assert_fatal(source);
    assert_fatal(ret_image);

    vendor_media_device_path kernel_image_media_path = {
        .vendor = { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0 } },
        .guid = kernel_image_media_guid,
        .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH_PROTOCOL), 0 } },
    };
    EFI_DEVICE_PATH_PROTOCOL *dp = (EFI_DEVICE_PATH_PROTOCOL *)&kernel_image_media_path;

    ValidatorContext context = {
        .address = source,
        .size = len,
        .device_path = dp,
    };

    if (secure_boot_is_enabled())
        security_override_install(validate_payload, &context);
    // Whether or not this call installed the override: puts back whatever an installation in force saved.
    scope_guard uninstall{ [] { security_override_uninstall(); } };

    return BS->LoadImage(/* BootPolicy= */ false, parent, dp, (void *)source, len, ret_image);
}

// The entry that a `.compat` record names for x86-64, or 0. The records lie at the section's
// VirtualAddress taken as an offset into the kernel bytes (the lookup bounded that range).
static uint32_t compat_entry_point(const struct iovec *kernel, const pe_section_header *section_table,
                                   size_t n_section_table) {
    SectionSpan compat[1] = {};
    pe_locate_sections(section_table, n_section_table, compat_section_names, (size_t)kernel->iov_base,
                       kernel->iov_len, compat);
    if (compat[0].memory_size == 0)
        return 0;

    const uint8_t *p = (const uint8_t *)kernel->iov_base + compat[0].memory_offset;
    size_t left = compat[0].memory_size;

    while (left >= COMPAT_ENTRY_SIZE) {
        uint8_t type = p[0], size = p[1];
        if (type == 0 || size == 0 || size > left)
            break;
        if (type == COMPAT_ENTRY_TYPE_ENTRY_POINT && size >= COMPAT_ENTRY_SIZE && read_le16(p + 2) == PE_MACHINE_X86_64)
            return read_le32(p + 4);
        p += size;
        left -= size;
    }
    return 0;
}

EFI_STATUS tovan_exec(EFI_HANDLE parent, const CHAR16 *cmdline, const struct iovec *kernel,
                      const struct iovec *initrd) {
    assert_fatal(parent);
    assert_fatal(iovec_is_set(kernel));
    assert_fatal(iovec_is_valid(initrd));

    // The headers, the section table and the optional-header fields read below must all lie
    // inside the kernel bytes.
    const pe_section_header *section_table = nullptr;
    size_t n_section_table = 0;
    const uint8_t *pe = pe_header_checked(kernel->iov_base, kernel->iov_len, /* allow_compatibility= */ true,
                                          &section_table, &n_section_table);
    if (!pe || kernel->iov_len - (size_t)(pe - (const uint8_t *)kernel->iov_base) <
                       PE_OPTIONAL_HEADER_OFFSET + PE_OPT_SIZE_OF_IMAGE_OFFSET + sizeof(uint32_t))
        return log_error(EFI_LOAD_ERROR, "Bad kernel image: %m");

    const uint8_t *opt = pe + PE_OPTIONAL_HEADER_OFFSET;
    uint16_t machine = read_le16(pe + PE_MACHINE_OFFSET);
    uint16_t major_image_version = read_le16(opt + PE_OPT_MAJOR_IMAGE_VERSION_OFFSET);
    uint32_t size_of_image = read_le32(opt + PE_OPT_SIZE_OF_IMAGE_OFFSET);

    uint32_t compat_entry = 0;
    if (major_image_version == 0)
        return tovan_exec_efi_handover(parent, cmdline, kernel, initrd, size_of_image);
    if (machine != PE_MACHINE_X86_64) {
        compat_entry = compat_entry_point(kernel, section_table, n_section_table);
        if (compat_entry == 0)
            return tovan_exec_efi_handover(parent, cmdline, kernel, initrd, size_of_image);
        // We would jump there: it has to lie inside the image the firmware loads.
        if (compat_entry >= size_of_image)
            return log_error(EFI_LOAD_ERROR, "Bad kernel image: %m");
    }

    // Whatever this start leaves behind goes when it ends: first the initrd provider comes off,
    // then the child image is unloaded.
    EFI_HANDLE child = nullptr;
    scope_guard unload_child{ [&] {
        if (child)
            // An image that will not unload is left to the firmware.
            (void)BS->UnloadImage(child);
    } };
    EFI_HANDLE initrd_handle = nullptr;
    scope_guard unregister_initrd{ [&] { unregister_initrd_loader(&initrd_handle); } };
    EFI_LOADED_IMAGE_PROTOCOL *child_loaded_image = nullptr;

    EFI_STATUS status = load_image(parent, kernel->iov_base, kernel->iov_len, &child);
    if (status != EFI_SUCCESS)
        return log_error(status, "Error loading kernel image: %m");

    status = BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&child_loaded_image);
    if (status != EFI_SUCCESS)
        return log_error(status, "Error getting kernel loaded image protocol: %m");

    if (cmdline) {
        child_loaded_image->LoadOptions = (void *)cmdline;
        child_loaded_image->LoadOptionsSize = (uint32_t)((str16_len(cmdline) + 1) * sizeof(CHAR16));
    }

    status = register_initrd_loader(initrd, &initrd_handle);
    if (status != EFI_SUCCESS)
        return log_error(status, "Error registering initrd: %m");

    log_wait();
    status = BS->StartImage(child, nullptr, nullptr);

    // Firmware that cannot start this machine type itself: enter the image through its
    // compatibility entry.
    if (status == EFI_UNSUPPORTED && compat_entry != 0) {
        EFI_IMAGE_ENTRY_POINT entry =
                (EFI_IMAGE_ENTRY_POINT)((uint8_t *)child_loaded_image->ImageBase + compat_entry);
        status = entry(child, ST);
    }

    return log_error(status, "Error starting kernel image: %m");
}
