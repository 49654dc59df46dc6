// The initrd pieces: embedded sections, generated cpio archives and add-ons, joined into one.
#include "initrd.h"

#include "cpio.h"
#include "log.h"
#include "measure.h"
#include "owned-move.h"
#include "util.h"

// Fills a fixed array of initrd slots and joins a separate list of pieces into one contiguous
// block. Two slots point into the loaded image, while the others own archives made by the cpio
// packers. List entries carry just an address and a length, so the slots and add-on data behind
// them must outlive the list. A join of several pieces copies them into fresh pages, after which
// the owned slots can be freed; a lone piece is not copied, so its memory has to stay.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, struct iovec initrds[INITRD_MAX],
                              int32_t *parameters_measured, int32_t *sysext_measured, int32_t *confext_measured) {
    assert_fatal(loaded_image);
    assert_fatal(initrds);
    assert_fatal(parameters_measured);
    assert_fatal(sysext_measured);
    assert_fatal(confext_measured);

    bool m = false;
    if (pack_cpio(loaded_image, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400,
                  TPM2_PCR_KERNEL_PARAMETERS, u"Credentials initrd", initrds + INITRD_CREDENTIAL,
                  &m) == EFI_SUCCESS)
        combine_measured_flag(parameters_measured, m);

    // Cleared before each call, so that the previous archive's result cannot be taken for this
    // one's. Both credential archives feed parameters_measured, hence the combining; each
    // extension flag has a single source and is assigned outright.
    m = false;
    if (pack_cpio(loaded_image, u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500,
                  0400, TPM2_PCR_KERNEL_PARAMETERS, u"Global credentials initrd",
                  initrds + INITRD_GLOBAL_CREDENTIAL, &m) == EFI_SUCCESS)
        combine_measured_flag(parameters_measured, m);

    m = false;
    // A name such as a.confext.raw ends in .raw as well, hence the second suffix; the next call
    // takes those names itself.
    if (pack_cpio(loaded_image, nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, TPM2_PCR_SYSEXTS,
                  u"System extension initrd", initrds + INITRD_SYSEXT, &m) == EFI_SUCCESS)
        *sysext_measured = m;

    // Goes to the same register as the credentials but is reported through confext_measured alone.
    m = false;
    if (pack_cpio(loaded_image, nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444,
                  TPM2_PCR_KERNEL_PARAMETERS, u"Configuration extension initrd", initrds + INITRD_CONFEXT,
                  &m) == EFI_SUCCESS)
        *confext_measured = m;
}

// Ties a section to its slot and to the file name it gets in the archive. The slot field, not the
// row order, decides the place: the profile row comes before os-release here although its slot
// comes after.
static const struct {
    ImageSectionId section;
    InitrdSlot slot;
    const CHAR16 *filename;
} embedded_initrd_table[] = {
    { SECTION_PCRSIG, INITRD_PCRSIG, u"tpm2-pcr-signature.json" },
    { SECTION_PCRPKEY, INITRD_PCRPKEY, u"tpm2-pcr-public-key.pem" },
    { SECTION_PROFILE, INITRD_PROFILE, u"profile" },
    { SECTION_OSREL, INITRD_OSREL, u"os-release" },
};

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[SECTION_MAX],
                               struct iovec initrds[INITRD_MAX]) {
    assert_fatal(loaded_image);
    assert_fatal(sections);
    assert_fatal(initrds);

    for (const auto &row : embedded_initrd_table) {
        const SectionSpan *s = sections + row.section;
        // An absent section has size 0; its slot keeps what it held, which is empty in a fresh
        // initrd_slots.
        if (s->memory_size == 0)
            continue;
        // Packed into a local first, so that a failure leaves the slot untouched.
        struct iovec archive = {};
        if (pack_cpio_literal((const uint8_t *)loaded_image->ImageBase + s->memory_offset, s->memory_size,
                              ".extra", row.filename, 0555, 0444, &archive) == EFI_SUCCESS)
            initrds[row.slot] = archive;
    }
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[SECTION_MAX],
                             struct iovec initrds[INITRD_MAX]) {
    assert_fatal(loaded_image);
    assert_fatal(sections);
    assert_fatal(initrds);

    // These slots borrow image memory: they are valid while the image stays loaded and must not be
    // given to pool_free.
    const uint8_t *base = (const uint8_t *)loaded_image->ImageBase;
    if (sections[SECTION_INITRD].memory_size > 0)
        initrds[INITRD_BASE] = { (void *)(base + sections[SECTION_INITRD].memory_offset),
                                 (size_t)sections[SECTION_INITRD].memory_size };
    if (sections[SECTION_UCODE].memory_size > 0)
        initrds[INITRD_UCODE] = { (void *)(base + sections[SECTION_UCODE].memory_offset),
                                  (size_t)sections[SECTION_UCODE].memory_size };
}

void initrd_list_append(struct iovec **list, size_t *n_list, const void *data, size_t size) {
    assert_fatal(list);
    assert_fatal(n_list);

    size_t n = *n_list;
    // A wrapped count would give an array too small for the write that follows, so it is fatal.
    assert_fatal(add_safe(&n, n, 1));
    // The new entry goes at the old count: growing from 2 to 3 fills index 2. The count is raised
    // afterwards because this statement still needs the old value.
    grow_pool_array(list, *n_list, n)[*n_list] = { (void *)data, size };
    *n_list = n;
}

