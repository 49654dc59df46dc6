// Measurements into the TPM (TCG2 protocol) and the confidential-computing registers.
#include "measure.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

// Capability records as the firmware fills them (naturally aligned, unlike the event records).
#define TCG2_CAPABILITY_SIZE 36u
// Padding counts here: the size byte and two 2-byte versions end at 5, the first 32-bit field
// starts at 8, and two such fields put the flag at 16.
#define TCG2_CAPABILITY_PRESENT_OFFSET 16u
#define TCG2_CAPABILITY_PRESENT_OFFSET_1_0 10u
#define CC_CAPABILITY_SIZE 20u
#define CC_CAPABILITY_EVENT_LOGS_OFFSET 12u

static void put_u16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Stores the low byte first and byte by byte, because event fields can lie at unaligned offsets,
// such as the register index at 10, where a direct 32-bit store would not be valid.
static void put_u32(uint8_t *p, uint32_t v) {
    for (unsigned i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Computes in 64 bits with overflow checks, then requires the result to fit the record's 32-bit
// Size field. Five units with a fixed part of 18 give (5 + 1) x 2 + 18 = 30. On false, *ret_size
// is not written.
static bool event_size(size_t n_units, uint64_t fixed, uint32_t *ret_size) {
    uint64_t bytes;
    // n_units + 1 code units of 2 bytes each, plus the fixed part.
    if (__builtin_add_overflow((uint64_t)n_units, UINT64_C(1), &bytes) ||
        __builtin_mul_overflow(bytes, UINT64_C(2), &bytes) ||
        __builtin_add_overflow(bytes, fixed, &bytes) || bytes > UINT32_MAX)
        return false;
    *ret_size = (uint32_t)bytes;
    return true;
}

bool ipl_event_size(size_t n_units, uint32_t *ret_size) {
    assert_fatal(ret_size);
    return event_size(n_units, TPM_EVENT_HEADER_SIZE, ret_size);
}

// A tagged record has two more 32-bit fields, the tag and the text length, between header and
// text, hence its own fixed size.
bool tagged_event_size(size_t n_units, uint32_t *ret_size) {
    assert_fatal(ret_size);
    return event_size(n_units, TPM_TAGGED_EVENT_FIXED_SIZE, ret_size);
}

// Writes the common header: Size, HeaderSize 14, HeaderVersion 1, register index, type.
static void event_header(uint8_t *ev, uint32_t size, uint32_t index, uint32_t type) {
    // Size covers the whole record including this field, whereas the 14 below covers only what
    // follows it in the header: 4 for HeaderSize, 2 for the version, 4 for the index and 4 for the
    // type.
    put_u32(ev + 0, size);
    put_u32(ev + 4, 14);
    put_u16(ev + 8, EFI_TCG2_EVENT_HEADER_VERSION);
    put_u32(ev + 10, index);
    put_u32(ev + 14, type);
}

// An EV_IPL record for register index, with the description (and its NUL) as event data.
static uint8_t *ipl_event_new(uint32_t index, const CHAR16 *description, size_t n_units, uint32_t size) {
    // The size must come from ipl_event_size for the same n_units, or the copy below would overrun
    // the block. The caller owns the record.
    uint8_t *ev = (uint8_t *)xmalloc(size);
    event_header(ev, size, index, EV_IPL);
    __builtin_memcpy(ev + TPM_EVENT_HEADER_SIZE, description, (n_units + 1) * sizeof(CHAR16));
    return ev;
}

// The protocol can be installed with no TPM behind it, so the present flag is checked too. Null
// covers every failure, and the measuring functions treat it as nothing to do, not as an error.
EFI_TCG2_PROTOCOL *tcg2_locate_present(void) {
    EFI_TCG2_PROTOCOL *tpm = nullptr;
    if (BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tpm) != EFI_SUCCESS || !tpm)
        return nullptr;

    // Aligned because the firmware fills it as a structure with 32-bit fields, and zeroed so that
    // a field left unwritten reads as absent. The first byte tells the firmware how much room
    // there is.
    alignas(8) uint8_t caps[TCG2_CAPABILITY_SIZE] = {};
    caps[0] = TCG2_CAPABILITY_SIZE;
    if (tpm->GetCapability(tpm, (EFI_TCG2_BOOT_SERVICE_CAPABILITY *)caps) != EFI_SUCCESS)
        return nullptr;

    // The older 1.0 layout keeps the present flag at byte 10.
    if (caps[1] == 1 && caps[2] == 0 && caps[TCG2_CAPABILITY_PRESENT_OFFSET_1_0] != 0)
        return tpm;
    if (caps[TCG2_CAPABILITY_PRESENT_OFFSET] != 0)
        return tpm;
    return nullptr;
}

// The confidential-computing measurement protocol, when it keeps a log in the TCG2 format.
static EFI_CC_MEASUREMENT_PROTOCOL *cc_locate(void) {
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    if (BS->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, (void **)&cc) != EFI_SUCCESS || !cc)
        return nullptr;

    alignas(8) uint8_t caps[CC_CAPABILITY_SIZE] = {};
    caps[0] = CC_CAPABILITY_SIZE;
    if (cc->GetCapability(cc, (EFI_CC_BOOT_SERVICE_CAPABILITY *)caps) != EFI_SUCCESS)
        return nullptr;

    // Assembles the little-endian 32-bit mask from single bytes, so the byte buffer is not read
    // through another type.
    uint32_t logs = (uint32_t)caps[CC_CAPABILITY_EVENT_LOGS_OFFSET] |
                    (uint32_t)caps[CC_CAPABILITY_EVENT_LOGS_OFFSET + 1] << 8 |
                    (uint32_t)caps[CC_CAPABILITY_EVENT_LOGS_OFFSET + 2] << 16 |
                    (uint32_t)caps[CC_CAPABILITY_EVENT_LOGS_OFFSET + 3] << 24;
    if (!(logs & EFI_TCG2_EVENT_LOG_FORMAT_TCG_2))
        return nullptr;
    return cc;
}

