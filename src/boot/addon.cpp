// Add-on images from the volume: loaded through the firmware (so Secure Boot applies), their
// sections copied, then unloaded without ever being started.
#include "addon.h"

#include "cmdline.h"
#include "device-path-util.h"
#include "efi-string.h"
#include "efivars.h"
#include "file-handle.h"
#include "file-util.h"
#include "log.h"
#include "pe.h"
#include "scope-guard.h"
#include "secure-boot.h"
#include "string-util-fundamental.h"
#include "util.h"

// Longest accepted file name, in units.
#define ADDON_NAME_MAX 255

// Whether a directory entry (in a buffer of entry_size bytes) names an add-on file.
static bool addon_name_acceptable(const EFI_FILE_INFO *entry, size_t entry_size) {
    if (entry_size < offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16))
        return false;
    if (entry->FileName[0] == '.')
        return false;
    if (entry->Attribute & EFI_FILE_DIRECTORY)
        return false;

    // The name must end inside the record.
    size_t max_units = (entry_size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16), n = 0;
    for (; n < max_units && entry->FileName[n]; n++)
        if (entry->FileName[n] > 0x7F)
            return false;
    if (n == max_units || n > ADDON_NAME_MAX)
        return false;

    return endswith_no_case_internal(entry->FileName, u".addon.efi");
}

// The add-on names of dir in code-unit order (left empty when there are none).
[[nodiscard]]
static EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const CHAR16 *dir, string_array *ret_names) {
    assert_fatal(root);
    assert_fatal(dir);
    assert_fatal(ret_names);

    // On a failure the entry buffer goes first, then the folder is closed, then the names go.
    string_array names;
    file_handle folder;
    EFI_STATUS status = open_directory(root, dir, folder.out());
    if (status == EFI_NOT_FOUND)
        return EFI_SUCCESS;
    if (status != EFI_SUCCESS)
        return log_error(status, "Failed to open addons directory '%ls': %m", dir);

    pool_ptr<EFI_FILE_INFO> dirent;
    size_t dirent_size = 0;

    for (size_t entries = 0;;) {
        status = readdir(folder.get(), dirent.slot(), &dirent_size);
        if (status != EFI_SUCCESS)
            return log_error(status, "Failed to read addons directory of loaded image: %m");
        if (!dirent)
            break;
        if (++entries > DIRECTORY_ENTRIES_MAX)
            return log_error(EFI_VOLUME_CORRUPTED, "Addons directory '%ls' lists more than %zu entries, giving up: %m",
                             dir, DIRECTORY_ENTRIES_MAX);
        if (!addon_name_acceptable(dirent.get(), dirent_size))
            continue;

        // The name list only refuses a count its size cannot hold.
        status = names.add(dirent->FileName);
        if (status != EFI_SUCCESS)
            return log_error(status, "Too many files in addons directory '%ls': %m", dir);
    }

    folder.reset();

    if (names.n > 0)
        sort_string_array(names.items, names.n);

    ret_names->take(names);
    return EFI_SUCCESS;
}

// Appends one record holding blob (now owned by the array) and a copy of filename.
static void named_addon_append(NamedAddon **addons, size_t *n_addons, const CHAR16 *filename, void *blob,
                               size_t blob_size) {
    size_t n = *n_addons;
    grow_pool_array(addons, n, n + 1)[n] = NamedAddon{
        .filename = str16_dup_n(filename, str16_len(filename)),
        .blob = blob,
        .blob_size = blob_size,
    };
    *n_addons = n + 1;
}

static const uint8_t *section_bytes(const EFI_LOADED_IMAGE_PROTOCOL *li, const SectionSpan *s) {
    return (const uint8_t *)li->ImageBase + s->memory_offset;
}

// A pool copy of the section, or null when the firmware has no room for it.
[[nodiscard]] static EFI_STATUS section_copy(const EFI_LOADED_IMAGE_PROTOCOL *li, const SectionSpan *s, void **ret) {
    void *copy = nullptr;
    EFI_STATUS status = try_malloc(s->memory_size, &copy);
    if (status != EFI_SUCCESS)
        return status;
    __builtin_memcpy(copy, section_bytes(li, s), s->memory_size);
    *ret = copy;
    return EFI_SUCCESS;
}

