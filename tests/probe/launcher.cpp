// A test launcher: starts images from its own volume with load options of the test's choosing.
//
// It reads "\launch.cfg" (ASCII, one launch per line: "<path>|<load options>"), and for each
// line loads <path> through the firmware (so Secure Boot checks apply), gives it the options as
// UCS-2 with a NUL (none at all when the options are empty) and starts it. It reports
// "KV launch.begin <n>" before and "KV launch.status <status>" after each start, then
// "KV launch.done ok" and powers off.
#include "efi.h"
#include "launch.h"
#include "serial.h"

static EFI_BOOT_SERVICES *bs;
static EFI_RUNTIME_SERVICES *rt;

[[noreturn]] static void finish(const char *how) {
    report_kv("launch.done", how);
    launch_power_off(rt);
}

static void *alloc(size_t n) {
    void *p = nullptr;
    if (bs->AllocatePool(EfiLoaderData, n, &p) != EFI_SUCCESS)
        finish("no-memory");
    return p;
}

static char *read_config(EFI_HANDLE device, size_t *ret_size) {
    static char buf[8192];
    UINTN size = sizeof(buf) - 1;
    if (const char *error = read_volume_file(bs, device, u"\\launch.cfg", buf, &size))
        finish(error);
    buf[size] = 0;
    *ret_size = size;
    return buf;
}

extern "C" EFI_STATUS EFIAPI launcher_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    bs = st->BootServices;
    rt = st->RuntimeServices;
    EFI_LOADED_IMAGE_PROTOCOL *li = launch_begin(bs, image);
    if (!li)
        finish("no-loaded-image");

    size_t size = 0;
    char *cfg = read_config(li->DeviceHandle, &size);

    uint64_t index = 0;
    for (size_t pos = 0; pos < size;) {
        size_t end = pos;
        while (end < size && cfg[end] != '\n')
            end++;
        size_t line_end = end;
        if (line_end > pos && cfg[line_end - 1] == '\r')
            line_end--;
        size_t bar = pos;
        while (bar < line_end && cfg[bar] != '|')
            bar++;
        if (bar < line_end) {
            report_kv_u64("launch.begin", index++);
            EFI_HANDLE child = nullptr;
            EFI_STATUS err;
            if (const char *error = load_volume_image(bs, image, li->DeviceHandle, cfg + pos, bar - pos, &child, &err))
                finish(error);
            if (err != EFI_SUCCESS) {
                report_kv_status("launch.load_status", err);
            } else {
                EFI_LOADED_IMAGE_PROTOCOL *cli = nullptr;
                bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&cli);
                size_t n = line_end - bar - 1;
                CHAR16 *options = nullptr;
                if (n > 0) {
                    options = (CHAR16 *)alloc((n + 1) * sizeof(CHAR16));
                    for (size_t i = 0; i < n; i++)
                        options[i] = (CHAR16)(uint8_t)cfg[bar + 1 + i];
                    options[n] = 0;
                }
                cli->LoadOptions = options;
                cli->LoadOptionsSize = options ? (uint32_t)((n + 1) * sizeof(CHAR16)) : 0;
                err = bs->StartImage(child, nullptr, nullptr);
                report_kv_status("launch.status", err);
                if (options)
                    bs->FreePool(options);
            }
        }
        pos = end + 1;
    }

    finish("ok");
}
