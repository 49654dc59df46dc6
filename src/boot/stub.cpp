// Entry point and main flow of kelvarn-stub.
#include "stub.h"

#include "addon.h"
#include "cmdline.h"
#include "devicetree.h"
#include "efi-string.h"
#include "efivars.h"
#include "export-vars.h"
#include "file-handle.h"
#include "file-util.h"
#include "initrd.h"
#include "log.h"
#include "measure.h"
#include "part-discovery.h"
#include "pe.h"
#include "random-seed.h"
#include "scope-guard.h"
#include "splash.h"
#include "tovan.h"
#include "util.h"

// Boots the kernel embedded in the running EFI image. stub_efi_entry stores the firmware tables in
// the globals here, which the rest of the program uses, and hands over to run. That picks the
// image's sections for the chosen profile, gathers command line, add-ons, devicetrees and initrds
// from them and from outside, and ends in tovan_exec. Along the way the measured flags are passed
// from step to step until export_pcr_variables receives them. Since a TPM register depends on the
// order of its extensions, moving a measuring step changes the resulting values.
EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_RUNTIME_SERVICES *RT;

// Fills sections in two passes over the same table: the base sections first, then those of the
// profile into the same array. UINT32_MAX is the value that selects the base, so passing it as the
// profile skips the second pass.
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         SectionSpan sections[SECTION_MAX]) {
    assert_fatal(loaded_image);
    assert_fatal(sections);

    size_t base = (size_t)loaded_image->ImageBase, image_size = loaded_image->ImageSize;
    size_t n_section_table = 0;
    const pe_section_header *section_table =
            pe_section_table_from_base(loaded_image->ImageBase, image_size, &n_section_table);
    if (!section_table)
        return log_error(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

    EFI_STATUS status = pe_locate_profile_sections(section_table, n_section_table, UINT32_MAX, base, image_size,
                                                   sections);
    if (status != EFI_SUCCESS)
        return log_error(status, "Unable to locate embedded base PE sections: %m");

    if (profile != UINT32_MAX) {
        status = pe_locate_profile_sections(section_table, n_section_table, profile, base, image_size, sections);
        // An image without profiles still boots profile 0 from its base sections.
        if (status != EFI_SUCCESS && !(status == EFI_NOT_FOUND && profile == 0))
            return log_error(status, "Unable to locate embedded per-profile PE sections: %m");
    }

    // The one section the boot cannot do without: run passes it to tovan_exec as the kernel. The
    // other sections may be empty, and their users test memory_size first.
    if (sections[SECTION_TOVAN].memory_size == 0)
        return log_error(EFI_NOT_FOUND, "Image lacks .tovan section.");

    return EFI_SUCCESS;
}

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[SECTION_MAX]) {
    assert_fatal(loaded_image);
    assert_fatal(sections);

    const SectionSpan *splash = sections + SECTION_SPLASH;
    if (splash->memory_size == 0)
        return;

    // The splash is decoration: a picture that cannot be shown is passed over.
    (void)graphics_splash((const uint8_t *)loaded_image->ImageBase + splash->memory_offset, splash->memory_size);
}

// Each way out is silent to the caller, as the boot does not depend on the seed. Nothing is opened
// if the image has no device handle or the boot loader has already done the work.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    assert_fatal(loaded_image);

    if (!loaded_image->DeviceHandle)
        return;

    // A boot loader that refreshed the seed itself says so in LoaderFeatures.
    {
        pool_ptr<void> features;
        size_t features_size = 0;
        // The variable's size is checked before the copy, so a value of another length is ignored
        // and the refresh goes ahead. The copy avoids assuming that the raw buffer is aligned for
        // a 64-bit read.
        if (efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderFeatures", features.out(), &features_size) == EFI_SUCCESS &&
            features_size == sizeof(uint64_t)) {
            uint64_t f;
            __builtin_memcpy(&f, features.get(), sizeof(f));
            if (f & LOADER_FEATURE_RANDOM_SEED)
                return;
        }
    }

    // The ESP of the disk the stub was started from; without one there is nothing to refresh.
    file_handle root;
    if (partition_open(&esp_type_guid, loaded_image->DeviceHandle, nullptr, root.out()) != EFI_SUCCESS)
        return;

    // Best effort: every failure of the refresh is logged (or silent) and the boot goes on.
    (void)process_random_seed(root.get());
}

