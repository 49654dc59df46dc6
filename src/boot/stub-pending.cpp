// Stand-ins for steps of the main flow whose modules are not in the tree yet. Each block is
// removed by the module that replaces it.
#include "addon.h"
#include "devicetree.h"
#include "random-seed.h"
#include "secure-boot.h"
#include "splash.h"
#include "util.h"

// Replaced by the splash module.
EFI_STATUS graphics_splash(const uint8_t *content, size_t len) {
    return EFI_UNSUPPORTED;
}

// Replaced by the random-seed module.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
}

// Replaced by the add-on module.
EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dir,
                       const char *uname, CHAR16 **ret_cmdline, NamedAddon **ret_devicetree_addons,
                       size_t *ret_n_devicetree_addons, NamedAddon **ret_initrd_addons,
                       size_t *ret_n_initrd_addons, NamedAddon **ret_ucode_addons, size_t *ret_n_ucode_addons) {
    return EFI_SUCCESS;
}

// Replaced by the secure-boot module.
void security_override_install(security_validator_t validator, const void *validator_ctx) {
}

// Replaced by the secure-boot module.
void security_override_uninstall(void) {
}
