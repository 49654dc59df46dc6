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
#include "launch.h"
#include "serial.h"

static const char SHIM_TRUST_MARKER[] = "kelvarn-test-shim-trusts-this-image";

static EFI_BOOT_SERVICES *bs;
static EFI_RUNTIME_SERVICES *rt;

[[noreturn]] static void finish(const char *how) {
    report_kv("shim.done", how);
    launch_power_off(rt);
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
    serial_puts("KV shim.verify ");
    serial_put_u64(size);
    serial_puts(ok ? " 1\n" : " 0\n");
    return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

static SHIM_LOCK_PROTOCOL shim_lock = { shim_verify, nullptr, nullptr };

static EFI_STATUS load(EFI_HANDLE parent, EFI_HANDLE device, const char *path, EFI_HANDLE *ret) {
    EFI_STATUS err;
    if (const char *error = load_volume_image(bs, parent, device, path, probe_strlen(path), ret, &err))
        finish(error);
    return err;
}

extern "C" EFI_STATUS EFIAPI shim_launcher_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    bs = st->BootServices;
    rt = st->RuntimeServices;
    EFI_LOADED_IMAGE_PROTOCOL *li = launch_begin(bs, image);
    if (!li)
        finish("no-loaded-image");

    EFI_HANDLE probe = nullptr;
    EFI_STATUS err = load(image, li->DeviceHandle, "\\EFI\\probe.efi", &probe);
    report_kv_status("shim.direct_load", err);
    if (err == EFI_SUCCESS)
        bs->UnloadImage(probe);

    EFI_HANDLE shim_handle = nullptr;
    err = bs->InstallProtocolInterface(&shim_handle, &SHIM_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &shim_lock);
    report_kv_status("shim.install", err);
    if (err != EFI_SUCCESS)
        finish("no-install");

    EFI_HANDLE uki = nullptr;
    err = load(image, li->DeviceHandle, "\\EFI\\uki.efi", &uki);
    if (err != EFI_SUCCESS) {
        report_kv_status("shim.uki_load", err);
        finish("uki-refused");
    }
    err = bs->StartImage(uki, nullptr, nullptr);
    report_kv_status("shim.start", err);
    finish("ok");
}
