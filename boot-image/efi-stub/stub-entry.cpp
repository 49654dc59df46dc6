// The EFI stub's main flow.
#include "stub-entry.h"

#include "apple.h"
#include "boot-string.h"
#include "cc-efi.h"
#include "config-table.h"
#include "early-console.h"
#include "graphics.h"
#include "image-constants.h"
#include "initrd.h"
#include "memory-attributes.h"
#include "memory-map.h"
#include "page-block.h"
#include "paging-levels.h"
#include "pci.h"
#include "platform-state.h"
#include "pool-ptr.h"
#include "random.h"
#include "randomness.h"
#include "stub-console.h"
#include "stub-firmware.h"
#include "stub-options.h"
#include "tpm-log.h"
#include "unpack.h"

EFI_LOADED_IMAGE_PROTOCOL *efi_loaded_image;
const char *efi_override_option;

const char kernel_override_options[3][14] = {"mem=", "memmap=", "hugepages="};
static const CHAR16 ami_vendor_name[20] = u"American Megatrends";
static const CHAR16 apple_vendor_name[6] = u"Apple";

static constexpr uint64_t KERNEL_ALIGN = 0x200000;
static constexpr uint64_t VIRTUAL_BASE_DEFAULT = 0x1000000;
static constexpr uint64_t VIRTUAL_AREA_END = 0x3f000000;

[[noreturn]] void exit_to_firmware(EFI_HANDLE image, EFI_STATUS status) {
    efi_exit(image, status);
    cpu_halt_forever();
}

void decompress_error_report(const char *message) {
    stub_log_print(STUB_LEVEL_WARNING "WARNING: Decompression failed: %s\n", message);
}

// Compares a firmware vendor string with a NUL-terminated name over the name's units, stopping at
// the first difference (so a shorter vendor string is never read past its end).
static bool vendor_is(const CHAR16 *vendor, const CHAR16 *name, uint32_t units) {
    if (!vendor)
        return false;
    for (uint32_t i = 0; i < units; i++) {
        if (vendor[i] != name[i])
            return false;
        if (!name[i])
            break;
    }
    return true;
}

// What the flow owns until the kernel proper receives it, given back when the start fails while
// boot services still exist: the firmware does not reclaim an application's memory when it exits.
// Given back in the reverse of the order below, after the initrd table is withdrawn.
struct entry_owners {
    PageBlock own_page;               // the page of the PE path
    pool_ptr<char> cmdline;           // the command line of the PE path
    PageBlock trampoline;             // the paging-switch trampoline pages
    pool_ptr<initrd_table> initrd;    // the published initrd table
    PageBlock initrd_pages;

    entry_owners() = default;
    entry_owners(const entry_owners &) = delete;
    entry_owners &operator=(const entry_owners &) = delete;
    ~entry_owners() {
        if (exit_boot_services_called) {
            // Nothing may be given back any more.
            (void)own_page.release();
            (void)cmdline.release();
            (void)trampoline.release();
            (void)initrd.release();
            (void)initrd_pages.release();
            return;
        }
        if (initrd && find_config_table(TOVAN_EFI_INITRD_MEDIA_GUID) == (uint64_t)(uintptr_t)initrd.get())
            (void)efi_install_configuration_table(TOVAN_EFI_INITRD_MEDIA_GUID, nullptr);
    }
};

// How the flow ends when it does not reach the kernel proper.
struct entry_failure {
    EFI_STATUS status;
    bool failed_line;   // print "efi_stub_entry() failed!" (not for the checks before the options)
};
static entry_failure exit_with(EFI_STATUS status) { return {status, false}; }
static entry_failure fail_with(EFI_STATUS status) { return {status, true}; }

static void find_override_option(const char *cmdline) {
    if (!cmdline)
        return;
    for (const auto &name : kernel_override_options) {
        const char *at = string_find_substring(cmdline, name);
        if (at && (at == cmdline || char_is_space((uint8_t)at[-1]))) {
            efi_override_option = name;
            return;
        }
    }
}

