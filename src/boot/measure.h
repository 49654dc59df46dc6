// Measurements into the TPM (TCG2 protocol) and the confidential-computing registers.
//
// Every measuring routine takes a "measured" report: the caller clears it, the routine sets it to
// true only when at least one register was extended and no extension failed, sets it to false when
// nothing could be measured (no TPM and no usable confidential-computing protocol), and leaves it
// alone when the routine fails.
#pragma once

#include "efi.h"
#include "pe.h"

// PCRs the stub extends.
#define TPM2_PCR_KERNEL_IMAGE 11u
#define TPM2_PCR_KERNEL_PARAMETERS 12u
#define TPM2_PCR_SYSEXTS 13u

// Combines one routine's report into a flag that starts at -1 (nothing reported yet): the first
// report sets it, later ones AND into it.
static inline void combine_measured_flag(int32_t *flag, bool report) {
    *flag = *flag < 0 ? (int32_t)report : (int32_t)(*flag > 0 && report);
}

// Tags of the tagged events (all into PCR 12).
inline constexpr uint32_t profile_event_tag = UINT32_C(0x13aed6db);
inline constexpr uint32_t devicetree_addon_event_tag = UINT32_C(0x6c46f751);
inline constexpr uint32_t ucode_addon_event_tag = UINT32_C(0xdac08e1a);
inline constexpr uint32_t initrd_addon_event_tag = UINT32_C(0x49dffe0f);

// Fixed parts of the two event records: the 18-byte header, plus tag id and data size for a
// tagged event.
#define TPM_EVENT_HEADER_SIZE 18u
#define TPM_TAGGED_EVENT_FIXED_SIZE 26u

// Size of a record whose description has n_units UCS-2 code units before its NUL. Computed in
// 64 bits; false when the record would not fit its 32-bit Size field.
bool ipl_event_size(size_t n_units, uint32_t *ret_size);
bool tagged_event_size(size_t n_units, uint32_t *ret_size);

// The TCG2 protocol when a TPM is present, else null.
EFI_TCG2_PROTOCOL *tcg2_locate_present(void);

// Measures length bytes at data into pcr: through the confidential-computing protocol (register
// mapped from the PCR) when it offers the TCG2 log format, then through the TPM when present.
// A pcr of UINT32_MAX measures nothing (report false); any other pcr needs a description.
// A description too long for the event record gives EFI_INVALID_PARAMETER before anything is
// extended. report may be null.
[[nodiscard]]
EFI_STATUS tpm_log_ipl_event(uint32_t pcr, EFI_PHYSICAL_ADDRESS data, size_t length,
                             const CHAR16 *description, bool *ret_measured);
[[nodiscard]]
static inline EFI_STATUS tpm_log_ipl_event(uint32_t pcr, const void *data, size_t length,
                                           const CHAR16 *description, bool *ret_measured) {
    return tpm_log_ipl_event(pcr, (EFI_PHYSICAL_ADDRESS)(uintptr_t)data, length, description, ret_measured);
}

// The command line (with its NUL) into PCR 12, described by itself; logs a failure.
[[nodiscard]] EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured);

// Data into PCR 11, described by an 8-bit name.
[[nodiscard]]
EFI_STATUS tpm_log_section_event(EFI_PHYSICAL_ADDRESS data, size_t length, const char *name,
                                 bool *ret_measured);
[[nodiscard]]
static inline EFI_STATUS tpm_log_section_event(const void *data, size_t length, const char *name,
                                               bool *ret_measured) {
    return tpm_log_section_event((EFI_PHYSICAL_ADDRESS)(uintptr_t)data, length, name, ret_measured);
}

// A tagged event into PCR 12, through the TPM only. ret_measured must not be null.
[[nodiscard]]
EFI_STATUS tpm_log_tagged_event(EFI_PHYSICAL_ADDRESS data, size_t length, uint32_t tag,
                                const CHAR16 *description, bool *ret_measured);
[[nodiscard]]
static inline EFI_STATUS tpm_log_tagged_event(const void *data, size_t length, uint32_t tag,
                                              const CHAR16 *description, bool *ret_measured) {
    return tpm_log_tagged_event((EFI_PHYSICAL_ADDRESS)(uintptr_t)data, length, tag, description, ret_measured);
}

// Every present section of the image but .pcrsig into PCR 11: its name (8-bit, with NUL), then
// its contents, both described by the name. Sets *ret_sections_measured to the combined reports
// (0 or 1; -1 only if no section is present). Statuses are not examined.
void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                      int32_t *ret_sections_measured);
