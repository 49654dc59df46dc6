// A test launcher that plays firmware with unaccepted memory: it installs an unaccepted-memory
// configuration table, then starts "\EFI\next.efi" from its volume.
//
// "\unaccepted.cfg" holds the table's version as decimal digits. The table has 2 MiB units from
// address 0 and a 256-byte bitmap with every bit set: all of the first 4 GiB is marked as not
// accepted yet. Reports "KV unaccepted.install <status>", then "KV unaccepted.start <status>"
// once the started image returns, "KV unaccepted.done ok", and powers off.
#include "efi.h"
#include "launch.h"
#include "serial.h"

static EFI_BOOT_SERVICES *bs;
static EFI_RUNTIME_SERVICES *rt;

static const EFI_GUID UNACCEPTED_TABLE_GUID =
    EFI_GUID_INIT(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);
static const uint32_t BITMAP_BYTES = 256;

[[noreturn]] static void finish(const char *how) {
    report_kv("unaccepted.done", how);
    launch_power_off(rt);
}

static uint32_t read_version(EFI_HANDLE device) {
    char buf[32];
    UINTN size = sizeof(buf);
    if (const char *error = read_volume_file(bs, device, u"\\unaccepted.cfg", buf, &size))
        finish(error);
    uint32_t version = 0;
    for (UINTN i = 0; i < size && buf[i] >= '0' && buf[i] <= '9'; i++)
        version = version * 10 + (uint32_t)(buf[i] - '0');
    return version;
}

extern "C" EFI_STATUS EFIAPI unaccepted_launcher_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    bs = st->BootServices;
    rt = st->RuntimeServices;
    EFI_LOADED_IMAGE_PROTOCOL *li = launch_begin(bs, image);
    if (!li)
        finish("no-loaded-image");
    const uint32_t version = read_version(li->DeviceHandle);

    uint8_t *table = nullptr;
    if (bs->AllocatePool(EfiACPIReclaimMemory, 0x18 + BITMAP_BYTES, (void **)&table) != EFI_SUCCESS)
        finish("no-memory");
    const uint32_t unit = 0x200000;
    const uint64_t base = 0, bitmap_size = BITMAP_BYTES;
    __builtin_memcpy(table, &version, 4);
    __builtin_memcpy(table + 4, &unit, 4);
    __builtin_memcpy(table + 8, &base, 8);
    __builtin_memcpy(table + 0x10, &bitmap_size, 8);
    for (uint32_t i = 0; i < BITMAP_BYTES; i++)
        table[0x18 + i] = 0xff;
    EFI_STATUS err = bs->InstallConfigurationTable((EFI_GUID *)&UNACCEPTED_TABLE_GUID, table);
    report_kv_status("unaccepted.install", err);
    if (err != EFI_SUCCESS)
        finish("no-install");

    static const char next[] = "\\EFI\\next.efi";
    EFI_HANDLE child = nullptr;
    if (const char *error = load_volume_image(bs, image, li->DeviceHandle, next, sizeof next - 1, &child, &err))
        finish(error);
    if (err != EFI_SUCCESS) {
        report_kv_status("unaccepted.load", err);
        finish("load-refused");
    }
    err = bs->StartImage(child, nullptr, nullptr);
    report_kv_status("unaccepted.start", err);
    finish("ok");
}