// Both load_addons calls get the same output pointers, with the global directory first and the
// image's own second. A failure in either is logged and does not stop the boot, so the caller must
// accept empty results.
void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, NamedAddon **devicetree_addons, size_t *n_devicetree_addons,
                     NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                     size_t *n_ucode_addons) {
    assert_fatal(loaded_image);

    EFI_STATUS status = load_addons(image, loaded_image, u"\\loader\\addons", uname, cmdline_addons, devicetree_addons,
                                    n_devicetree_addons, initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
    if (status != EFI_SUCCESS)
        log_error(status, "Error loading global addons, ignoring: %m");

    // The image's own add-on directory is derived from its file path; an image without one gets
    // the global add-ons alone.
    if (!loaded_image->FilePath)
        return;

    pool_ptr<CHAR16> dropin_dir(convert_efi_path(loaded_image->FilePath));
    if (!dropin_dir)
        return;

    status = load_addons(image, loaded_image, dropin_dir.get(), uname, cmdline_addons, devicetree_addons,
                         n_devicetree_addons, initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
    if (status != EFI_SUCCESS)
        log_error(status, "Error loading UKI-specific addons, ignoring: %m");
}

void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                 const SectionSpan sections[SECTION_MAX], DtInstallRecord *devicetree_state) {
    assert_fatal(loaded_image);
    assert_fatal(sections);
    assert_fatal(devicetree_state);

    // SECTION_DTBAUTO wins when both sections are present, and SECTION_DTB is then not tried even
    // if the installation fails.
    const SectionSpan *dtb = sections[SECTION_DTBAUTO].memory_size > 0 ? sections + SECTION_DTBAUTO
                             : sections[SECTION_DTB].memory_size > 0   ? sections + SECTION_DTB
                                                                       : nullptr;
    if (!dtb)
        return;

    EFI_STATUS status = devicetree_install_from_memory(
            devicetree_state, (const uint8_t *)loaded_image->ImageBase + dtb->memory_offset, dtb->memory_size);
    if (status != EFI_SUCCESS)
        log_error(status, "Error loading embedded devicetree, ignoring: %m");
}

// Add-ons are applied in array order, after the embedded devicetree that run installs first. The
// same devicetree_state goes through all these calls, so that devicetree_cleanup can restore the
// table at the end.
void install_addon_devicetrees(DtInstallRecord *devicetree_state, const NamedAddon *addons, size_t n_addons,
                               int32_t *parameters_measured) {
    assert_fatal(devicetree_state);
    assert_fatal(addons || n_addons == 0);
    assert_fatal(parameters_measured);

    for (size_t i = 0; i < n_addons; i++) {
        const NamedAddon *addon = addons + i;

        EFI_STATUS status = devicetree_install_from_memory(devicetree_state, addon->blob, addon->blob_size);
        // A blob that cannot be installed is passed over without being measured, and the next one
        // is tried.
        if (status != EFI_SUCCESS) {
            log_error(status, "Error loading addon devicetree, ignoring: %m");
            continue;
        }

        bool m = false;
        status = tpm_log_tagged_event(addon->blob, addon->blob_size, devicetree_addon_event_tag, addon->filename, &m);
        // Unlike a failed installation, a failed measurement ends the loop, so the remaining
        // add-ons are neither installed nor measured.
        if (status != EFI_SUCCESS) {
            log_error(status, "Unable to extend PCR %i with DTB addon '%ls': %m", TPM2_PCR_KERNEL_PARAMETERS,
                      addon->filename);
            break;
        }
        combine_measured_flag(parameters_measured, m);
    }
}

// Takes ownership of the array as well as of the names and blobs in it, so the caller must not use
// a afterwards. The array may be null only when n is 0.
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
    pool_ptr<CHAR16> text(xasprintf16("%u", profile));
    bool m = false;
    // A failure is reported through m (and logged by the measurement).
    (void)tpm_log_tagged_event(text.get(), (str16_len(text.get()) + 1) * sizeof(CHAR16), profile_event_tag,
                               text.get(), &m);
    *parameters_measured = m;
}