// The main flow up to the jump into the kernel proper; returns only when the start fails.
static entry_failure run_entry(EFI_HANDLE image, boot_param_page *page, entry_owners &owners) {
    if (table_signature(efi_system_table) != EFI_SYSTEM_TABLE_SIGNATURE)
        return exit_with(EFI_INVALID_PARAMETER);
    EFI_STATUS status;

    if (!page) {
        status = efi_handle_protocol(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&efi_loaded_image);
        if (status != EFI_SUCCESS) {
            efi_loaded_image = nullptr;
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
            return exit_with(status);
        }
        uint64_t address = 0;
        status = alloc_pages_below(EFI_PAGE_SIZE, &address, UINT64_MAX);
        if (status != EFI_SUCCESS)
            return exit_with(status);
        owners.own_page = PageBlock{address, 1};
        page = (boot_param_page *)(uintptr_t)address;
        mem_fill(page, 0, sizeof *page);
        page->header.root_readonly_flag = 1;
        page->header.video_mode_request = 0xffff;
        page->header.loader_id = BOOT_LOADER_ID_EFI_STUB;
        page->header.initrd_address_limit = 0x7fffffff;

        owners.cmdline.reset(load_options_to_cmdline(efi_loaded_image));
        if (!owners.cmdline)
            return exit_with(EFI_OUT_OF_RESOURCES);
        const uint64_t c = (uint64_t)(uintptr_t)owners.cmdline.get();
        page->header.command_line_address = (uint32_t)c;
        page->command_line_address_high = (uint32_t)(c >> 32);
    }

    const uint64_t sev_missing = snp_missing_features_mask(sev_status_read());
    if (sev_missing) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", sev_missing);
        return exit_with(EFI_UNSUPPORTED);
    }

    efi_dxe_services = (EFI_DXE_SERVICES *)(uintptr_t)find_config_table(EFI_DXE_SERVICES_TABLE_GUID);
    if (efi_dxe_services && table_signature(efi_dxe_services) != DXE_SERVICES_SIGNATURE) {
        stub_log_print(STUB_LEVEL_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        efi_dxe_services = nullptr;
    }
    if (efi_locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, (void **)&efi_memory_attribute) != EFI_SUCCESS)
        efi_memory_attribute = nullptr;

    status = efi_setup_5level_paging(&owners.trampoline);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
        return fail_with(status);
    }

    const char *cmdline = (const char *)(uintptr_t)((uint64_t)page->header.command_line_address |
                                                    (uint64_t)page->command_line_address_high << 32);
    find_override_option(cmdline);

    status = parse_stub_options(cmdline);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to parse options\n");
        return fail_with(status);
    }
    if (stub_options.mem_encrypt > 0)
        page->header.extended_load_flags |= 0x80;

    // Place and unpack the kernel proper.
    recorded_boot_page = page;
    uint64_t size = payload_output_length > kernel_memory_size ? payload_output_length : kernel_memory_size;
    size = (size + KERNEL_ALIGN - 1) & ~(KERNEL_ALIGN - 1);
    uint64_t seed = 0, virtual_base = VIRTUAL_BASE_DEFAULT;
    if (!stub_options.nokaslr) {
        // Whatever the call left in the seed is used; its status is not looked at.
        (void)rng_get_bytes(sizeof seed, &seed);
        seed ^= random_long_mix("EFI");
        virtual_base += ((VIRTUAL_AREA_END - kernel_memory_size) * (seed >> 32)) >> 32;
        virtual_base &= ~(KERNEL_ALIGN - 1);
        if (system_table_revision() <= 0x20000 && vendor_is(firmware_vendor(), ami_vendor_name, 20)) {
            stub_log_print(STUB_LEVEL_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            seed &= ~(uint64_t)0xffffffff;
        } else if (efi_override_option) {
            stub_log_print(STUB_LEVEL_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                           efi_override_option);
            seed &= ~(uint64_t)0xffffffff;
        }
        page->header.boot_flags_byte |= 0x02;
    }

    uint64_t address = 0;
    status = random_placement_alloc(size, KERNEL_ALIGN, &address, (uint32_t)seed, EfiLoaderCode, 0x1000000,
                                    firmware_is_64bit ? UINT64_MAX : UINT64_C(0xffffffff));
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n");
        return fail_with(status);
    }
    PageBlock kernel{address, pages_for(size)};

    const int64_t entry = unpack_and_place_kernel(kernel.bytes(), virtual_base, decompress_error_report);
    if (entry == -1) {
        kernel.reset();
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n");
        return fail_with(EFI_LOAD_ERROR);
    }
    // From here on the kernel pages stay allocated whatever fails: their attributes may already
    // have been changed (read-only, executable), and such pages must not go back to the firmware.
    (void)kernel.release();
    status = unprotect_range(address, kernel_text_size);
    if (status == EFI_SUCCESS)
        status = unprotect_range(address + kernel_init_text_offset, kernel_init_text_size);
    if (status != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n");
        return fail_with(status);
    }

    initrd_table *initrd = nullptr;
    status = load_initrd(efi_loaded_image, page->header.initrd_address_limit, UINT64_MAX, &initrd,
                         &owners.initrd_pages);
    if (status != EFI_SUCCESS)
        return fail_with(status);
    if (initrd) {
        owners.initrd.reset(initrd);
        if (initrd->size) {
            page->header.initrd_address = (uint32_t)initrd->base;
            page->initrd_address_high = (uint32_t)(initrd->base >> 32);
            page->header.initrd_size = (uint32_t)initrd->size;
            page->initrd_size_high = (uint32_t)(initrd->size >> 32);
        }
    }

    if (page->secure_boot_byte == SECURE_BOOT_NOT_SET)
        page->secure_boot_byte = secure_boot_state();
    // These steps report their own failures and never end the start.
    arm_memory_overwrite();
    (void)build_seed_table();
    copy_tpm_event_log();
    mem_fill(&page->display, 0, sizeof page->display);
    (void)setup_graphics_output(page);
    setup_pci_option_roms(page);
    if (vendor_is(firmware_vendor(), apple_vendor_name, 6)) {
        setup_apple_properties(page);
        if (firmware_is_64bit)
            apple_set_os();
    }
    EFI_MEMORY_ACCEPTANCE_PROTOCOL *acceptance = nullptr;
    if (efi_locate_protocol(EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID, (void **)&acceptance) == EFI_SUCCESS && acceptance &&
        memory_acceptance_allow(acceptance) != EFI_SUCCESS)
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Memory acceptance protocol failed\n");

    status = exit_boot(image, page);
    if (status != EFI_SUCCESS) {
        // From the first ExitBootServices call on, whatever it returned, the firmware allows only
        // GetMemoryMap and ExitBootServices: no console line and no Exit can follow. Stop here.
        if (exit_boot_services_called)
            cpu_halt_forever();
        stub_log_print(STUB_LEVEL_ERROR "ERROR: exit_boot() failed!\n");
        return fail_with(status);
    }

    sev_setup(page);
    switch_paging_levels();
    efi_jump_to_kernel(address + (uint64_t)entry, page);
}

extern "C" [[noreturn]] void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st, boot_param_page *page) {
    efi_system_table = st;
    entry_failure failure;
    {
        entry_owners owners;
        failure = run_entry(image, page, owners);
        if (failure.failed_line)
            stub_log_print(STUB_LEVEL_ERROR "ERROR: efi_stub_entry() failed!\n");
    }
    exit_to_firmware(image, failure.status);
}

extern "C" EFI_STATUS EFIAPI image_entry_64(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    efi_stub_entry(image, system_table, nullptr);
}

#if KELVARN_HOST
#include <stdlib.h>
extern "C" [[noreturn]] void efi_jump_to_kernel(uint64_t, boot_param_page *) { abort(); }
// The host build carries no kernel proper: stand-ins that a test may replace. They are defined in
// assembly: a C++ definition with an initializer lets the compiler fold its value into this
// file's own uses, and a test's definitions would never be read.
asm(".pushsection .rodata\n"
    ".balign 8\n"
    ".weak kernel_text_size\n kernel_text_size: .quad 0\n"
    ".weak kernel_init_text_offset\n kernel_init_text_offset: .quad 0\n"
    ".weak kernel_init_text_size\n kernel_init_text_size: .quad 0\n"
    ".popsection");
#endif
