// Arguments, profile selection and command-line settlement.
#include "cmdline.h"
#include "efi-string.h"
#include "efivars.h"
#include "log.h"
#include "measure.h"
#include "owned-move.h"
#include "smbios.h"
#include "util.h"
#include "vmm.h"

// Parses one or more decimal digits at *p into a profile number; *p is left after the digits.
static bool parse_profile_number(const CHAR16 **p, uint32_t *ret) {
    const CHAR16 *s = *p;
    uint64_t v;
    if (!str16_parse_decimal(&s, &v) || v > UINT32_MAX)
        return false;
    *p = s;
    *ret = (uint32_t)v;
    return true;
}

bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile) {
    assert_fatal(arg);
    assert_fatal(ret_profile);

    if (arg[0] != '@')
        return false;
    const CHAR16 *p = arg + 1;
    uint32_t v;
    if (!parse_profile_number(&p, &v) || *p != 0)
        return false;
    *ret_profile = v;
    return true;
}

bool parse_profile_from_cmdline(CHAR16 *cmdline, uint32_t *ret_profile) {
    assert_fatal(cmdline);
    assert_fatal(ret_profile);

    if (cmdline[0] != '@')
        return false;
    const CHAR16 *p = cmdline + 1;
    uint32_t v;
    if (!parse_profile_number(&p, &v))
        return false;
    if (*p == ' ')
        p++;
    else if (*p != 0)
        return false;

    CHAR16 *d = cmdline;
    do
        *d++ = *p;
    while (*p++);
    *ret_profile = v;
    return true;
}

static bool is_blank(CHAR16 c) {
    return c <= 0x20 || c == 0x7f;
}

void cmdline_normalize_whitespace(CHAR16 *s) {
    assert_fatal(s);

    const CHAR16 *r = s;
    while (*r && is_blank(*r))
        r++;

    CHAR16 *w = s, *end = s;
    for (; *r; r++) {
        if (is_blank(*r))
            *w++ = ' ';
        else {
            *w++ = *r;
            end = w;
        }
    }
    *end = 0;
}

// A copy of the arguments from first on, joined by single spaces.
static CHAR16 *join_arguments(CHAR16 **argv, size_t first, size_t argc) {
    assert_fatal(argv[first]);
    pool_ptr<CHAR16> s(str16_dup_n(argv[first], SIZE_MAX));
    for (size_t i = first + 1; i < argc; i++) {
        assert_fatal(argv[i]);
        s.reset(xasprintf16("%ls %ls", s.get(), argv[i]));
    }
    return s.release();
}

void process_arguments(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                       uint32_t *ret_profile) {
    assert_fatal(image);
    assert_fatal(loaded_image);
    assert_fatal(ret_cmdline);
    assert_fatal(ret_profile);

    *ret_cmdline = nullptr;
    *ret_profile = 0;

    EFI_SHELL_PARAMETERS_PROTOCOL *shell = nullptr;
    if (BS->HandleProtocol(image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (void **)&shell) == EFI_SUCCESS && shell) {
        if (shell->Argc <= 1)
            return;
        assert_fatal(shell->Argv);
        assert_fatal(shell->Argv[1]);

        uint32_t profile;
        if (shell->Argv[1][0] == '@' && parse_profile_from_argument(shell->Argv[1], &profile)) {
            *ret_profile = profile;
            if (shell->Argc > 2)
                *ret_cmdline = join_arguments(shell->Argv, 2, shell->Argc);
            return;
        }
        *ret_cmdline = join_arguments(shell->Argv, 1, shell->Argc);
        return;
    }

    // Load options are text only when the first unit is printable; anything else (binary
    // options of a boot entry) is ignored.
    const CHAR16 *options = (const CHAR16 *)loaded_image->LoadOptions;
    if (!options || loaded_image->LoadOptionsSize < sizeof(CHAR16) || options[0] < 0x20)
        return;

    // The options need not be NUL-terminated: at most LoadOptionsSize / 2 units are copied.
    CHAR16 *line = str16_dup_n(options, loaded_image->LoadOptionsSize / sizeof(CHAR16));
    uint32_t profile;
    if (line[0] == '@' && parse_profile_from_cmdline(line, &profile))
        *ret_profile = profile;
    cmdline_normalize_whitespace(line);
    *ret_cmdline = line;
}

static CHAR16 *embedded_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan *span) {
    const char *text = (const char *)loaded_image->ImageBase + span->memory_offset;
    CHAR16 *s = utf8_to_utf16_dup(text, span->memory_size);
    if (s)
        cmdline_normalize_whitespace(s);
    return s;
}

static void measure_cmdline(const CHAR16 *s, int32_t *parameters_measured) {
    bool m = false;
    // A failed measurement is logged there and shows in m.
    (void)tpm_log_load_options(s, &m);
    combine_measured_flag(parameters_measured, m);
}

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                         CHAR16 **cmdline, int32_t *parameters_measured) {
    assert_fatal(loaded_image);
    assert_fatal(sections);
    assert_fatal(cmdline);
    assert_fatal(parameters_measured);

    const SectionSpan *embedded = &sections[SECTION_CMDLINE];
    bool have_embedded = embedded->memory_size > 0;

    if (!*cmdline || (*cmdline)[0] == 0) {
        pool_free(*cmdline);
        *cmdline = have_embedded ? embedded_cmdline(loaded_image, embedded) : nullptr;
        return;
    }

    if (!secure_boot_is_enabled()) {
        measure_cmdline(*cmdline, parameters_measured);
        return;
    }

    if (have_embedded) {
        // The image's own line is measured with its section.
        pool_free(*cmdline);
        *cmdline = embedded_cmdline(loaded_image, embedded);
        return;
    }

    if (confidential_vm_detect()) {
        // The host controls what was passed in; a confidential guest does not take it.
        pool_free(*cmdline);
        *cmdline = nullptr;
        return;
    }

    measure_cmdline(*cmdline, parameters_measured);
}

// Takes ownership of copy: normalises it and, when not empty, measures and appends it.
static void append_owned(CHAR16 **cmdline, CHAR16 *owned_copy, int32_t *parameters_measured) {
    pool_ptr<CHAR16> copy(owned_copy);
    cmdline_normalize_whitespace(copy.get());
    if (copy[0] == 0)
        return;

    measure_cmdline(copy.get(), parameters_measured);

    // The old line goes first, then the copy (when it was joined rather than taken).
    pool_ptr<CHAR16> line(*cmdline);
    if (line && line[0] != 0)
        line.reset(xasprintf16("%ls %ls", line.get(), copy.get()));
    else
        line = owned_move(copy);
    *cmdline = line.release();
}

void cmdline_append_extra(CHAR16 **cmdline, const CHAR16 *extra, int32_t *parameters_measured) {
    assert_fatal(cmdline);
    assert_fatal(parameters_measured);

    if (!extra || extra[0] == 0)
        return;
    append_owned(cmdline, str16_dup_n(extra, SIZE_MAX), parameters_measured);
}

void cmdline_append_smbios_extra(CHAR16 **cmdline, int32_t *parameters_measured) {
    assert_fatal(cmdline);
    assert_fatal(parameters_measured);

    if (confidential_vm_detect())
        return;

    const char *value = smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_KEY);
    if (!value)
        return;
    CHAR16 *copy = utf8_to_utf16_dup(value, str8_len(value));
    if (!copy)
        return;
    append_owned(cmdline, copy, parameters_measured);
}
