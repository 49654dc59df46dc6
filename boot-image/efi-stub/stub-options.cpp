// Load options to command line, the EFI_LOAD_OPTION workaround, and the stub's own options.
#include "stub-options.h"

#include "boot-string.h"
#include "graphics.h"
#include "pool-ptr.h"
#include "measure.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "stub-format.h"
#include "unaligned-load.h"

// Filled by parse_stub_options, which writes only the fields whose options appear, so the others
// keep their earlier values.
stub_option_state stub_options;

// Each warning is printed once, however often a descriptor is unwrapped.
static bool warned_load_option_record, warned_optional_data;

bool soft_reserve_wanted() { return !stub_options.nosoftreserve; }

static inline uint16_t read_u16(const uint8_t *p) { return load_unaligned<uint16_t>(p); }

// Replaces the options by the data behind the descriptor if they parse as one from start to end.
// On any mismatch both arguments stay unchanged. The result points into the same buffer, and is
// null with size 0 when nothing follows the path list.
void unwrap_load_option(const void **options, uint32_t *size) {
    const uint8_t *p = (const uint8_t *)*options;
    const uint32_t n = *size;
    if (!p || n < 6)
        return;
    const uint32_t attributes = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    // Ordinary UTF-16 text usually fails here: "ro" reads as 0x006f0072, which has bits outside
    // the mask.
    if (attributes & ~UINT32_C(0x1F09))
        return;
    const uint16_t path_length = read_u16(p + 4);

    // at never exceeds n, so n - at cannot wrap. Each loop checks the remaining bytes before it
    // reads.
    uint32_t at = 6;
    for (;;) {   // Description, up to and including its NUL
        if (n - at < 2)
            return;
        const uint16_t unit = read_u16(p + at);
        at += 2;
        if (unit == 0)
            break;
    }
    const uint32_t path_start = at;
    for (;;) {   // FilePathList, up to and including the end-of-entire-path node
        if (n - at < 4)
            return;
        const uint8_t type = p[at], subtype = p[at + 1];
        const uint16_t length = read_u16(p + at + 2);
        // A node includes its four-byte header. Refusing shorter lengths also ensures that the
        // loop advances.
        if (length < 4 || length > n - at)
            return;
        at += length;
        if ((type & 0x7f) == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            break;
    }
    // The walked bytes must equal the stated length: a list holding just the end node must say 4.
    if (at - path_start != path_length)
        return;

    if (!warned_load_option_record) {
        warned_load_option_record = true;
        stub_log_print(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!warned_optional_data) {
        warned_optional_data = true;
        stub_log_print(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *size = n - at;
    *options = *size ? p + at : nullptr;
}

// Newline (0x0a) is left out because the caller ends the text there before asking.
static inline bool unit_is_blank(uint16_t c) { return c == 0x09 || (c >= 0x0b && c <= 0x0d) || c == 0x20; }

char *load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image) {
    const void *options = nullptr;
    uint32_t size = 0;
    loaded_image_load_options(image, &options, &size);
    if (size && options)
        // A failed measurement is reported by the routine and does not stop the conversion.
        (void)measure_tagged_blob((uint64_t)(uintptr_t)options, size, TAGGED_EVENT_LOAD_OPTIONS);
    unwrap_load_option(&options, &size);

    int32_t length = 0;
    uint32_t used = 0;   // code units the count looked at (the end unit excluded)
    if (options) {
        // The units lie wherever the loader put them (after an EFI_LOAD_OPTION record, at an odd
        // address too): each is read byte-wise.
        const uint8_t *u = (const uint8_t *)options;
        const uint32_t units = size / 2;
        bool quoted = false;
        int32_t cut = 0;
        uint32_t i = 0;
        while (i < units) {
            const uint16_t c = read_u16(u + 2 * (size_t)i);
            if (c == 0 || c == '\n')
                break;
            i++;
            if (c == '"') {
                quoted = !quoted;
                length += 1;
            } else if (c < 0x80) {
                if (!quoted && unit_is_blank(c))
                    cut = length;
                length += 1;
            } else if (c < 0x800) {
                length += 2;
            } else if (c >= 0xd800 && c <= 0xdbff) {
                if (i == units) {
                    i--;
                    break;   // a high surrogate that is the last unit ends the text
                }
                if (const uint16_t low = read_u16(u + 2 * (size_t)i); low >= 0xdc00 && low <= 0xdfff) {
                    length += 4;
                    i++;
                } else {
                    length += 3;
                }
            } else {
                length += 3;
            }
            if (length > (int32_t)STUB_COMMAND_LINE_MAX) {
                stub_log_print(STUB_LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
                length = cut;
                break;
            }
        }
        used = i;
    }

    pool_ptr<char> cmdline;
    if (efi_allocate_pool(EfiLoaderData, (UINTN)length + 1, cmdline.out_void()) != EFI_SUCCESS)
        return nullptr;
    cmdline[0] = 0;
    if (options && length) {
        // The formatter reads its text up to a NUL, one unit beyond what it converts: give it a
        // terminated copy of the units counted, since the options need not end with a NUL.
        pool_ptr<CHAR16> text;
        if (efi_allocate_pool(EfiLoaderData, ((UINTN)used + 1) * sizeof(CHAR16), text.out_void()) != EFI_SUCCESS)
            return nullptr;
        mem_copy(text.get(), options, (size_t)used * sizeof(CHAR16));
        text[used] = 0;
        stub_snprintf(cmdline.get(), (size_t)length + 1, "%.*ls", length, text.get());
    }
    return cmdline.release();
}

// Fails only when the working copy cannot be allocated. A null command line succeeds, and unknown
// options are ignored. Options are applied from left to right, so for a simple setting such as the
// log level the last one wins.
EFI_STATUS parse_stub_options(const char *cmdline) {
    if (!cmdline)
        return EFI_SUCCESS;
    const size_t length = string_length_max(cmdline, STUB_COMMAND_LINE_MAX);
    pool_ptr<char> copy;
    EFI_STATUS status = efi_allocate_pool(EfiLoaderData, length + 1, copy.out_void());
    if (status != EFI_SUCCESS)
        return status;
    mem_copy(copy.get(), cmdline, length);
    copy[length] = 0;

    char *s = skip_blanks(copy.get());
    while (*s) {
        char *param, *value;
        // value can be null, so options that need one test it before use.
        s = param_value_split(s, &param, &value);
        // A bare "--" ends the options: "quiet -- nokaslr" sets the log level but not nokaslr.
        if (!value && string_compare(param, "--") == 0)
            break;
        if (string_compare(param, "nokaslr") == 0) {
            stub_options.nokaslr = true;
        } else if (string_compare(param, "quiet") == 0) {
            log_level = 4;
        } else if (string_compare(param, "noinitrd") == 0) {
            stub_options.noinitrd = true;
        } else if (string_compare(param, "no5lvl") == 0) {
            stub_options.no5lvl = true;
        } else if (string_compare(param, "mem_encrypt") == 0 && value) {
            // A value other than these leaves the setting as it was. If both are listed, "on"
            // wins.
            if (option_list_contains(value, "on"))
                stub_options.mem_encrypt = 1;
            else if (option_list_contains(value, "off"))
                stub_options.mem_encrypt = -1;
        } else if (string_compare(param, "efi") == 0 && value) {
            // nochunk and nosoftreserve are assigned on each efi= option, so the last one decides:
            // "efi=nochunk efi=debug" leaves nochunk false. novamap, once set, stays set.
            stub_options.nochunk = option_list_contains(value, "nochunk");
            if (option_list_contains(value, "novamap"))
                stub_options.novamap = true;
            stub_options.nosoftreserve = option_list_contains(value, "nosoftreserve");
            if (option_list_contains(value, "disable_early_pci_dma"))
                stub_options.disable_early_pci_dma = true;
            // Tested after its opposite, so it wins when one list names both.
            if (option_list_contains(value, "no_disable_early_pci_dma"))
                stub_options.disable_early_pci_dma = false;
            if (option_list_contains(value, "debug"))
                log_level = 10;
        } else if (string_compare(param, "video") == 0 && value) {
            // 6 is the length of "efifb:", and only the text behind it is passed on.
            if (string_compare_n(value, "efifb:", 6) == 0)
                parse_efifb_options(value + 6);
        }
    }
    return EFI_SUCCESS;
}
