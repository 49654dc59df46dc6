// A test launcher standing in for a first-stage loader: it installs a shim lock protocol of its
// own, then starts "\EFI\uki.efi" from its volume.
//
// The protocol's Verify (System V convention, like a real first-stage loader's) accepts exactly
// the images that contain the text SHIM_TRUST_MARKER; it reports every call as
// "KV shim.verify <size> <1 accepted | 0 refused>". Before the start the launcher tries
// "\EFI\probe.efi" through the firmware alone and reports "KV shim.direct_load <status>", which
// shows what the firmware says to that image without anybody's help. Then
// "KV shim.start <status>" once the unified image returns, "KV shim.done ok", power off.
#include "efi.h"

#define COM1 0x3f8

static const char SHIM_TRUST_MARKER[] = "kelvarn-test-shim-trusts-this-image";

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

static void kv_status(const char *key, EFI_STATUS v) {
    puts_serial("KV ");
    puts_serial(key);
    puts_serial(" 0x");
    put_u64(v, 16, 16);
    puts_serial("\n");
}

static EFI_BOOT_SERVICES *bs;
static EFI_RUNTIME_SERVICES *rt;

[[noreturn]] static void finish(const char *how) {
    puts_serial("KV shim.done ");
    puts_serial(how);
    puts_serial("\n");
    rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    for (;;)
        asm volatile("hlt");
}

static bool contains_marker(const uint8_t *p, uint32_t size) {
    const size_t m = sizeof(SHIM_TRUST_MARKER) - 1;
    if (size < m)
        return false;
    for (uint32_t i = 0; i + m <= size; i++) {
        size_t j = 0;
        while (j < m && p[i + j] == (uint8_t)SHIM_TRUST_MARKER[j])
            j++;
        if (j == m)
            return true;
    }
    return false;
}

static EFI_STATUS SYSVABI shim_verify(const void *buffer, uint32_t size) {
    bool ok = buffer && contains_marker((const uint8_t *)buffer, size);
    puts_serial("KV shim.verify ");
    put_u64(size, 10, 1);
    puts_serial(ok ? " 1\n" : " 0\n");
    return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

static SHIM_LOCK_PROTOCOL shim_lock = { shim_verify, nullptr, nullptr };

// The device's path, a file-path node for path (ASCII), and the end node.
static EFI_DEVICE_PATH_PROTOCOL *file_device_path(EFI_HANDLE device, const char *path) {
    EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    if (bs->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&dp) != EFI_SUCCESS)
        finish("no-device-path");
    const uint8_t *d = (const uint8_t *)dp;
    size_t prefix = 0;
    while (!(d[prefix] == END_DEVICE_PATH_TYPE && d[prefix + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
        size_t len = d[prefix + 2] | (size_t)d[prefix + 3] << 8;
        if (len < 4)
            break;
        prefix += len;
    }
    size_t n = 0;
    while (path[n])
        n++;
    size_t node = 4 + (n + 1) * 2;
    uint8_t *out = nullptr;
    if (bs->AllocatePool(EfiLoaderData, prefix + node + 4, (void **)&out) != EFI_SUCCESS)
        finish("no-memory");
    for (size_t i = 0; i < prefix; i++)
        out[i] = d[i];
    uint8_t *f = out + prefix;
    f[0] = MEDIA_DEVICE_PATH;
    f[1] = MEDIA_FILEPATH_DP;
    f[2] = (uint8_t)node;
    f[3] = (uint8_t)(node >> 8);
    for (size_t i = 0; i <= n; i++) {
        f[4 + 2 * i] = i < n ? (uint8_t)path[i] : 0;
        f[5 + 2 * i] = 0;
    }
    uint8_t *e = f + node;
    e[0] = END_DEVICE_PATH_TYPE;
    e[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    e[2] = 4;
    e[3] = 0;
    return (EFI_DEVICE_PATH_PROTOCOL *)out;
}

static EFI_STATUS load(EFI_HANDLE parent, EFI_HANDLE device, const char *path, EFI_HANDLE *ret) {
    EFI_DEVICE_PATH_PROTOCOL *dp = file_device_path(device, path);
    EFI_STATUS err = bs->LoadImage(false, parent, dp, nullptr, 0, ret);
    bs->FreePool(dp);
    return err;
}

extern "C" EFI_STATUS EFIAPI shim_launcher_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    bs = st->BootServices;
    rt = st->RuntimeServices;
    puts_serial("\n");

    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    if (bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li) != EFI_SUCCESS)
        finish("no-loaded-image");

    EFI_HANDLE probe = nullptr;
    EFI_STATUS err = load(image, li->DeviceHandle, "\\EFI\\probe.efi", &probe);
    kv_status("shim.direct_load", err);
    if (err == EFI_SUCCESS)
        bs->UnloadImage(probe);

    EFI_HANDLE shim_handle = nullptr;
    err = bs->InstallProtocolInterface(&shim_handle, &SHIM_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &shim_lock);
    kv_status("shim.install", err);
    if (err != EFI_SUCCESS)
        finish("no-install");

    EFI_HANDLE uki = nullptr;
    err = load(image, li->DeviceHandle, "\\EFI\\uki.efi", &uki);
    if (err != EFI_SUCCESS) {
        kv_status("shim.uki_load", err);
        finish("uki-refused");
    }
    err = bs->StartImage(uki, nullptr, nullptr);
    kv_status("shim.start", err);
    finish("ok");
}
