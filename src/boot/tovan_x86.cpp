// The second way into a kernel image: the stub acts as the boot-protocol loader itself. It checks
// the image's boot header, keeps the kernel (and, where the kernel wants it, the initrd and the
// command line) below 4 GiB, fills a fresh boot-parameter page and enters the kernel through its
// 64-bit EFI handover entry.
#include "tovan_x86.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

#include "boot-params.h"

namespace {

constexpr size_t KERNEL_MIN_SIZE = 4096;
constexpr uint64_t BELOW_4G = UINT64_C(0xFFFFFFFF);
constexpr uint16_t PROTOCOL_WITH_HANDOVER = 0x20b;  // oldest protocol with the handover entry
constexpr uint8_t DEFAULT_SETUP_SECTOR_COUNT = 4;
// Where the header length byte (the second byte of setup_jump) lies, and what it counts from.
constexpr size_t HEADER_LENGTH_BYTE = TOVAN_SETUP_JUMP_OFFSET + 1;
constexpr size_t HEADER_LENGTH_BASE = TOVAN_SETUP_JUMP_OFFSET + 2;

// True when [address, address + length) reaches beyond 0xFFFFFFFF.
bool ends_above_4g(uint64_t address, uint64_t length) {
    return address > BELOW_4G || length > BELOW_4G - address;
}

void call_entry(handover_entry_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                        void *boot_params) {
    entry(image, system_table, boot_params);
}

} // namespace

#if defined(KELVARN_HOST)
void (*handover_entry_call)(handover_entry_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                            void *boot_params) = call_entry;
#endif