// Appends the add-on's command-line fragment, one blank after what is there already.
static void cmdline_add_fragment(CHAR16 **cmdline, const EFI_LOADED_IMAGE_PROTOCOL *li, const SectionSpan *s) {
    pool_ptr<CHAR16> text(utf8_to_utf16_dup((const char *)section_bytes(li, s), s->memory_size));
    cmdline_normalize_whitespace(text.get());

    const CHAR16 *old = *cmdline ? *cmdline : u"";
    CHAR16 *joined = xasprintf16("%ls%ls%ls", old, old[0] ? u" " : u"", text.get());

    text.reset();
    pool_free(*cmdline);
    *cmdline = joined;
}

// The sections of a loaded add-on, read inside its ImageSize: EFI_LOAD_ERROR when its headers
// fail the checks, EFI_NOT_FOUND when it carries none of the pieces an add-on is for.
[[nodiscard]]
static EFI_STATUS addon_locate_sections(const EFI_LOADED_IMAGE_PROTOCOL *addon, SectionSpan sections[SECTION_MAX]) {
    EFI_STATUS status = pe_memory_locate_sections(addon->ImageBase, addon->ImageSize, section_names, sections);
    if (status != EFI_SUCCESS)
        return status;

    if (sections[SECTION_CMDLINE].memory_size == 0 && sections[SECTION_DTB].memory_size == 0 &&
        sections[SECTION_DTBAUTO].memory_size == 0 && sections[SECTION_INITRD].memory_size == 0 &&
        sections[SECTION_UCODE].memory_size == 0)
        return EFI_NOT_FOUND;
    return EFI_SUCCESS;
}

// An add-on .uname must agree with the start of our release over its own length.
static bool addon_uname_matches(const EFI_LOADED_IMAGE_PROTOCOL *addon, const SectionSpan sections[SECTION_MAX],
                                const char *uname) {
    const SectionSpan *s = sections + SECTION_UNAME;
    if (!uname || s->memory_size == 0)
        return true;
    return str8_compare_n(uname, (const char *)section_bytes(addon, s), s->memory_size) == 0;
}

// Collects what one checked add-on carries. The copies are made first, so that an add-on whose
// copies do not fit contributes nothing.
[[nodiscard]]
static EFI_STATUS addon_collect(const CHAR16 *name, const EFI_LOADED_IMAGE_PROTOCOL *addon,
                                const SectionSpan sections[SECTION_MAX], CHAR16 **ret_cmdline,
                                NamedAddon **ret_devicetree_addons, size_t *ret_n_devicetree_addons,
                                NamedAddon **ret_initrd_addons, size_t *ret_n_initrd_addons,
                                NamedAddon **ret_ucode_addons, size_t *ret_n_ucode_addons) {
    const SectionSpan *cmdline = sections + SECTION_CMDLINE, *dtb = sections + SECTION_DTB,
                      *dtbauto = sections + SECTION_DTBAUTO, *initrd = sections + SECTION_INITRD,
                      *ucode = sections + SECTION_UCODE;
    const SectionSpan *dt = dtbauto->memory_size > 0 ? dtbauto : dtb->memory_size > 0 ? dtb : nullptr;

    // The copies are freed if one of them does not fit; appended, the arrays own them.
    struct {
        const SectionSpan *section;
        NamedAddon **addons;
        size_t *n_addons;
        pool_ptr<void> copy;
    } pieces[] = {
        { ret_devicetree_addons ? dt : nullptr, ret_devicetree_addons, ret_n_devicetree_addons, {} },
        { ret_initrd_addons && initrd->memory_size > 0 ? initrd : nullptr, ret_initrd_addons, ret_n_initrd_addons,
          {} },
        { ret_ucode_addons && ucode->memory_size > 0 ? ucode : nullptr, ret_ucode_addons, ret_n_ucode_addons, {} },
    };
    for (auto &p : pieces) {
        if (!p.section)
            continue;
        EFI_STATUS status = section_copy(addon, p.section, p.copy.out());
        if (status != EFI_SUCCESS)
            return status;
    }

    if (ret_cmdline && cmdline->memory_size > 0)
        cmdline_add_fragment(ret_cmdline, addon, cmdline);

    for (auto &p : pieces)
        if (p.section)
            named_addon_append(p.addons, p.n_addons, name, p.copy.release(), p.section->memory_size);
    return EFI_SUCCESS;
}

