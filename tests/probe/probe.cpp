// The probe program: reports what it was started with, then powers off or returns a status.
//
// Load options containing "probe.return=<hex status>" make it return that status to its parent
// instead of ending the boot; "probe.wait=<hex seconds>" makes it report "KV probe.wait <seconds>"
// and wait that long before its last line, so that a test can look at the screen meanwhile. The
// last line is "KV done ok" (then the debug-exit value 0x10, or a power-off without that device) or
// "KV done return" before it returns.
#include "probe.h"

#include "fundamental-support.h"
#include "sha256-fundamental.h"

// Report sections, in the order they run. Add a report-<name>.cpp and one line here.
void report_image(const ProbeContext *ctx);
void report_load_options(const ProbeContext *ctx);
void report_initrd(const ProbeContext *ctx);
void report_tpm(const ProbeContext *ctx);
void report_variables(const ProbeContext *ctx);
void report_seed(const ProbeContext *ctx);
void report_devicetree(const ProbeContext *ctx);

static const struct {
    const char *name;
    probe_report_func_t run;
} report_sections[] = {
    { "image", report_image },
    { "load_options", report_load_options },
    { "initrd", report_initrd },
    { "tpm", report_tpm },
    { "variables", report_variables },
    { "seed", report_seed },
    { "devicetree", report_devicetree },
};

// ---------------------------------------------------------------- helpers for the sections

const void *probe_find_table(const ProbeContext *ctx, const EFI_GUID *guid) {
    for (UINTN i = 0; i < ctx->st->NumberOfTableEntries; i++)
        if (efi_guid_equal(&ctx->st->ConfigurationTable[i].VendorGuid, guid))
            return ctx->st->ConfigurationTable[i].VendorTable;
    return nullptr;
}

void report_kv_sha256(const char *key, const void *data, size_t size) {
    Sha256State s;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init_state(&s);
    sha256_process_bytes(data, size, &s);
    sha256_finish_digest(&s, digest);
    report_kv_hex(key, digest, sizeof(digest));
}

// ---------------------------------------------------------------- exit

// "<key><hex>" anywhere in the load options (key like "probe.return=").
static bool requested_value(const EFI_LOADED_IMAGE_PROTOCOL *li, const char *key, uint64_t *ret) {
    if (!li || !li->LoadOptions)
        return false;

    const CHAR16 *s = (const CHAR16 *)li->LoadOptions;
    size_t n = li->LoadOptionsSize / sizeof(CHAR16);

    for (size_t i = 0; i < n; i++) {
        size_t k = 0;
        while (key[k] && i + k < n && s[i + k] == (CHAR16)key[k])
            k++;
        if (key[k])
            continue;

        uint64_t v = 0;
        size_t j = i + k;
        if (j + 1 < n && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'X'))
            j += 2;
        for (; j < n; j++) {
            CHAR16 c = s[j];
            uint64_t d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            v = v << 4 | d;
        }
        *ret = v;
        return true;
    }
    return false;
}

static EFI_RUNTIME_SERVICES *probe_rt;

// QEMU's isa-debug-exit device: writing V makes QEMU exit with (V << 1) | 1.
#define DEBUG_EXIT_PORT 0xf4
#define DEBUG_EXIT_PASS 0x10
#define DEBUG_EXIT_FAIL 0x11

// Ends the boot: through the debug-exit device when there is one, else by powering off.
[[noreturn]] static void power_off(uint8_t debug_exit_value) {
    outb(DEBUG_EXIT_PORT, debug_exit_value);
    probe_rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    for (;;)
        asm volatile("hlt");
}

// The SHA-256 code asserts through this.
void fundamental_assert_failed(const char *expr, const char *file, unsigned line, const char *function) {
    report_kv("probe.assert", expr);
    report_kv("done", "assert");
    power_off(DEBUG_EXIT_FAIL);
}

extern "C" EFI_STATUS EFIAPI probe_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    ProbeContext ctx = {
        .image = image,
        .st = st,
        .bs = st->BootServices,
        .rt = st->RuntimeServices,
        .loaded_image = nullptr,
    };
    probe_rt = ctx.rt;

    EFI_STATUS err = ctx.bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&ctx.loaded_image);
    if (err != EFI_SUCCESS)
        ctx.loaded_image = nullptr;

    // Start on a line of our own, whatever the console wrote before.
    serial_puts("\n");
    report_kv("probe.begin", "1");
    report_kv_status("probe.loaded_image_status", err);

    for (const auto &s : report_sections) {
        report_kv("probe.section", s.name);
        s.run(&ctx);
    }

    uint64_t wait = 0;
    if (requested_value(ctx.loaded_image, "probe.wait=", &wait) && wait > 0) {
        report_kv_u64("probe.wait", wait);
        ctx.bs->Stall(wait * 1000000);
    }

    EFI_STATUS ret = EFI_SUCCESS;
    if (requested_value(ctx.loaded_image, "probe.return=", &ret)) {
        report_kv_status("probe.return", ret);
        report_kv("done", "return");
        return ret;
    }

    report_kv("done", "ok");
    power_off(DEBUG_EXIT_PASS);
}
