// A test launcher: starts images from its own volume with load options of the test's choosing.
//
// It reads "\launch.cfg" (ASCII, one launch per line: "<path>|<load options>"), and for each
// line loads <path> through the firmware (so Secure Boot checks apply), gives it the options as
// UCS-2 with a NUL (none at all when the options are empty) and starts it. It reports
// "KV launch.begin <n>" before and "KV launch.status <status>" after each start, then
// "KV launch.done ok" and powers off.
#include "efi.h"

#define COM1 0x3f8

static inline void outb(uint16_t port, uint8_t v) {
    asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}
static inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void putc_serial(char c) {
    for (uint32_t i = 0; i < 1000000 && !(inb(COM1 + 5) & 0x20); i++)
        ;
    outb(COM1, (uint8_t)c);
}

static void puts_serial(const char *s) {
    for (; *s; s++) {
        if (*s == '\n')
            putc_serial('\r');
        putc_serial(*s);
    }
}

static void put_u64(uint64_t v, unsigned base, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v || n < width);
    while (n)
        putc_serial(buf[--n]);
}

static void kv_u64(const char *key, uint64_t v) {
    puts_serial("KV ");
    puts_serial(key);
    puts_serial(" ");
    put_u64(v, 10, 1);
    puts_serial("\n");
}

static void kv_status(const char *key, EFI_STATUS v) {
    puts_serial("KV ");
    puts_serial(key);
    puts_serial(" 0x");
    put_u64(v, 16, 16);
    puts_serial("\n");
}

static void kv(const char *key, const char *value) {
    puts_serial("KV ");
    puts_serial(key);
    puts_serial(" ");
    puts_serial(value);
    puts_serial("\n");
}

static EFI_BOOT_SERVICES *bs;
static EFI_RUNTIME_SERVICES *rt;

[[noreturn]] static void finish(const char *how) {
    kv("launch.done", how);
    rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    for (;;)
        asm volatile("hlt");
}

static void *alloc(size_t n) {
    void *p = nullptr;
    if (bs->AllocatePool(EfiLoaderData, n, &p) != EFI_SUCCESS)
        finish("no-memory");
    return p;
}

static size_t device_path_prefix(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    const uint8_t *p = (const uint8_t *)dp;
    size_t n = 0;
    for (;;) {
        size_t len = p[n + 2] | (size_t)p[n + 3] << 8;
        if (p[n] == END_DEVICE_PATH_TYPE && p[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return n;
        if (len < 4)
            return n;
        n += len;
    }
}

// The device's path, a file-path node for path (ASCII, n bytes), and the end node.
static EFI_DEVICE_PATH_PROTOCOL *file_device_path(EFI_HANDLE device, const char *path, size_t n) {
    EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    if (bs->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&dp) != EFI_SUCCESS)
        finish("no-device-path");
    size_t prefix = device_path_prefix(dp);
    size_t node = 4 + (n + 1) * 2;
    uint8_t *out = (uint8_t *)alloc(prefix + node + 4);
    for (size_t i = 0; i < prefix; i++)
        out[i] = ((const uint8_t *)dp)[i];
    uint8_t *f = out + prefix;
    f[0] = MEDIA_DEVICE_PATH;
    f[1] = MEDIA_FILEPATH_DP;
    f[2] = (uint8_t)node;
    f[3] = (uint8_t)(node >> 8);
    for (size_t i = 0; i <= n; i++) {
        CHAR16 c = i < n ? (CHAR16)(path[i] == '/' ? '\\' : path[i]) : 0;
        f[4 + 2 * i] = (uint8_t)c;
        f[5 + 2 * i] = (uint8_t)(c >> 8);
    }
    uint8_t *e = f + node;
    e[0] = END_DEVICE_PATH_TYPE;
    e[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    e[2] = 4;
    e[3] = 0;
    return (EFI_DEVICE_PATH_PROTOCOL *)out;
}

static char *read_config(EFI_HANDLE device, size_t *ret_size) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    if (bs->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs) != EFI_SUCCESS)
        finish("no-volume");
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (fs->OpenVolume(fs, &root) != EFI_SUCCESS)
        finish("no-root");
    if (root->Open(root, &file, u"\\launch.cfg", EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
        finish("no-config");
    static char buf[8192];
    UINTN size = sizeof(buf) - 1;
    if (file->Read(file, &size, buf) != EFI_SUCCESS)
        finish("config-read");
    buf[size] = 0;
    file->Close(file);
    root->Close(root);
    *ret_size = size;
    return buf;
}

extern "C" EFI_STATUS EFIAPI launcher_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    bs = st->BootServices;
    rt = st->RuntimeServices;
    puts_serial("\n");

    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    if (bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li) != EFI_SUCCESS)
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
            kv_u64("launch.begin", index++);
            EFI_DEVICE_PATH_PROTOCOL *dp = file_device_path(li->DeviceHandle, cfg + pos, bar - pos);
            EFI_HANDLE child = nullptr;
            EFI_STATUS err = bs->LoadImage(false, image, dp, nullptr, 0, &child);
            bs->FreePool(dp);
            if (err != EFI_SUCCESS) {
                kv_status("launch.load_status", err);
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
                kv_status("launch.status", err);
                if (options)
                    bs->FreePool(options);
            }
        }
        pos = end + 1;
    }

    finish("ok");
}