// LoadImage of one add-on file. With a shim lock protocol under Secure Boot, the shim verifies it
// first; the firmware's own database decides what the shim refuses (and everything without one).
[[nodiscard]]
static EFI_STATUS addon_load_image(EFI_HANDLE stub_image, EFI_DEVICE_PATH_PROTOCOL *dp, EFI_HANDLE *ret_image) {
    SHIM_LOCK_PROTOCOL *shim_lock = nullptr;
    bool shim = BS->LocateProtocol(&SHIM_LOCK_PROTOCOL_GUID, nullptr, (void **)&shim_lock) == EFI_SUCCESS;
    bool override = shim && secure_boot_is_enabled();

    if (override)
        security_override_install(shim_lock_validate, nullptr);
    scope_guard uninstall{ [override] {
        if (override)
            security_override_uninstall();
    } };

    return BS->LoadImage(/* BootPolicy= */ false, stub_image, dp, nullptr, 0, ret_image);
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dir,
                       const char *uname, CHAR16 **ret_cmdline, NamedAddon **ret_devicetree_addons,
                       size_t *ret_n_devicetree_addons, NamedAddon **ret_initrd_addons,
                       size_t *ret_n_initrd_addons, NamedAddon **ret_ucode_addons, size_t *ret_n_ucode_addons) {
    assert_fatal(stub_image);
    assert_fatal(loaded_image);
    assert_fatal(dir);
    assert_fatal(!ret_devicetree_addons || ret_n_devicetree_addons);
    assert_fatal(!ret_initrd_addons || ret_n_initrd_addons);
    assert_fatal(!ret_ucode_addons || ret_n_ucode_addons);

    if (!loaded_image->DeviceHandle)
        return EFI_SUCCESS;

    // The volume is closed before the names are freed.
    string_array names;
    file_handle root;
    EFI_STATUS status = open_volume(loaded_image->DeviceHandle, root.out());
    if (status == EFI_UNSUPPORTED)
        return EFI_SUCCESS;
    if (status != EFI_SUCCESS)
        return log_error(status, "Unable to open root directory: %m");

    status = load_addons_from_dir(root.get(), dir, &names);
    if (status != EFI_SUCCESS)
        return status;

    for (size_t i = 0; i < names.n; i++) {
        const CHAR16 *name = names.items[i];
        // Each round ends by freeing the path text, unloading the image, freeing its device path.
        pool_ptr<EFI_DEVICE_PATH_PROTOCOL> addon_path;
        EFI_HANDLE addon_image = nullptr;
        scope_guard unload{ [&] {
            if (addon_image)
                // An add-on that will not unload is left to the firmware.
                (void)BS->UnloadImage(addon_image);
        } };
        pool_ptr<CHAR16> path(xasprintf16("%ls\\%ls", dir, name));
        EFI_LOADED_IMAGE_PROTOCOL *addon = nullptr;
        SectionSpan sections[SECTION_MAX] = {};

        status = make_file_device_path(loaded_image->DeviceHandle, path.get(), addon_path.out());
        if (status != EFI_SUCCESS)
            return log_error(status, "Error making device path for %ls: %m", path.get());

        // From here on a refusal is reported and passed over; the next add-on is still read.
        EFI_STATUS check = addon_load_image(stub_image, addon_path.get(), &addon_image);
        if (check != EFI_SUCCESS) {
            log_error(check, "Failed to read '%ls' from '%ls', ignoring: %m", name, path.get());
            // An image refused by the security policy is still loaded and must be unloaded; after
            // any other failure there is no handle.
            if (check != EFI_SECURITY_VIOLATION)
                addon_image = nullptr;
            continue;
        }

        // Not finding the loaded image of an image just loaded ends the walk.
        status = BS->HandleProtocol(addon_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&addon);
        if (status == EFI_SUCCESS && !addon)
            status = EFI_NOT_FOUND;
        if (status != EFI_SUCCESS)
            return log_error(status, "Failed to find protocol in %ls: %m", name);

        check = addon_locate_sections(addon, sections);
        if (check != EFI_SUCCESS) {
            log_error(check,
                      "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m",
                      name);
            continue;
        }
        if (sections[SECTION_TOVAN].memory_size > 0) {
            log_error(EFI_INVALID_PARAMETER, "%ls is a UKI, not an addon, ignoring.", name);
            continue;
        }
        if (!addon_uname_matches(addon, sections, uname)) {
            log_error(EFI_INVALID_PARAMETER, ".uname mismatch between %ls and UKI, ignoring", name);
            continue;
        }

        check = addon_collect(name, addon, sections, ret_cmdline, ret_devicetree_addons, ret_n_devicetree_addons,
                              ret_initrd_addons, ret_n_initrd_addons, ret_ucode_addons, ret_n_ucode_addons);
        if (check != EFI_SUCCESS)
            log_error(check, "Unable to copy the sections of %ls, ignoring: %m", name);
    }
    return EFI_SUCCESS;
}
