// Add-on images: extra command lines, devicetrees, initrds and microcode from the volume.
#pragma once

#include "efi.h"

// One collected piece: the add-on's file name (no directory) and a pool copy of its section.
struct NamedAddon {
    CHAR16 *filename;
    void *blob;
    size_t blob_size;
};

// Loads every add-on in dir (on the stub's volume) and appends what they carry to the results;
// a null array pointer means that kind is not collected. uname (may be null) is checked against
// each add-on's .uname.
[[nodiscard]]
EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dir,
                       const char *uname, CHAR16 **ret_cmdline, NamedAddon **ret_devicetree_addons,
                       size_t *ret_n_devicetree_addons, NamedAddon **ret_initrd_addons,
                       size_t *ret_n_initrd_addons, NamedAddon **ret_ucode_addons, size_t *ret_n_ucode_addons);

// Frees each record's file name and copy, then the array (defined with the main flow).
void named_addon_free_many(NamedAddon *a, size_t n);

// Owns an array of collected add-ons and its count, freed with named_addon_free_many.
struct named_addon_array {
    NamedAddon *items = nullptr;
    size_t n = 0;

    named_addon_array() = default;
    named_addon_array(const named_addon_array &) = delete;
    named_addon_array &operator=(const named_addon_array &) = delete;
    ~named_addon_array() { named_addon_free_many(items, n); }
};