// Acts on the status of four calls: HandleProtocol, find_sections, combine_initrds and tovan_exec.
// Trouble in the other steps does not end the boot here.
EFI_STATUS run(EFI_HANDLE image) {
    // The flags start at -1, which differs from the 0 or 1 that measure_profile stores, so a flag
    // that no step has touched can be told apart from a failed measurement.
    int32_t sections_measured = -1, parameters_measured = -1, sysext_measured = -1, confext_measured = -1;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    SectionSpan sections[SECTION_MAX] = {};
    uint32_t profile = 0;
    // The owners below end in the reverse of their declaration: the joined initrd pages, the
    // add-on arrays (microcode, initrd, devicetree), the initrd list, the release string, the
    // initrd slots, the add-on command line and the command line; last the devicetree table is
    // restored.
    DtInstallRecord devicetree_state = {};
    scope_guard restore_devicetree{ [&] { devicetree_cleanup(&devicetree_state); } };
    pool_ptr<CHAR16> cmdline, addon_cmdline;
    initrd_slots initrds;
    pool_ptr<char> uname;
    pool_ptr<struct iovec> initrd_list;
    size_t n_initrd_list = 0;
    named_addon_array devicetree_addons, initrd_addons, ucode_addons;
    struct iovec initrd = {};
    PageBlock initrd_pages;

    EFI_STATUS status = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&loaded_image);
    if (status != EFI_SUCCESS)
        return log_error(status, "Error getting a LoadedImageProtocol handle: %m");

    // The arguments come first because they can set the profile, which decides the sections found
    // next.
    process_arguments(image, loaded_image, cmdline.slot(), &profile);

    status = find_sections(loaded_image, profile, sections);
    if (status != EFI_SUCCESS)
        return status;

    // Profile 0 is the default and leaves no event, so an image started without a profile number
    // and one started with 0 measure the same here.
    if (profile != 0)
        measure_profile(profile, &parameters_measured);

    // Measured ahead of the steps below that use the contents of the sections, beginning with the
    // splash.
    measure_sections(loaded_image, sections, &sections_measured);

    display_splash(loaded_image, sections);

    refresh_random_seed(loaded_image);

    if (sections[SECTION_UNAME].memory_size > 0) {
        const SectionSpan *s = sections + SECTION_UNAME;
        // The section's bytes need not end in a NUL, so the copy gets one extra byte for it.
        // Without the section uname stays null and is passed on like that.
        uname.reset((char *)xmalloc(s->memory_size + 1));
        __builtin_memcpy(uname.get(), (const uint8_t *)loaded_image->ImageBase + s->memory_offset, s->memory_size);
        uname[s->memory_size] = 0;
    }

    // The command line is built in a fixed order: the settled text, then the add-on text, then the
    // SMBIOS text. The add-ons must therefore be loaded between this call and the first append.
    settle_command_line(loaded_image, sections, cmdline.slot(), &parameters_measured);

    load_all_addons(image, loaded_image, uname.get(), addon_cmdline.slot(), &devicetree_addons.items,
                    &devicetree_addons.n, &initrd_addons.items, &initrd_addons.n, &ucode_addons.items,
                    &ucode_addons.n);

    cmdline_append_extra(cmdline.slot(), addon_cmdline.get(), &parameters_measured);
    cmdline_append_smbios_extra(cmdline.slot(), &parameters_measured);

    export_common_variables(loaded_image);
    export_stub_variables(loaded_image, profile);

    install_embedded_devicetree(loaded_image, sections, &devicetree_state);
    install_addon_devicetrees(&devicetree_state, devicetree_addons.items, devicetree_addons.n, &parameters_measured);

    generate_sidecar_initrds(loaded_image, initrds.slots, &parameters_measured, &sysext_measured, &confext_measured);
    generate_embedded_initrds(loaded_image, sections, initrds.slots);
    lookup_embedded_initrds(loaded_image, sections, initrds.slots);

    // The list is filled in a fixed order: microcode add-ons, then the slots that are set by
    // rising index, then the initrd add-ons.
    measure_and_append_ucode_addons(ucode_addons.items, ucode_addons.n, &parameters_measured, initrd_list.slot(),
                                    &n_initrd_list);
    for (size_t i = 0; i < INITRD_MAX; i++)
        if (iovec_is_set(initrds.slots + i))
            initrd_list_append(initrd_list.slot(), &n_initrd_list, initrds.slots[i].iov_base,
                               initrds.slots[i].iov_len);
    measure_and_append_initrd_addons(initrd_addons.items, initrd_addons.n, &parameters_measured, initrd_list.slot(),
                                     &n_initrd_list);

    // Must follow the last step that takes a measured flag, which is the appending of the initrd
    // add-ons just above.
    export_pcr_variables(sections_measured, parameters_measured, sysext_measured, confext_measured);

    status = combine_initrds(initrd_list.get(), n_initrd_list, &initrd, &initrd_pages);
    if (status != EFI_SUCCESS)
        return status;
    // The joined copy holds the owned pieces now.
    if (initrd_pages.n_pages > 0)
        initrds_free(initrds.slots);

    // The kernel is not copied: this points into the loaded image, which has to stay in memory
    // until tovan_exec is done with it.
    struct iovec kernel = {
        .iov_base = (uint8_t *)loaded_image->ImageBase + sections[SECTION_TOVAN].memory_offset,
        .iov_len = sections[SECTION_TOVAN].memory_size,
    };
    // Reaching the line after this call means that the kernel did not take over the machine. The
    // local owners are still alive during the call, so the command line, the initrd and the
    // installed devicetree remain valid for it.
    status = tovan_exec(image, cmdline.get(), &kernel, &initrd);

    // Back to text for whatever is logged next; a console that cannot switch stays as it is.
    (void)console_switch_mode(false);
    return status;
}

// The globals must be set before run, whose first step already calls through BS. log_wait comes
// after run has released its resources and before control goes back to the firmware.
extern "C" EFI_STATUS EFIAPI stub_efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;

    EFI_STATUS status = run(image);

    log_wait();
    return status;
}
