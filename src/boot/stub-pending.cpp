// Stand-ins for steps of the main flow whose modules are not in the tree yet. Each block is
// removed by the module that replaces it.
#include "addon.h"
#include "devicetree.h"
#include "initrd.h"
#include "random-seed.h"
#include "secure-boot.h"
#include "splash.h"
#include "tovan_x86.h"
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

// Replaced by the devicetree module.
EFI_STATUS devicetree_install_from_memory(DtInstallRecord *state, const void *dtb_buffer, size_t dtb_length) {
    return EFI_SUCCESS;
}

// Replaced by the secure-boot module.
void security_override_install(security_validator_t validator, const void *validator_ctx) {
}

// Replaced by the secure-boot module.
void security_override_uninstall(void) {
}

// Replaced by the tovan_x86 module.
EFI_STATUS tovan_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const struct iovec *kernel,
                                   const struct iovec *initrd, size_t size_of_image) {
    return EFI_UNSUPPORTED;
}

// Replaced by the initrd module.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, struct iovec initrds[_INITRD_MAX],
                              int32_t *parameters_measured, int32_t *sysext_measured, int32_t *confext_measured) {
}

// Replaced by the initrd module.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[_SECTION_MAX],
                               struct iovec initrds[_INITRD_MAX]) {
}

// Replaced by the initrd module (interim: the sections in place, so .initrd reaches the kernel).
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[_SECTION_MAX],
                             struct iovec initrds[_INITRD_MAX]) {
    const uint8_t *base = (const uint8_t *)loaded_image->ImageBase;
    if (sections[SECTION_INITRD].memory_size > 0)
        initrds[INITRD_BASE] = { (void *)(base + sections[SECTION_INITRD].memory_offset),
                                 sections[SECTION_INITRD].memory_size };
    if (sections[SECTION_UCODE].memory_size > 0)
        initrds[INITRD_UCODE] = { (void *)(base + sections[SECTION_UCODE].memory_offset),
                                  sections[SECTION_UCODE].memory_size };
}

// Replaced by the initrd module (interim: grows the list by one entry).
void initrd_list_append(struct iovec **list, size_t *n_list, const void *data, size_t size) {
    struct iovec *l = xnew(struct iovec, *n_list + 1);
    for (size_t i = 0; i < *n_list; i++)
        l[i] = (*list)[i];
    l[*n_list] = { (void *)data, size };
    pool_free(*list);
    *list = l;
    (*n_list)++;
}

// Replaced by the initrd module.
void measure_and_append_ucode_addons(const NamedAddon *addons, size_t n_addons, int32_t *parameters_measured,
                                     struct iovec **list, size_t *n_list) {
}

// Replaced by the initrd module.
void measure_and_append_initrd_addons(const NamedAddon *addons, size_t n_addons, int32_t *parameters_measured,
                                      struct iovec **list, size_t *n_list) {
}

// Replaced by the initrd module (interim: no piece or one piece in place, several joined).
EFI_STATUS combine_initrds(const struct iovec list[], size_t n_list, struct iovec *ret_initrd,
                           PageBlock *ret_initrd_pages) {
    *ret_initrd = {};
    *ret_initrd_pages = {};
    if (n_list == 0)
        return EFI_SUCCESS;
    if (n_list == 1) {
        *ret_initrd = list[0];
        return EFI_SUCCESS;
    }
    size_t total = 0;
    for (size_t i = 0; i < n_list; i++) {
        size_t padded;
        if (!ADD_SAFE(&padded, list[i].iov_len, 3) || !ADD_SAFE(&total, total, padded & ~(size_t)3))
            return EFI_OUT_OF_RESOURCES;
    }
    PageBlock pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, EFI_SIZE_TO_PAGES(total), 0);
    uint8_t *p = (uint8_t *)(uintptr_t)pages.addr;
    for (size_t i = 0; i < n_list; i++) {
        __builtin_memcpy(p, list[i].iov_base, list[i].iov_len);
        size_t padded = (list[i].iov_len + 3) & ~(size_t)3;
        __builtin_memset(p + list[i].iov_len, 0, padded - list[i].iov_len);
        p += padded;
    }
    *ret_initrd = { (void *)(uintptr_t)pages.addr, total };
    *ret_initrd_pages = pages;
    return EFI_SUCCESS;
}

// Replaced by the initrd module.
void initrds_free(struct iovec initrds[_INITRD_MAX]) {
    for (size_t i = INITRD_CREDENTIAL; i < _INITRD_MAX; i++) {
        pool_free(initrds[i].iov_base);
        initrds[i] = {};
    }
}