// Extends the confidential-computing register first and then the TPM, using both when both exist;
// with neither it succeeds and reports false. An error return leaves *ret_measured unwritten, even
// if the first extension already took place, so callers should preset it.
EFI_STATUS tpm_log_ipl_event(uint32_t pcr, EFI_PHYSICAL_ADDRESS data, size_t length,
                             const CHAR16 *description, bool *ret_measured) {
    // This register number means "do not measure". The description is not looked at in this case
    // and may be null.
    if (pcr == UINT32_MAX) {
        if (ret_measured)
            *ret_measured = false;
        return EFI_SUCCESS;
    }
    assert_fatal(description);

    size_t n_units = str16_len(description);
    uint32_t size;
    if (!ipl_event_size(n_units, &size))
        return EFI_INVALID_PARAMETER;

    bool measured = false;

    EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_locate();
    if (cc) {
        uint32_t mr;
        // The protocol numbers its registers differently from PCRs, so its record carries mr and
        // cannot be shared with the TPM. A failed mapping returns before the TPM is tried.
        if (cc->MapPcrToMrIndex(cc, pcr, &mr) != EFI_SUCCESS)
            return EFI_NOT_FOUND;

        pool_ptr<uint8_t> ev(ipl_event_new(mr, description, n_units, size));
        EFI_STATUS status = cc->HashLogExtendEvent(cc, 0, data, length, (EFI_CC_EVENT *)ev.get());
        if (status != EFI_SUCCESS)
            return status;
        measured = true;
    }

    EFI_TCG2_PROTOCOL *tpm = tcg2_locate_present();
    if (tpm) {
        pool_ptr<uint8_t> ev(ipl_event_new(pcr, description, n_units, size));
        EFI_STATUS status = tpm->HashLogExtendEvent(tpm, 0, data, length, (EFI_TCG2_EVENT *)ev.get());
        if (status != EFI_SUCCESS)
            return status;
        measured = true;
    }

    if (ret_measured)
        *ret_measured = measured;
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured) {
    assert_fatal(cmdline);
    // The terminating NUL is measured too: "quiet" gives (5 + 1) x 2 = 12 bytes. Leaving it out
    // would change the resulting PCR value.
    size_t length = (str16_len(cmdline) + 1) * sizeof(CHAR16);
    EFI_STATUS status = tpm_log_ipl_event(TPM2_PCR_KERNEL_PARAMETERS, cmdline, length, cmdline, ret_measured);
    if (status != EFI_SUCCESS)
        return log_error(status, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                         (int)TPM2_PCR_KERNEL_PARAMETERS);
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_section_event(EFI_PHYSICAL_ADDRESS data, size_t length, const char *name,
                                 bool *ret_measured) {
    assert_fatal(name);
    pool_ptr<CHAR16> description(utf8_to_utf16_dup(name, str8_len(name)));
    return tpm_log_ipl_event(TPM2_PCR_KERNEL_IMAGE, data, length, description.get(), ret_measured);
}

// Uses the TPM alone, with the register fixed to the kernel parameters PCR; the
// confidential-computing protocol is not tried. *ret_measured is written on success only.
EFI_STATUS tpm_log_tagged_event(EFI_PHYSICAL_ADDRESS data, size_t length, uint32_t tag,
                                const CHAR16 *description, bool *ret_measured) {
    assert_fatal(description);
    assert_fatal(ret_measured);

    EFI_TCG2_PROTOCOL *tpm = tcg2_locate_present();
    if (!tpm) {
        *ret_measured = false;
        return EFI_SUCCESS;
    }

    size_t n_units = str16_len(description);
    uint32_t size;
    if (!tagged_event_size(n_units, &size))
        return EFI_INVALID_PARAMETER;
    // The cast cannot truncate, because tagged_event_size has already limited the whole record,
    // this text included, to 32 bits.
    uint32_t data_size = (uint32_t)((n_units + 1) * sizeof(CHAR16));

    pool_ptr<uint8_t> ev((uint8_t *)xmalloc(size));
    event_header(ev.get(), size, TPM2_PCR_KERNEL_PARAMETERS, EV_EVENT_TAG);
    put_u32(ev.get() + TPM_EVENT_HEADER_SIZE, tag);
    put_u32(ev.get() + TPM_EVENT_HEADER_SIZE + 4, data_size);
    __builtin_memcpy(ev.get() + TPM_TAGGED_EVENT_FIXED_SIZE, description, data_size);

    EFI_STATUS status = tpm->HashLogExtendEvent(tpm, 0, data, length, (EFI_TCG2_EVENT *)ev.get());
    ev.reset();
    if (status != EFI_SUCCESS)
        return status;

    *ret_measured = true;
    return EFI_SUCCESS;
}

void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                      int32_t *ret_sections_measured) {
    assert_fatal(loaded_image);
    assert_fatal(sections);
    assert_fatal(ret_sections_measured);

    int32_t flag = -1;
    // Each present section gives two events, its name and then its contents. An extension builds
    // on the register's previous value, so changing this order or that of the section indexes
    // changes the final PCR.
    for (size_t i = 0; i < SECTION_MAX; i++) {
        // The signature section covers expected PCR values, so measuring it would alter the very
        // value it signs.
        if (i == SECTION_PCRSIG || sections[i].memory_size == 0)
            continue;
        const char *name = section_names[i];

        // The name is measured with its NUL, so ".osrel" counts as 7 bytes.
        bool measured = false;
        // A section that cannot be measured shows in measured.
        (void)tpm_log_section_event(name, str8_len(name) + 1, name, &measured);
        combine_measured_flag(&flag, measured);

        // Reset because a failed call leaves it unwritten, and the name's result would otherwise
        // pass for that of the contents.
        measured = false;
        (void)tpm_log_section_event((EFI_PHYSICAL_ADDRESS)(uintptr_t)loaded_image->ImageBase +
                                        sections[i].memory_offset,
                                    sections[i].memory_size, name, &measured);
        combine_measured_flag(&flag, measured);
    }
    *ret_sections_measured = flag;
}
