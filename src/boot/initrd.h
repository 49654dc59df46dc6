// The pieces of the initial RAM disk and how they are joined.
#pragma once

#include "addon.h"
#include "efi.h"
#include "pe.h"
#include "util.h"

enum InitrdSlot : uint32_t {
    INITRD_UCODE,             // .ucode, in place
    INITRD_BASE,              // .initrd, in place
    INITRD_CREDENTIAL,        // from here on: owned archives
    INITRD_GLOBAL_CREDENTIAL,
    INITRD_SYSEXT,
    INITRD_CONFEXT,
    INITRD_PCRSIG,
    INITRD_PCRPKEY,
    INITRD_OSREL,
    INITRD_PROFILE,
    INITRD_MAX,
};

// Slots 2 to 5: the credential, system-extension and configuration-extension archives.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, struct iovec initrds[INITRD_MAX],
                              int32_t *parameters_measured, int32_t *sysext_measured, int32_t *confext_measured);

// Slots 6 to 9: one-file archives of .pcrsig, .pcrpkey, .osrel and .profile.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[SECTION_MAX],
                               struct iovec initrds[INITRD_MAX]);

// Slots 0 and 1: .ucode and .initrd in place.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[SECTION_MAX],
                             struct iovec initrds[INITRD_MAX]);

// Grows the list by one piece.
void initrd_list_append(struct iovec **list, size_t *n_list, const void *data, size_t size);

// Measure each add-on into PCR 12 and append it to the list (microcode from the last to the first).
void measure_and_append_ucode_addons(const NamedAddon *addons, size_t n_addons, int32_t *parameters_measured,
                                     struct iovec **list, size_t *n_list);
void measure_and_append_initrd_addons(const NamedAddon *addons, size_t n_addons, int32_t *parameters_measured,
                                      struct iovec **list, size_t *n_list);

// No piece: empty; one piece: in place; several: joined into new pages (ret_initrd_pages), after
// which the caller frees the owned slots. EFI_OUT_OF_RESOURCES when the total does not fit.
[[nodiscard]]
EFI_STATUS combine_initrds(const struct iovec list[], size_t n_list, struct iovec *ret_initrd,
                           PageBlock *ret_initrd_pages);

// Frees the owned slots 2 to 9.
void initrds_free(struct iovec initrds[INITRD_MAX]);

// The main flow's initrd slots: the owned ones are freed with initrds_free at the end of scope.
struct initrd_slots {
    struct iovec slots[INITRD_MAX] = {};

    initrd_slots() = default;
    initrd_slots(const initrd_slots &) = delete;
    initrd_slots &operator=(const initrd_slots &) = delete;
    ~initrd_slots() { initrds_free(slots); }
};
