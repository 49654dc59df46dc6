// Entry point and main flow of kelvarn-stub.
#include "stub.h"

#include "addon.h"
#include "cmdline.h"
#include "devicetree.h"
#include "efi-string.h"
#include "efivars.h"
#include "export-vars.h"
#include "file-util.h"
#include "initrd.h"
#include "log.h"
#include "measure.h"
#include "part-discovery.h"
#include "pe.h"
#include "random-seed.h"
#include "splash.h"
#include "tovan.h"
#include "util.h"

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_RUNTIME_SERVICES *RT;

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         SectionSpan sections[_SECTION_MAX]) {
    assert_fatal(loaded_image);
    assert_fatal(sections);

    size_t base = (size_t)loaded_image->ImageBase, image_size = loaded_image->ImageSize;
    size_t n_section_table = 0;
    const PeSectionHeader *section_table =
            pe_section_table_from_base(loaded_image->ImageBase, image_size, &n_section_table);
    if (!section_table)
        return log_error(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

    EFI_STATUS err = pe_locate_profile_sections(section_table, n_section_table, UINT32_MAX, base, image_size,
                                                sections);
    if (err != EFI_SUCCESS)
        return log_error(err, "Unable to locate embedded base PE sections: %m");

    if (profile != UINT32_MAX) {
        err = pe_locate_profile_sections(section_table, n_section_table, profile, base, image_size, sections);
        // An image without profiles still boots profile 0 from its base sections.
        if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
            return log_error(err, "Unable to locate embedded per-profile PE sections: %m");
    }

    if (sections[SECTION_TOVAN].memory_size == 0)
        return log_error(EFI_NOT_FOUND, "Image lacks .tovan section.");

    return EFI_SUCCESS;
}

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[_SECTION_MAX]) {
    assert_fatal(loaded_image);
    assert_fatal(sections);

    const SectionSpan *splash = sections + SECTION_SPLASH;
    if (splash->memory_size == 0)
        return;

    (void)graphics_splash((const uint8_t *)loaded_image->ImageBase + splash->memory_offset, splash->memory_size);
}

void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    assert_fatal(loaded_image);

    if (!loaded_image->DeviceHandle)
        return;

    // A boot loader that refreshed the seed itself says so in LoaderFeatures.
    void *features = nullptr;
    size_t features_size = 0;
    if (efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderFeatures", &features, &features_size) == EFI_SUCCESS &&
        features_size == sizeof(uint64_t)) {
        uint64_t f;
        __builtin_memcpy(&f, features, sizeof(f));
        if (f & LOADER_FEATURE_RANDOM_SEED) {
            pool_free(features);
            return;
        }
    }
    pool_free(features);

    // The ESP of the disk the stub was started from; without one there is nothing to refresh.
    EFI_FILE_PROTOCOL *root = nullptr;
    if (partition_open(&esp_type_guid, loaded_image->DeviceHandle, nullptr, &root) != EFI_SUCCESS)
        return;

    (void)process_random_seed(root);
    root->Close(root);
}

