// A test loader that enters tovan's 64-bit boot-protocol entry from UEFI firmware.
//
// It reads "\tovan", "\cmdline.txt" (the kernel command line, ASCII) and, when present,
// "\initrd.img" from its own volume; prepares the boot-parameter page as a boot-protocol loader
// does (the header copied from the file into a zeroed page, loader fields, command line, initrd,
// e820 records) with the "EL64" firmware information and the firmware's memory map; places the
// protected-mode part at an aligned address whose boot memory region it has allocated; leaves
// boot services and jumps to the 64-bit entry on the firmware's identity map with the page in
// RSI. It reports "KV efiloader.<key> <value>" lines before it leaves boot services.
#include "boot-params.h"
#include "efi.h"
#include "launch.h"
#include "serial.h"

static EFI_BOOT_SERVICES *bs;
static EFI_RUNTIME_SERVICES *rt;

[[noreturn]] static void finish(const char *how) {
    report_kv("efiloader.error", how);
    report_kv("done", "efiloader-error");
    launch_power_off(rt);
}

static void copy_bytes(void *dst, const void *src, uint64_t n) {
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    while (n--)
        *d++ = *s++;
}
static void zero_bytes(void *dst, uint64_t n) {
    uint8_t *d = (uint8_t *)dst;
    while (n--)
        *d++ = 0;
}

static uint64_t pages_below_4g(uint64_t bytes) {
    EFI_PHYSICAL_ADDRESS a = 0xffffffff;
    if (bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, (bytes + 4095) / 4096, &a) != EFI_SUCCESS)
        finish("no-memory");
    return a;
}