// Measures each add-on into PCR 12 with the tag (from the last to the first when last_first) and
// appends the bytes of those that have any; the first that cannot be measured ends the walk and is
// handed back, with the status, for the caller to log.
[[nodiscard]]
static EFI_STATUS measure_and_append_addons(const NamedAddon *addons, size_t n_addons, bool last_first,
                                            uint32_t tag, int32_t *parameters_measured, struct iovec **list,
                                            size_t *n_list, const NamedAddon **ret_failed) {
    assert_fatal(addons || n_addons == 0);
    assert_fatal(parameters_measured);
    assert_fatal(list);
    assert_fatal(n_list);
    assert_fatal(ret_failed);

    for (size_t i = 0; i < n_addons; i++) {
        // With last_first and three add-ons, i = 0, 1, 2 picks entries 2, 1, 0. The subtraction
        // cannot wrap, as the loop body needs at least one add-on.
        const NamedAddon *addon = addons + (last_first ? n_addons - 1 - i : i);
        bool m = false;
        // Measuring comes before appending, so an add-on that fails here never enters the list,
        // while earlier ones stay in it. Without a TPM the call succeeds with m false and the
        // add-on is still appended.
        EFI_STATUS status = tpm_log_tagged_event(addon->blob, addon->blob_size, tag, addon->filename, &m);
        if (status != EFI_SUCCESS) {
            *ret_failed = addon;
            return status;
        }
        combine_measured_flag(parameters_measured, m);
        if (addon->blob && addon->blob_size > 0)
            initrd_list_append(list, n_list, addon->blob, addon->blob_size);
    }
    return EFI_SUCCESS;
}

void measure_and_append_ucode_addons(const NamedAddon *addons, size_t n_addons, int32_t *parameters_measured,
                                     struct iovec **list, size_t *n_list) {
    const NamedAddon *failed = nullptr;
    EFI_STATUS status = measure_and_append_addons(addons, n_addons, /* last_first= */ true, ucode_addon_event_tag,
                                                  parameters_measured, list, n_list, &failed);
    // The helper sets failed on every error return, so the message can dereference it. The caller
    // gets no status and goes on with the pieces appended so far.
    if (status != EFI_SUCCESS)
        log_error(status, "Unable to extend PCR %i with UCODE addon '%ls': %m", TPM2_PCR_KERNEL_PARAMETERS,
                  failed->filename);
}

void measure_and_append_initrd_addons(const NamedAddon *addons, size_t n_addons, int32_t *parameters_measured,
                                      struct iovec **list, size_t *n_list) {
    const NamedAddon *failed = nullptr;
    EFI_STATUS status = measure_and_append_addons(addons, n_addons, /* last_first= */ false, initrd_addon_event_tag,
                                                  parameters_measured, list, n_list, &failed);
    if (status != EFI_SUCCESS)
        log_error(status, "Unable to extend PCR %i with INITRD addon '%ls': %m", TPM2_PCR_KERNEL_PARAMETERS,
                  failed->filename);
}

EFI_STATUS combine_initrds(const struct iovec list[], size_t n_list, struct iovec *ret_initrd,
                           PageBlock *ret_initrd_pages) {
    assert_fatal(list || n_list == 0);
    assert_fatal(ret_initrd);
    assert_fatal(ret_initrd_pages);

    *ret_initrd = {};
    *ret_initrd_pages = {};
    if (n_list == 0)
        return EFI_SUCCESS;
    // A single piece is handed on where it is.
    if (n_list == 1) {
        *ret_initrd = list[0];
        return EFI_SUCCESS;
    }

    // First pass: each length is rounded up to a multiple of 4, so 5 becomes (5 + 3) & ~3 = 8 and
    // 8 stays 8. The copy pass below must pad in the same way.
    size_t total = 0;
    for (size_t i = 0; i < n_list; i++) {
        size_t padded;
        if (!add_safe(&padded, list[i].iov_len, 3) || !add_safe(&total, total, padded & ~(size_t)3))
            return EFI_OUT_OF_RESOURCES;
    }
    size_t n_pages = (size_t)pages_for(total);

    // Below 4 GiB when possible, for kernels that cannot reach higher.
    PageBlock pages;
    // AllocateMaxAddress reads this as the highest allowed address and replaces it with the
    // address of the block.
    EFI_PHYSICAL_ADDRESS below_4g = UINT32_MAX;
    if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &below_4g) == EFI_SUCCESS)
        pages = PageBlock{ below_4g, n_pages };
    else
        pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);

    uint8_t *base = (uint8_t *)(uintptr_t)pages.addr, *p = base;
    for (size_t i = 0; i < n_list; i++) {
        // An empty piece may have a null base, which memcpy must not receive even for length 0.
        if (list[i].iov_len > 0)
            __builtin_memcpy(p, list[i].iov_base, list[i].iov_len);
        p += list[i].iov_len;
        // Length 5 gives (4 - 1) % 4 = 3 zero bytes; the outer % 4 turns the 4 of an aligned
        // length into 0. The zeros are written because AllocatePages does not promise cleared
        // memory.
        size_t pad = (4 - list[i].iov_len % 4) % 4;
        __builtin_memset(p, 0, pad);
        p += pad;
    }
    // Both passes must agree, or bytes were written past the total or left unset.
    assert_fatal(p == base + total);

    *ret_initrd = { base, total };
    *ret_initrd_pages = owned_move(pages);
    return EFI_SUCCESS;
}

void initrds_free(struct iovec initrds[INITRD_MAX]) {
    assert_fatal(initrds);

    // Slots 0 and 1 point into the image.
    for (size_t i = INITRD_CREDENTIAL; i < INITRD_MAX; i++) {
        pool_free(initrds[i].iov_base);
        // Emptied after freeing, so that a later call, such as the one in the initrd_slots
        // destructor, does not free the archive twice.
        initrds[i] = {};
    }
}
