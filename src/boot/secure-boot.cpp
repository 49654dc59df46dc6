// The security override around LoadImage and the shim lock validator.
#include "secure-boot.h"

#include "device-path-util.h"
#include "file-handle.h"
#include "file-util.h"
#include "log.h"
#include "util.h"

security_override_record security_override;

// Whether the hooks of the last installation are in the firmware's protocols now. Kept apart
// from the record, which keeps what the last installation saved.
static bool security_override_active;

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t AuthenticationStatus,
                                const EFI_DEVICE_PATH_PROTOCOL *File) {
    assert_fatal(security_override.validator);
    assert_fatal(security_override.security);
    assert_fatal(security_override.original_hook);

    if (security_override.validator(security_override.validator_ctx, File, nullptr, 0))
        return EFI_SUCCESS;

    // The firmware's own answer, with its own instance as This.
    return security_override.original_hook(security_override.security, AuthenticationStatus, File);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
    assert_fatal(security_override.validator);
    assert_fatal(security_override.security2);
    assert_fatal(security_override.original_hook2);

    if (security_override.validator(security_override.validator_ctx, DevicePath, FileBuffer, FileSize))
        return EFI_SUCCESS;

    return security_override.original_hook2(security_override.security2, DevicePath, FileBuffer, FileSize,
                                            BootPolicy);
}

void security_override_install(security_validator_t validator, const void *validator_ctx) {
    // A second installation would save our own hooks as the firmware's entries.
    if (security_override_active)
        security_override_uninstall();

    security_override = security_override_record{
        .validator = validator,
        .validator_ctx = validator_ctx,
    };

    EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
    if (BS->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, (void **)&security) == EFI_SUCCESS &&
        security) {
        security_override.security = security;
        security_override.original_hook = security->FileAuthenticationState;
        security->FileAuthenticationState = security_hook;
    }

    EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
    if (BS->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, (void **)&security2) == EFI_SUCCESS &&
        security2) {
        security_override.security2 = security2;
        security_override.original_hook2 = security2->FileAuthentication;
        security2->FileAuthentication = security2_hook;
    }

    security_override_active = true;
}

void security_override_uninstall(void) {
    // Only what the installation in force saved goes back, and only over our own hooks: a
    // second uninstall, or one without an installation, leaves the firmware's entries alone.
    if (!security_override_active)
        return;
    security_override_active = false;

    if (security_override.original_hook && security_override.security->FileAuthenticationState == security_hook)
        security_override.security->FileAuthenticationState = security_override.original_hook;
    if (security_override.original_hook2 && security_override.security2->FileAuthentication == security2_hook)
        security_override.security2->FileAuthentication = security_override.original_hook2;
}

// The whole file that device_path names, read from the volume the path leads to.
static bool read_file_from_device_path(const EFI_DEVICE_PATH_PROTOCOL *device_path, char **ret, size_t *ret_size) {
    if (!device_path)
        return false;

    EFI_DEVICE_PATH_PROTOCOL *rest = (EFI_DEVICE_PATH_PROTOCOL *)device_path;
    EFI_HANDLE device = nullptr;
    if (BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) != EFI_SUCCESS || !rest)
        return false;

    // The path text is freed before the volume is closed.
    file_handle root;
    if (open_volume(device, root.out()) != EFI_SUCCESS)
        return false;

    pool_ptr<CHAR16> file_path;
    if (device_path_to_str(rest, file_path.out()) != EFI_SUCCESS || !file_path)
        return false;

    return file_read(root.get(), file_path.get(), ret, ret_size) == EFI_SUCCESS;
}

bool shim_lock_validate(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *buffer,
                        size_t size) {
    pool_ptr<char> file_buffer;

    if (!buffer) {
        size_t file_size = 0;
        if (!read_file_from_device_path(device_path, file_buffer.out(), &file_size))
            return false;
        buffer = file_buffer.get();
        size = file_size;
    }

    bool accepted = false;
    SHIM_LOCK_PROTOCOL *shim_lock = nullptr;
    // The protocol takes a 32-bit size: a larger image is refused here rather than verified in part.
    if (size <= UINT32_MAX &&
        BS->LocateProtocol(&SHIM_LOCK_PROTOCOL_GUID, nullptr, (void **)&shim_lock) == EFI_SUCCESS && shim_lock &&
        shim_lock->Verify)
        accepted = shim_lock->Verify(buffer, (uint32_t)size) == EFI_SUCCESS;
    return accepted;
}
