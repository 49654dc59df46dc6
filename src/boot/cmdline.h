// The stub's arguments, the profile selector and the kernel command line.
#pragma once

#include "efi.h"
#include "pe.h"

// SMBIOS OEM-string key whose value is appended to the command line.
#define SMBIOS_CMDLINE_EXTRA_KEY "io.kelvarn.stub.kernel-cmdline-extra"

// The passed command line (new string, or null) and the profile, from the shell-parameters
// protocol when the stub was started from a shell, else from the load options.
void process_arguments(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                       uint32_t *ret_profile);

// A whole shell argument "@N": true and the profile N (at most 4294967295).
bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile);

// Load options starting with "@N" followed by the end or one space: true, the profile N, and
// the text after that space moved to the start of cmdline (in place). Else cmdline is untouched.
bool parse_profile_from_cmdline(CHAR16 *cmdline, uint32_t *ret_profile);

// In place: leading blanks dropped, every later blank (<= 0x20 or 0x7f) written as a space,
// the text cut after its last non-blank unit.
void cmdline_normalize_whitespace(CHAR16 *s);

// Settles *cmdline (the passed line on entry) against .cmdline under the Secure Boot and
// confidential-VM rules; a kept passed line is measured into *parameters_measured.
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                         CHAR16 **cmdline, int32_t *parameters_measured);

// Normalises a copy of extra and, unless it is then empty, measures it and appends it to
// *cmdline with one space. Used for the joined add-on command lines.
void cmdline_append_extra(CHAR16 **cmdline, const CHAR16 *extra, int32_t *parameters_measured);

// Appends the SMBIOS OEM-string extra text like cmdline_append_extra; skipped in a
// confidential VM.
void cmdline_append_smbios_extra(CHAR16 **cmdline, int32_t *parameters_measured);
