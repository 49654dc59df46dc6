// Exporting the stub's volatile variables under the loader vendor GUID.
#include "export-vars.h"
#include "device-path-util.h"
#include "efi-string.h"
#include "efivars.h"
#include "log.h"
#include "util.h"

// Every export is best effort: a variable the firmware refuses is simply absent, so the statuses
// of the writes below are not looked at.

static bool loader_variable_present(const CHAR16 *name) {
    // With both out-pointers null only the status comes back. A variable without data counts as
    // present; any failure, not just a missing variable, counts as absent.
    return efivar_get_raw(&LOADER_VENDOR_GUID, name, nullptr, nullptr) == EFI_SUCCESS;
}

// Writes the image's file path as text; nothing when it has none or it does not convert.
static void set_image_identifier(const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *file_path) {
    pool_ptr<CHAR16> text;
    // Both tests are needed: the conversion may fail, or succeed without yielding a text.
    if (device_path_to_str(file_path, text.out()) == EFI_SUCCESS && text)
        (void)efivar_set_str16(&LOADER_VENDOR_GUID, name, text.get());
}

static void set_partition_uuid(const CHAR16 *name, EFI_HANDLE device) {
    pool_ptr<CHAR16> uuid(partition_uuid_string(device));
    if (!uuid)
        return;
    (void)efivar_set_str16(&LOADER_VENDOR_GUID, name, uuid.get());
}

// Each variable is written only if it is not there yet, so values set by an earlier boot stage
// survive.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    assert_fatal(loaded_image);

    if (loaded_image->DeviceHandle && !loader_variable_present(u"LoaderDevicePartUUID"))
        set_partition_uuid(u"LoaderDevicePartUUID", loaded_image->DeviceHandle);

    if (loaded_image->FilePath && !loader_variable_present(u"LoaderImageIdentifier"))
        set_image_identifier(u"LoaderImageIdentifier", loaded_image->FilePath);

    if (!loader_variable_present(u"LoaderFirmwareInfo")) {
        // The revision holds the major number in its upper 16 bits and the minor in its lower 16:
        // 0x00010002 prints as 1.02.
        pool_ptr<CHAR16> s(xasprintf16("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> 16,
                                       ST->FirmwareRevision & 0xffff));
        (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"LoaderFirmwareInfo", s.get());
    }

    if (!loader_variable_present(u"LoaderFirmwareType")) {
        // Same split for the UEFI revision: 0x00020046 is 2 and 70, giving "UEFI 2.70".
        pool_ptr<CHAR16> s(xasprintf16("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xffff));
        (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"LoaderFirmwareType", s.get());
    }
}

// Unlike export_common_variables, this writes without looking first, so values already present are
// replaced by those of the running stub.
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
    assert_fatal(loaded_image);

    (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"StubInfo", STUB_INFO_TEXT);

    // A binary value, not text: the bytes are laid out lowest first by shifting, so 0x0102 would
    // be stored as 02 01 followed by six zeros.
    uint8_t features[8];
    for (unsigned i = 0; i < sizeof(features); i++)
        features[i] = (uint8_t)(STUB_FEATURES >> (8 * i));
    (void)RT->SetVariable(u"StubFeatures", &LOADER_VENDOR_GUID, EFI_VARIABLE_STUB_ATTRIBUTES, sizeof(features),
                          features);

    (void)efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubProfile", profile);

    if (loaded_image->DeviceHandle)
        set_partition_uuid(u"StubDevicePartUUID", loaded_image->DeviceHandle);

    if (loaded_image->FilePath)
        set_image_identifier(u"StubImageIdentifier", loaded_image->FilePath);
}

// Each argument is a result flag: zero or a negative value leaves its variable unwritten. The
// values are PCR numbers as decimal text, and parameters and confext share 12. Arguments 1, 3, 0,
// -1 write just the first two variables.
void export_pcr_variables(int32_t sections_measured, int32_t parameters_measured, int32_t sysext_measured,
                          int32_t confext_measured) {
    if (sections_measured == 1)
        (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"StubPcrKernelImage", u"11");
    // Any positive value counts here, while the other three must be exactly 1.
    if (parameters_measured > 0)
        (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"StubPcrKernelParameters", u"12");
    if (sysext_measured == 1)
        (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"StubPcrInitRDSysExts", u"13");
    if (confext_measured == 1)
        (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"StubPcrInitRDConfExts", u"12");
}