// The whole file, in pages below 4 GiB; null when it does not exist.
static uint8_t *read_file(EFI_FILE_PROTOCOL *root, const CHAR16 *name, uint64_t *size) {
    EFI_FILE_PROTOCOL *f = nullptr;
    if (root->Open(root, &f, name, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
        return nullptr;
    uint64_t end = 0;
    if (f->SetPosition(f, UINT64_MAX) != EFI_SUCCESS || f->GetPosition(f, &end) != EFI_SUCCESS ||
        f->SetPosition(f, 0) != EFI_SUCCESS)
        finish("file-size");
    uint8_t *buf = (uint8_t *)(uintptr_t)pages_below_4g(end + 1);
    UINTN n = end;
    if (f->Read(f, &n, buf) != EFI_SUCCESS || n != end)
        finish("file-read");
    buf[end] = 0;
    f->Close(f);
    *size = end;
    return buf;
}

static uint32_t e820_type_of(uint32_t efi_type) {
    switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        return E820_USABLE;
    case EfiACPIReclaimMemory:
        return E820_ACPI_RECLAIMABLE;
    case EfiACPIMemoryNVS:
        return E820_ACPI_NVS;
    case EfiUnusableMemory:
        return E820_UNUSABLE;
    case EfiPersistentMemory:
        return E820_PERSISTENT;
    default:
        return E820_RESERVED;
    }
}

static void e820_from_memory_map(boot_param_page *page, const uint8_t *map, uint64_t size, uint64_t desc_size) {
    uint32_t n = 0;
    for (uint64_t off = 0; off + desc_size <= size; off += desc_size) {
        const EFI_MEMORY_DESCRIPTOR *d = (const EFI_MEMORY_DESCRIPTOR *)(map + off);
        const uint32_t type = e820_type_of(d->Type);
        const uint64_t bytes = d->NumberOfPages * 4096;
        if (n && page->e820_records[n - 1].type == type &&
            page->e820_records[n - 1].address + page->e820_records[n - 1].size == d->PhysicalStart) {
            page->e820_records[n - 1].size += bytes;
            continue;
        }
        if (n == E820_PAGE_RECORDS)
            break;
        page->e820_records[n].address = d->PhysicalStart;
        page->e820_records[n].size = bytes;
        page->e820_records[n].type = type;
        n++;
    }
    page->e820_count = (uint8_t)n;
}

extern "C" EFI_STATUS EFIAPI bootproto_launcher_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    bs = st->BootServices;
    rt = st->RuntimeServices;
    serial_puts("\n");
    report_kv("efiloader.begin", "1");

    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    EFI_FILE_PROTOCOL *root = nullptr;
    if (bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li) != EFI_SUCCESS ||
        bs->HandleProtocol(li->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs) != EFI_SUCCESS ||
        fs->OpenVolume(fs, &root) != EFI_SUCCESS)
        finish("no-volume");

    uint64_t file_size = 0, cmdline_size = 0, initrd_size = 0;
    const uint8_t *file = read_file(root, u"\\tovan", &file_size);
    if (!file || file_size < 0x1000 || file[0x202] != 'H' || file[0x203] != 'd' || file[0x204] != 'r' ||
        file[0x205] != 'S')
        finish("no-boot-image");
    char *cmdline = (char *)read_file(root, u"\\cmdline.txt", &cmdline_size);
    const uint8_t *initrd = read_file(root, u"\\initrd.img", &initrd_size);

    boot_param_page *page = (boot_param_page *)(uintptr_t)pages_below_4g(4096);
    zero_bytes(page, 4096);
    const uint32_t header_end = 0x202 + file[0x201];
    copy_bytes((uint8_t *)page + 0x1f1, file + 0x1f1, header_end - 0x1f1);
    boot_header &h = page->header;
    h.loader_id = 0xff;
    h.boot_flags_byte |= BOOT_FLAG_LOADED_HIGH;
    if (cmdline) {
        while (cmdline_size && (cmdline[cmdline_size - 1] == '\n' || cmdline[cmdline_size - 1] == '\r'))
            cmdline[--cmdline_size] = 0;
        h.command_line_address = (uint32_t)(uintptr_t)cmdline;
    }
    if (initrd) {
        h.initrd_address = (uint32_t)(uintptr_t)initrd;
        h.initrd_size = (uint32_t)initrd_size;
    }

    // The boot memory region: boot_memory_size bytes from the lowest aligned address at or above
    // 16 MiB where the firmware has them free (random placement looks above the load address).
    const uint32_t setup_sectors = file[0x1f1] ? file[0x1f1] : 4;
    const uint64_t pm_start = (setup_sectors + 1) * 512;
    const uint64_t align = h.load_alignment ? h.load_alignment : 0x200000;
    uint64_t load = 0;
    for (uint64_t a = 0x1000000; a < 0x100000000 && !load; a += align) {
        EFI_PHYSICAL_ADDRESS region = a;
        if (bs->AllocatePages(AllocateAddress, EfiLoaderCode, (h.boot_memory_size + 4095) / 4096, &region) ==
            EFI_SUCCESS)
            load = a;
    }
    if (!load)
        finish("no-memory-for-the-image");
    copy_bytes((void *)(uintptr_t)load, file + pm_start, file_size - pm_start);
    report_kv_u64("efiloader.load_address", load);
    report_kv_u64("efiloader.boot_page", (uint64_t)(uintptr_t)page);

    // The memory map, then the exit from boot services (the map may change once, by the
    // allocation of its own buffer).
    const uint64_t st_address = (uint64_t)(uintptr_t)st;
    copy_bytes(page->firmware.signature, FIRMWARE_SIGNATURE_64, 4);
    page->firmware.system_table_low = (uint32_t)st_address;
    page->firmware.system_table_high = (uint32_t)(st_address >> 32);
    report_kv("efiloader.exit_boot_services", "1");
    uint8_t *map = (uint8_t *)(uintptr_t)pages_below_4g(64 * 1024);
    for (int attempt = 0;; attempt++) {
        UINTN size = 64 * 1024, key = 0, desc_size = 0;
        uint32_t version = 0;
        if (bs->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)map, &key, &desc_size, &version) != EFI_SUCCESS)
            finish("memory-map");
        page->firmware.memory_map_low = (uint32_t)(uintptr_t)map;
        page->firmware.memory_map_high = 0;
        page->firmware.memory_map_size = (uint32_t)size;
        page->firmware.memory_descriptor_size = (uint32_t)desc_size;
        page->firmware.memory_descriptor_version = version;
        e820_from_memory_map(page, map, size, desc_size);
        if (bs->ExitBootServices(image, key) == EFI_SUCCESS)
            break;
        if (attempt)
            finish("exit-boot-services");
    }

    asm volatile("cli\n\tjmp *%0" : : "r"(load + 0x200), "S"(page) : "memory");
    __builtin_unreachable();
}
