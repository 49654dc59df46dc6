// The EFI stub's main flow up to the unpacking: the checks before the options, the failure policy
// (which lines are printed, which status goes back) and that a failing start gives back what it
// allocated. The host build carries no payload, so the unpacking fails; every run ends in Exit,
// which the fake firmware turns into the return of StartImage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot-string.h"
#include "cpu-features.h"
#include "fake-firmware.h"
#include "initrd.h"
#include "memory-attributes.h"
#include "memory-map.h"
#include "paging-levels.h"
#include "stub-console.h"
#include "stub-entry.h"
#include "stub-firmware.h"
#include "stub-options.h"

// The kernel proper this host build pretends to carry (the payload itself stays empty).
extern "C" {
extern const uint32_t payload_output_length = 0x1000;
extern const uint64_t kernel_memory_size = 0x400000;
extern const uint64_t kernel_text_size = 0x200000;
extern const uint64_t kernel_init_text_offset = 0x300000;
extern const uint64_t kernel_init_text_size = 0x1000;
}

namespace {

boot_param_page *handover_page;
bool bad_signature;

EFI_STATUS EFIAPI entry_with_page(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    efi_stub_entry(image, st, handover_page);
}
EFI_STATUS EFIAPI entry_with_bad_table(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    static EFI_SYSTEM_TABLE copy;
    copy = *st;
    copy.Hdr.Signature ^= 1;
    efi_stub_entry(image, &copy, nullptr);
}

struct EntryTest : testing::Test {
    fake::Firmware fw;

    EntryTest() {
        firmware_is_64bit = 1;
        stub_options = {};
        log_level = 5;
        exit_boot_services_called = boot_services_exited = false;
        efi_loaded_image = nullptr;
        efi_override_option = nullptr;
        text_to_path = nullptr;
    }
    ~EntryTest() override {
        efi_system_table = nullptr;
        recorded_boot_page = nullptr;
        log_level = 5;
    }
    EFI_STATUS start(const std::u16string &options, EFI_IMAGE_ENTRY_POINT entry = image_entry_64) {
        fake::ImageSpec spec;
        spec.load_options = options;
        spec.has_load_options = true;
        spec.entry = entry;
        return fw.bs->StartImage(fw.make_image(spec), nullptr, nullptr);
    }
    std::string console() const { return fw.console_utf8(); }
    bool said(const char *text) const { return console().find(text) != std::string::npos; }
};

constexpr const char *FAILED_LINE = "EFI stub: ERROR: efi_stub_entry() failed!";

TEST_F(EntryTest, BadSystemTableEndsBeforeAnything) {
    EXPECT_EQ(start(u"", entry_with_bad_table), EFI_INVALID_PARAMETER);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages) + fw.calls(fake::Call::AllocatePool), 0u);
}