void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, NamedAddon **devicetree_addons, size_t *n_devicetree_addons,
                     NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                     size_t *n_ucode_addons) {
    assert_fatal(loaded_image);

    EFI_STATUS err = load_addons(image, loaded_image, u"\\loader\\addons", uname, cmdline_addons, devicetree_addons,
                                 n_devicetree_addons, initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
    if (err != EFI_SUCCESS)
        log_error(err, "Error loading global addons, ignoring: %m");

    if (!loaded_image->FilePath)
        return;

    CHAR16 *dropin_dir = convert_efi_path(loaded_image->FilePath);
    if (!dropin_dir)
        return;

    err = load_addons(image, loaded_image, dropin_dir, uname, cmdline_addons, devicetree_addons, n_devicetree_addons,
                      initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
    if (err != EFI_SUCCESS)
        log_error(err, "Error loading UKI-specific addons, ignoring: %m");

    pool_free(dropin_dir);
}

void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                 const SectionSpan sections[_SECTION_MAX], DtInstallRecord *devicetree_state) {
    assert_fatal(loaded_image);
    assert_fatal(sections);
    assert_fatal(devicetree_state);

    const SectionSpan *dtb = sections[SECTION_DTBAUTO].memory_size > 0 ? sections + SECTION_DTBAUTO
                             : sections[SECTION_DTB].memory_size > 0   ? sections + SECTION_DTB
                                                                       : nullptr;
    if (!dtb)
        return;

    EFI_STATUS err = devicetree_install_from_memory(
            devicetree_state, (const uint8_t *)loaded_image->ImageBase + dtb->memory_offset, dtb->memory_size);
    if (err != EFI_SUCCESS)
        log_error(err, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(DtInstallRecord *devicetree_state, const NamedAddon *addons, size_t n_addons,
                               int32_t *parameters_measured) {
    assert_fatal(devicetree_state);
    assert_fatal(addons || n_addons == 0);
    assert_fatal(parameters_measured);

    for (size_t i = 0; i < n_addons; i++) {
        const NamedAddon *addon = addons + i;

        EFI_STATUS err = devicetree_install_from_memory(devicetree_state, addon->blob, addon->blob_size);
        if (err != EFI_SUCCESS) {
            log_error(err, "Error loading addon devicetree, ignoring: %m");
            continue;
        }

        bool m = false;
        err = tpm_log_tagged_event(addon->blob, addon->blob_size, devicetree_addon_event_tag, addon->filename, &m);
        if (err != EFI_SUCCESS) {
            log_error(err, "Unable to extend PCR %i with DTB addon '%ls': %m", TPM2_PCR_KERNEL_PARAMETERS,
                      addon->filename);
            break;
        }
        combine_measured_flag(parameters_measured, m);
    }
}

void named_addon_free_many(NamedAddon *a, size_t n) {
    assert_fatal(a || n == 0);

    for (size_t i = 0; i < n; i++) {
        pool_free(a[i].filename);
        a[i].filename = nullptr;
        pool_free(a[i].blob);
        a[i].blob = nullptr;
        a[i].blob_size = 0;
    }
    pool_free(a);
}

// The profile number as decimal text, a tagged event into PCR 12.
static void measure_profile(uint32_t profile, int32_t *parameters_measured) {
    CHAR16 *text = xasprintf16("%u", profile);
    bool m = false;
    (void)tpm_log_tagged_event(text, (str16_len(text) + 1) * sizeof(CHAR16), profile_event_tag, text, &m);
    *parameters_measured = m;
    pool_free(text);
}

EFI_STATUS run(EFI_HANDLE image) {
    int32_t sections_measured = -1, parameters_measured = -1, sysext_measured = -1, confext_measured = -1;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    SectionSpan sections[_SECTION_MAX] = {};
    uint32_t profile = 0;
    CHAR16 *cmdline = nullptr, *addon_cmdline = nullptr;
    char *uname = nullptr;
    NamedAddon *devicetree_addons = nullptr, *initrd_addons = nullptr, *ucode_addons = nullptr;
    size_t n_devicetree_addons = 0, n_initrd_addons = 0, n_ucode_addons = 0;
    struct iovec initrds[_INITRD_MAX] = {};
    struct iovec *initrd_list = nullptr;
    size_t n_initrd_list = 0;
    struct iovec initrd = {};
    PageBlock initrd_pages;
    DtInstallRecord devicetree_state = {};
    struct iovec kernel;
    EFI_STATUS err;

    err = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&loaded_image);
    if (err != EFI_SUCCESS) {
        err = log_error(err, "Error getting a LoadedImageProtocol handle: %m");
        goto finish;
    }

    process_arguments(image, loaded_image, &cmdline, &profile);

    err = find_sections(loaded_image, profile, sections);
    if (err != EFI_SUCCESS)
        goto finish;

    if (profile != 0)
        measure_profile(profile, &parameters_measured);

    measure_sections(loaded_image, sections, &sections_measured);

    display_splash(loaded_image, sections);

    refresh_random_seed(loaded_image);

    if (sections[SECTION_UNAME].memory_size > 0) {
        const SectionSpan *s = sections + SECTION_UNAME;
        uname = (char *)xmalloc(s->memory_size + 1);
        __builtin_memcpy(uname, (const uint8_t *)loaded_image->ImageBase + s->memory_offset, s->memory_size);
        uname[s->memory_size] = 0;
    }

    settle_command_line(loaded_image, sections, &cmdline, &parameters_measured);

    load_all_addons(image, loaded_image, uname, &addon_cmdline, &devicetree_addons, &n_devicetree_addons,
                    &initrd_addons, &n_initrd_addons, &ucode_addons, &n_ucode_addons);

    cmdline_append_extra(&cmdline, addon_cmdline, &parameters_measured);
    cmdline_append_smbios_extra(&cmdline, &parameters_measured);

    export_common_variables(loaded_image);
    export_stub_variables(loaded_image, profile);

    install_embedded_devicetree(loaded_image, sections, &devicetree_state);
    install_addon_devicetrees(&devicetree_state, devicetree_addons, n_devicetree_addons, &parameters_measured);

    generate_sidecar_initrds(loaded_image, initrds, &parameters_measured, &sysext_measured, &confext_measured);
    generate_embedded_initrds(loaded_image, sections, initrds);
    lookup_embedded_initrds(loaded_image, sections, initrds);

    measure_and_append_ucode_addons(ucode_addons, n_ucode_addons, &parameters_measured, &initrd_list,
                                    &n_initrd_list);
    for (size_t i = 0; i < _INITRD_MAX; i++)
        if (iovec_is_set(initrds + i))
            initrd_list_append(&initrd_list, &n_initrd_list, initrds[i].iov_base, initrds[i].iov_len);
    measure_and_append_initrd_addons(initrd_addons, n_initrd_addons, &parameters_measured, &initrd_list,
                                     &n_initrd_list);

    export_pcr_variables(sections_measured, parameters_measured, sysext_measured, confext_measured);

    err = combine_initrds(initrd_list, n_initrd_list, &initrd, &initrd_pages);
    if (err != EFI_SUCCESS)
        goto finish;
    // The joined copy holds the owned pieces now.
    if (initrd_pages.n_pages > 0)
        initrds_free(initrds);

    kernel = {
        .iov_base = (uint8_t *)loaded_image->ImageBase + sections[SECTION_TOVAN].memory_offset,
        .iov_len = sections[SECTION_TOVAN].memory_size,
    };
    err = tovan_exec(image, cmdline, &kernel, &initrd);

    (void)console_switch_mode(false);

finish:
    // Reached with everything still null or zero on the early ways out, so the frees below
    // are the common exit of every path.
    initrd_pages.reset();
    named_addon_free_many(ucode_addons, n_ucode_addons);
    named_addon_free_many(initrd_addons, n_initrd_addons);
    named_addon_free_many(devicetree_addons, n_devicetree_addons);
    pool_free(initrd_list);
    pool_free(uname);
    initrds_free(initrds);
    pool_free(addon_cmdline);
    pool_free(cmdline);

    devicetree_cleanup(&devicetree_state);

    return err;
}

extern "C" EFI_STATUS EFIAPI stub_efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;

    EFI_STATUS err = run(image);

    log_wait();
    return err;
}