EFI_STATUS tovan_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const struct iovec *kernel,
                                   const struct iovec *initrd, size_t size_of_image) {
    assert_fatal(iovec_is_set(kernel));
    assert_fatal(iovec_is_valid(initrd));

    const uint8_t *image = (const uint8_t *)kernel->iov_base;
    size_t kernel_length = kernel->iov_len;
    if (kernel_length < KERNEL_MIN_SIZE)
        return EFI_LOAD_ERROR;

    if (__builtin_memcmp(image + offsetof(boot_param_page, header.header_magic), BOOT_HEADER_MAGIC,
                         sizeof(BOOT_HEADER_MAGIC)) != 0 ||
        read_le16(image + offsetof(boot_param_page, header.boot_signature)) != BOOT_SIGNATURE)
        return log_error(EFI_UNSUPPORTED, "Unsupported kernel image.");

    uint16_t protocol_version = read_le16(image + offsetof(boot_param_page, header.protocol_version));
    if (protocol_version < PROTOCOL_WITH_HANDOVER)
        return log_error(EFI_UNSUPPORTED, "Kernel too old.");

    if (image[offsetof(boot_param_page, header.relocatable_flag)] == 0)
        return log_error(EFI_UNSUPPORTED, "Kernel is not relocatable.");

    bool can_4g = false;
    if (protocol_version > PROTOCOL_WITH_HANDOVER) {
        uint16_t xlf = read_le16(image + offsetof(boot_param_page, header.extended_load_flags));
        if (!(xlf & BOOT_XLF_EFI_HANDOVER))
            return log_error(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
        can_4g = xlf & BOOT_XLF_ABOVE_4G;
    }

    // The header as the page will carry it: the image's bytes up to the end its length byte
    // announces, the rest zero. The entry is computed from this copy, as the kernel sees it.
    size_t header_copy_length = HEADER_LENGTH_BASE + image[HEADER_LENGTH_BYTE] - TOVAN_BOOT_HEADER_OFFSET;
    boot_header header;
    __builtin_memset(&header, 0, sizeof(header));
    __builtin_memcpy(&header, image + TOVAN_BOOT_HEADER_OFFSET,
                     header_copy_length < sizeof(header) ? header_copy_length : sizeof(header));
    if (header.setup_sector_count == 0)
        header.setup_sector_count = DEFAULT_SETUP_SECTOR_COUNT;
    uint64_t protected_mode_start = ((uint64_t)header.setup_sector_count + 1) * TOVAN_SECTOR_SIZE;
    uint64_t entry_offset = protected_mode_start + header.handover_entry_offset + TOVAN_HANDOVER64_DISTANCE;

    // We jump there: it has to be a byte of the kernel image, not whatever lies behind it.
    if (entry_offset >= kernel_length)
        return log_error(EFI_LOAD_ERROR, "Kernel handover entry lies outside the kernel image.");

    // The copies below are freed if the kernel comes back: the command line first, then the page,
    // the initrd and the kernel (the reverse of their declarations).
    PageBlock kernel_pages, initrd_pages;
    uint64_t kernel_address = (uintptr_t)image;
    uint64_t initrd_address = (uintptr_t)initrd->iov_base;
    uint64_t initrd_length = initrd->iov_len;

    // The kernel always runs below 4 GiB, with zeros up to its SizeOfImage.
    if (ends_above_4g(kernel_address, kernel_length) || kernel_length < size_of_image) {
        uint64_t span = kernel_length > size_of_image ? kernel_length : size_of_image;
        kernel_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, pages_for(span), BELOW_4G);
        uint8_t *copy = (uint8_t *)(uintptr_t)kernel_pages.addr;
        __builtin_memcpy(copy, image, kernel_length);
        if (kernel_length < size_of_image)
            __builtin_memset(copy + kernel_length, 0, size_of_image - kernel_length);
        kernel_address = kernel_pages.addr;
    }

    if (!can_4g && initrd_length > 0 && ends_above_4g(initrd_address, initrd_length)) {
        initrd_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, pages_for(initrd_length), BELOW_4G);
        __builtin_memcpy((void *)(uintptr_t)initrd_pages.addr, initrd->iov_base, initrd_length);
        initrd_address = initrd_pages.addr;
    }

    PageBlock page_block = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData, 1,
                                         can_4g ? 0 : BELOW_4G);
    boot_param_page *page = (boot_param_page *)page_block.bytes();
    PageBlock cmdline_pages;
    __builtin_memset(page, 0, sizeof(*page));
    __builtin_memcpy((uint8_t *)page + TOVAN_BOOT_HEADER_OFFSET, image + TOVAN_BOOT_HEADER_OFFSET,
                     header_copy_length);
    page->header.loader_id = BOOT_LOADER_ID_HANDOVER;
    if (page->header.setup_sector_count == 0)
        page->header.setup_sector_count = DEFAULT_SETUP_SECTOR_COUNT;

    // The loader fields are ours whatever the image's copy held there.
    page->header.command_line_address = 0;
    page->command_line_address_high = 0;
    if (cmdline) {
        // The kernel reads 8-bit text: anything outside ASCII becomes a blank.
        uint32_t limit = read_le32(image + offsetof(boot_param_page, header.command_line_limit));
        size_t n = 0;
        while (n < limit && cmdline[n] != 0)
            n++;
        cmdline_pages = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                                      pages_for(n + 1), can_4g ? 0 : CMDLINE_PTR_MAX);
        assert_fatal(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);
        char *text = (char *)(uintptr_t)cmdline_pages.addr;
        for (size_t i = 0; i < n; i++)
            text[i] = cmdline[i] >= 0x7f ? ' ' : (char)cmdline[i];
        text[n] = 0;
        page->header.command_line_address = (uint32_t)cmdline_pages.addr;
        page->command_line_address_high = (uint32_t)(cmdline_pages.addr >> 32);
    }

    page->header.initrd_address = (uint32_t)initrd_address;
    page->initrd_address_high = (uint32_t)(initrd_address >> 32);
    page->header.initrd_size = (uint32_t)initrd_length;
    page->initrd_size_high = (uint32_t)(initrd_length >> 32);

    log_wait();

    page->header.protected_mode_entry = (uint32_t)(kernel_address + protected_mode_start);
    handover_entry_t entry = (handover_entry_t)(uintptr_t)(kernel_address + entry_offset);
#if defined(KELVARN_HOST)
    handover_entry_call(entry, parent, ST, page);
#else
    call_entry(entry, parent, ST, page);
#endif

    // The kernel came back: nothing of this start is needed any longer.
    return EFI_LOAD_ERROR;
}