TEST_F(EntryTest, ChecksBeforeTheOptionsExitWithoutTheFailedLine) {
    struct Case {
        fake::Call call;
        uint64_t after;
        EFI_STATUS injected, want;
        const char *message;   // null: nothing printed
    };
    const Case cases[] = {
        {fake::Call::HandleProtocol, 0, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"},
        {fake::Call::AllocatePages, 0, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, nullptr},
        // The command line (no TPM, so its pool block is the first one).
        {fake::Call::AllocatePool, 0, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, nullptr},
    };
    for (const Case &c : cases) {
        fw.con_out.reset_record();
        fw.fail(c.call, c.injected, c.after);
        EXPECT_EQ(start(u"root=x"), c.want) << fake::call_name(c.call);
        fw.clear_failures();
        if (c.message)
            EXPECT_TRUE(said(c.message)) << console();
        else
            EXPECT_EQ(console(), "") << fake::call_name(c.call);
        EXPECT_FALSE(said(FAILED_LINE));
        EXPECT_TRUE(fw.leak_free()) << fake::call_name(c.call) << "\n" << fw.ledger_report();
    }
}

TEST_F(EntryTest, FailuresGiveBackThePageTheCommandLineAndTheKernelPages) {
    // Option parsing: its copy is the third pool block (command line, the formatter's copy).
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES, /*after*/ 2);
    EXPECT_EQ(start(u"root=x"), EFI_OUT_OF_RESOURCES);
    fw.clear_failures();
    EXPECT_TRUE(said("EFI stub: ERROR: Failed to parse options"));
    EXPECT_TRUE(said(FAILED_LINE));
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();

    // Unpacking: the kernel pages were placed (loader code, at or above 16 MiB) and are freed.
    fw.con_out.reset_record();
    const uint64_t pages_before = fw.calls(fake::Call::AllocatePages);
    EXPECT_EQ(start(u"root=x nokaslr"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.calls(fake::Call::AllocatePages) - pages_before, 2u) << "the page and the kernel";
    const std::string out = console();
    const size_t warning = out.find("EFI stub: WARNING: Decompression failed: ");
    const size_t error = out.find("EFI stub: ERROR: Failed to decompress kernel");
    const size_t failed = out.find(FAILED_LINE);
    ASSERT_NE(warning, std::string::npos) << out;
    EXPECT_LT(warning, error);
    EXPECT_LT(error, failed);
    EXPECT_NE(failed, std::string::npos);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// A processor with 5-level paging: the trampoline pages are prepared before the options are read.
void cpuid_la57(uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
    *a = leaf == 0 ? 7 : 0;
    *b = *d = 0;
    *c = leaf == 7 ? 1u << 16 : 0;
}

TEST_F(EntryTest, FailuresGiveBackTheTrampolinePages) {
    cpu_host_hooks.cpuid = cpuid_la57;
    struct Case {
        const char *what;
        fake::Call call;     // Call::Count_: no failure injected (the unpacking fails)
        uint64_t after;
        EFI_STATUS want;
    };
    const Case cases[] = {
        {"option parsing", fake::Call::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
        {"kernel placement", fake::Call::AllocatePages, 2, EFI_OUT_OF_RESOURCES},
        {"unpacking", fake::Call::Count_, 0, EFI_LOAD_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.call != fake::Call::Count_)
            fw.fail(c.call, EFI_OUT_OF_RESOURCES, c.after);
        const uint64_t pages_before = fw.calls(fake::Call::AllocatePages);
        EXPECT_EQ(start(u"root=x nokaslr"), c.want);
        fw.clear_failures();
        EXPECT_GE(fw.calls(fake::Call::AllocatePages) - pages_before, 2u) << "the page and the trampoline";
        EXPECT_NE(efi_trampoline_pages, 0u) << "prepared";
        EXPECT_TRUE(said(FAILED_LINE)) << console();
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    // With the memory attribute protocol the code page is made read-only and executable, and
    // such pages stay allocated (the page and the command line still go back).
    static EFI_MEMORY_ATTRIBUTE_PROTOCOL proto;
    proto.SetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, uint64_t,
                                   uint64_t) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    proto.ClearMemoryAttributes = proto.SetMemoryAttributes;
    EFI_HANDLE handle = fw.install(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &proto);
    EXPECT_EQ(start(u"root=x nokaslr"), EFI_LOAD_ERROR);
    fw.uninstall(handle, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
    efi_memory_attribute = nullptr;
    cpu_host_hooks.cpuid = nullptr;
    ASSERT_EQ(fw.live_pages().size(), 1u) << fw.ledger_report();
    EXPECT_EQ(fw.live_pages()[0].address, efi_trampoline_pages);
    EXPECT_EQ(fw.live_pages()[0].pages, 2u);
    EXPECT_TRUE(fw.live_pool().empty()) << fw.ledger_report();
    EXPECT_EQ(fw.bs->FreePages(efi_trampoline_pages, 2), EFI_SUCCESS);
}

TEST_F(EntryTest, HandoverPageIsTheLoadersOwn) {
    // The loader's page and command line; the stub reads its options from there and keeps both.
    uint64_t address = 0;
    ASSERT_EQ(fw.bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &address), EFI_SUCCESS);
    handover_page = (boot_param_page *)(uintptr_t)address;
    struct Case {
        const char *cmdline;
        uint8_t boot_flags;   // bit 1: random placement
        uint16_t load_flags;  // 0x80: memory encryption asked for
        const char *kaslr_message;
    };
    const Case cases[] = {
        {"efi=debug nokaslr", 0, 0, nullptr},
        {"efi=debug mem_encrypt=on", 2, 0x80, nullptr},
        {"efi=debug root=x memmap=1G", 2, 0, "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR"},
        {"mem=1G efi=debug", 2, 0, "EFI stub: mem= detected on the kernel command line"},
        // Only the first occurrence of each name counts, and it must start a word.
        {"efi=debug xmem=1 mem=2", 2, 0, nullptr},
        {"efi=debug quiet", 2, 0, nullptr},
    };
    for (const Case &c : cases) {
        memset(handover_page, 0, sizeof *handover_page);
        handover_page->header.command_line_address = (uint32_t)(uintptr_t)c.cmdline;
        handover_page->command_line_address_high = (uint32_t)((uint64_t)(uintptr_t)c.cmdline >> 32);
        handover_page->header.loader_id = BOOT_LOADER_ID_HANDOVER;
        stub_options = {};
        log_level = 5;
        efi_override_option = nullptr;
        fw.con_out.reset_record();
        EXPECT_EQ(start(u"initrd=ignored", entry_with_page), EFI_LOAD_ERROR) << c.cmdline;
        EXPECT_EQ(handover_page->header.boot_flags_byte, c.boot_flags) << c.cmdline;
        EXPECT_EQ(handover_page->header.extended_load_flags, c.load_flags) << c.cmdline;
        EXPECT_EQ(handover_page->header.loader_id, BOOT_LOADER_ID_HANDOVER) << "the page is used as the loader left it";
        EXPECT_EQ(recorded_boot_page, handover_page);
        if (c.kaslr_message)
            EXPECT_TRUE(said(c.kaslr_message)) << c.cmdline << "\n" << console();
        else
            EXPECT_FALSE(said("disabling physical KASLR")) << c.cmdline;
        EXPECT_EQ(efi_loaded_image, nullptr);
    }
    EXPECT_EQ(log_level, 4) << "the last command line's quiet";
    // Only the loader's page is left: the kernel pages went back.
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].address, address);
    EXPECT_TRUE(fw.live_pool().empty()) << fw.ledger_report();
    fw.bs->FreePages(address, 1);
}

TEST(UnprotectRange, WholePagesThroughTheAttributeProtocol) {
    struct Recorder {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL proto;
        std::vector<std::tuple<char, uint64_t, uint64_t, uint64_t>> calls;
        EFI_STATUS set_status = EFI_SUCCESS;
    };
    static Recorder r;
    r = {};
    r.proto.SetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS a, uint64_t n,
                                     uint64_t attr) EFIAPI -> EFI_STATUS {
        r.calls.emplace_back('s', a, n, attr);
        return r.set_status;
    };
    r.proto.ClearMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS a, uint64_t n,
                                       uint64_t attr) EFIAPI -> EFI_STATUS {
        r.calls.emplace_back('c', a, n, attr);
        return EFI_SUCCESS;
    };
    fake::Firmware fw;
    efi_system_table = fw.st;
    efi_dxe_services = nullptr;
    efi_memory_attribute = nullptr;
    EXPECT_EQ(unprotect_range(0x1234, 0x10), EFI_SUCCESS) << "neither protocol nor DXE table: nothing to do";

    efi_memory_attribute = &r.proto;
    EXPECT_EQ(unprotect_range(0x100100, 0x10), EFI_SUCCESS);   // inside one page: the whole page
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0], std::make_tuple('s', 0x100000ull, 0x1000ull, EFI_MEMORY_RO));
    EXPECT_EQ(r.calls[1], std::make_tuple('c', 0x100000ull, 0x1000ull, EFI_MEMORY_XP));
    r.set_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(unprotect_range(0x200000, 0x2001), EFI_ACCESS_DENIED);
    EXPECT_NE(fw.console_utf8().find("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute"), std::string::npos);
    efi_memory_attribute = nullptr;
    efi_system_table = nullptr;
}

}  // namespace
