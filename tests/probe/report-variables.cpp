// The variables the stub exported, read back as the kernel would see them, and the firmware
// facts the tests need to compute the expected texts.
#include "probe.h"

static const CHAR16 *const variable_names[] = {
    u"StubInfo",
    u"StubFeatures",
    u"StubProfile",
    u"StubImageIdentifier",
    u"StubDevicePartUUID",
    u"LoaderFirmwareInfo",
    u"LoaderFirmwareType",
    u"LoaderImageIdentifier",
    u"LoaderDevicePartUUID",
    u"StubPcrKernelImage",
    u"StubPcrKernelParameters",
};

// "variables.<name>" keys from a UCS-2 name (ASCII only).
static void make_key(char *buf, size_t n, const CHAR16 *name, const char *suffix) {
    // In each loop k + 1 < n keeps one byte for the terminator, so a long name is cut and the key
    // still ends in 0.
    static const char prefix[] = "variables.";
    size_t k = 0;
    for (size_t i = 0; prefix[i] && k + 1 < n; i++)
        buf[k++] = prefix[i];
    for (size_t i = 0; name[i] && k + 1 < n; i++)
        buf[k++] = (char)name[i];
    for (size_t i = 0; suffix[i] && k + 1 < n; i++)
        buf[k++] = suffix[i];
    buf[k] = 0;
}

void report_variables(const ProbeContext *ctx) {
    static uint8_t data[1024];
    // The longest key, for StubPcrKernelParameters with ".attributes", takes 44 characters and the
    // terminator.
    char key[96];

    for (const CHAR16 *name : variable_names) {
        uint32_t attributes = 0;
        // GetVariable overwrites size with the length it found, so the full capacity must be set
        // again for each name.
        UINTN size = sizeof(data);
        EFI_STATUS err = ctx->rt->GetVariable(name, &LOADER_VENDOR_GUID, &attributes, &size, data);
        make_key(key, sizeof(key), name, ".status");
        report_kv_status(key, err);
        // A variable that cannot be read leaves only its status line.
        if (err != EFI_SUCCESS)
            continue;
        make_key(key, sizeof(key), name, ".attributes");
        report_kv_u64(key, attributes);
        make_key(key, sizeof(key), name, "");
        report_kv_hex(key, data, size);
    }

    const CHAR16 *vendor = ctx->st->FirmwareVendor;
    // A null vendor string leaves n at 0, which gives a line with an empty value. Otherwise the
    // raw UCS-2 bytes go out without the terminator: "AB" becomes 41004200.
    size_t n = 0;
    while (vendor && vendor[n])
        n++;
    report_kv_hex("variables.firmware_vendor", vendor, n * sizeof(CHAR16));
    report_kv_u64("variables.firmware_revision", ctx->st->FirmwareRevision);
    report_kv_u64("variables.uefi_revision", ctx->st->Hdr.Revision);
}
