// The probe program: reports what it was started with, then powers off or returns a status.
//
// Load options containing "probe.return=<hex status>" make it return that status to its parent
// instead of ending the boot; "probe.wait=<hex seconds>" makes it report "KV probe.wait <seconds>"
// and wait that long before its last line, so that a test can look at the screen meanwhile. The
// last line is "KV done ok" (then the debug-exit value 0x10, or a power-off without that device) or
// "KV done return" before it returns.
#include "probe.h"

#include "log.h"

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

// ---------------------------------------------------------------- serial port

#define COM1 0x3f8
#define UART_THR 0
#define UART_LSR 5
#define UART_LSR_THRE 0x20

static inline void outb(uint16_t port, uint8_t v) {
    asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}
static inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void serial_putc(char c) {
    // Bounded wait: a missing UART must not hang the probe.
    for (uint32_t i = 0; i < 1000000 && !(inb(COM1 + UART_LSR) & UART_LSR_THRE); i++)
        ;
    outb(COM1 + UART_THR, (uint8_t)c);
}

void serial_write(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\n')
            serial_putc('\r');
        serial_putc(s[i]);
    }
}

size_t probe_strlen(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

void serial_puts(const char *s) {
    serial_write(s, probe_strlen(s));
}

// ---------------------------------------------------------------- report lines

static void begin_line(const char *key) {
    serial_puts("KV ");
    serial_puts(key);
    serial_puts(" ");
}

void report_kv(const char *key, const char *value) {
    begin_line(key);
    serial_puts(value);
    serial_puts("\n");
}

static char *format_u64(uint64_t v, char buf[21]) {
    char *p = buf + 20;
    *p = 0;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    return p;
}

void report_kv_u64(const char *key, uint64_t value) {
    char buf[21];
    report_kv(key, format_u64(value, buf));
}

static const char hexdigits[] = "0123456789abcdef";

void report_kv_status(const char *key, EFI_STATUS status) {
    char buf[19] = "0x";
    for (int i = 0; i < 16; i++)
        buf[2 + i] = hexdigits[(status >> (60 - 4 * i)) & 0xf];
    buf[18] = 0;
    report_kv(key, buf);
}

void report_kv_hex(const char *key, const void *data, size_t size) {
    begin_line(key);
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < size; i++) {
        char b[2] = { hexdigits[p[i] >> 4], hexdigits[p[i] & 0xf] };
        serial_write(b, 2);
    }
    serial_puts("\n");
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
void efi_assert(const char *expr, const char *file, unsigned line, const char *function) {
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
