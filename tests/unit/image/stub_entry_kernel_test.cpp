// The EFI stub's main flow past the unpacking: this program carries a payload of its own (a tiny
// ELF kernel in a raw zstd block), so the flow reaches the step that makes the kernel executable.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "boot-string.h"
#include "fake-firmware.h"
#include "memory-map.h"
#include "platform-protocols.h"
#include "stub-console.h"
#include "stub-entry.h"
#include "stub-firmware.h"
#include "stub-options.h"

// The payload is written by the test before the start (the image's own is read-only data).
constexpr uint32_t ELF_BYTES = 128;
extern "C" {
uint8_t compressed_kernel_payload[4 + 1 + 1 + 3 + ELF_BYTES + 4];
extern const uint32_t payload_input_length = sizeof compressed_kernel_payload;
extern const uint32_t payload_output_length = ELF_BYTES;
extern const uint64_t kernel_memory_size = 0x400000;
extern const uint64_t kernel_relocation_limit = 0x3ffff8;
extern const uint64_t kernel_text_size = 0x200000;
extern const uint64_t kernel_init_text_offset = 0x300000;
extern const uint64_t kernel_init_text_size = 0x1000;
}

namespace {

template <typename T> void put(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }

// One loadable segment (the ELF file itself, to 16 MiB), then two empty relocation lists; framed as
// one zstd frame with a single raw block, followed by the size trailer.
void write_payload() {
    uint8_t elf[ELF_BYTES] = {0x7f, 'E', 'L', 'F'};
    put<uint64_t>(elf + 0x18, 0x1000040);   // e_entry
    put<uint64_t>(elf + 0x20, 64);          // e_phoff
    put<uint16_t>(elf + 0x38, 1);           // e_phnum
    uint8_t *ph = elf + 64;
    put<uint32_t>(ph, 1);                   // PT_LOAD
    put<uint64_t>(ph + 0x18, 0x1000000);    // p_paddr
    put<uint64_t>(ph + 0x20, 120);          // p_filesz
    put<uint64_t>(ph + 0x30, 0x200000);     // p_align
    uint8_t *p = compressed_kernel_payload;
    const uint8_t frame_header[] = {0x28, 0xb5, 0x2f, 0xfd, 0x20, ELF_BYTES, 0x01 | (ELF_BYTES << 3 & 0xff),
                                    ELF_BYTES >> 5, 0};
    memcpy(p, frame_header, sizeof frame_header);
    memcpy(p + sizeof frame_header, elf, ELF_BYTES);
    put<uint32_t>(p + sizeof frame_header + ELF_BYTES, ELF_BYTES);
}

struct Recorder {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL proto;
    std::vector<std::tuple<char, uint64_t, uint64_t, uint64_t>> calls;
};
Recorder recorder;

TEST(EntryWithKernel, KernelPagesStayWhenTheyCannotBeMadeExecutable) {
    write_payload();
    fake::Firmware fw;
    firmware_is_64bit = 1;
    stub_options = {};
    log_level = 5;
    recorder = {};
    recorder.proto.SetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS a, uint64_t n,
                                            uint64_t attr) EFIAPI -> EFI_STATUS {
        recorder.calls.emplace_back('s', a, n, attr);
        return EFI_SUCCESS;
    };
    recorder.proto.ClearMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS a, uint64_t n,
                                              uint64_t attr) EFIAPI -> EFI_STATUS {
        recorder.calls.emplace_back('c', a, n, attr);
        return EFI_ACCESS_DENIED;
    };
    fw.install(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &recorder.proto);

    fake::ImageSpec spec;
    spec.load_options = u"nokaslr";
    spec.has_load_options = true;
    spec.entry = image_entry_64;
    EXPECT_EQ(fw.bs->StartImage(fw.make_image(spec), nullptr, nullptr), EFI_ACCESS_DENIED);

    const std::string out = fw.console_utf8();
    const size_t warning = out.find("EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute");
    const size_t error = out.find("EFI stub: ERROR: Failed to decompress kernel");
    const size_t failed = out.find("EFI stub: ERROR: efi_stub_entry() failed!");
    ASSERT_NE(warning, std::string::npos) << out;
    EXPECT_LT(warning, error);
    EXPECT_LT(error, failed);
    EXPECT_NE(failed, std::string::npos) << out;

    // The unpacked kernel's text was made read-only, so its pages are not handed back; the boot
    // page and the command line are.
    const auto live = fw.live_pages();
    ASSERT_EQ(live.size(), 1u) << fw.ledger_report();
    EXPECT_EQ(live[0].type, EfiLoaderCode);
    EXPECT_EQ(live[0].pages, 0x400u);
    EXPECT_GE(live[0].address, 0x1000000u);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0], std::make_tuple('s', live[0].address, 0x200000ull, EFI_MEMORY_RO));
    EXPECT_EQ(recorder.calls[1], std::make_tuple('c', live[0].address, 0x200000ull, EFI_MEMORY_XP));
    // The segment was laid out at the start of the buffer.
    EXPECT_EQ(memcmp((const void *)(uintptr_t)live[0].address, "\x7f" "ELF", 4), 0);
    EXPECT_TRUE(fw.live_pool().empty()) << fw.ledger_report();
    fw.bs->FreePages(live[0].address, live[0].pages);
    efi_system_table = nullptr;
    recorded_boot_page = nullptr;
}

// From the first ExitBootServices call on, whatever it returns, the stub may call nothing but
// GetMemoryMap and ExitBootServices: no console line, no Exit, no freeing. Every way out of the
// exit ends in a halt (the host's abort); the child reports the calls it recorded after the first
// ExitBootServices as it aborts.
fake::Firmware *traced;
void report_calls_after_exit(int) {
    std::string line = "after the exit:";
    bool exited = false;
    for (fake::Call c : traced->call_trace) {
        if (c == fake::Call::ExitBootServices)
            exited = true;
        else if (exited)
            line += std::string(" ") + fake::call_name(c);
    }
    line += " (end)\n";
    (void)!write(2, line.data(), line.size());
}

TEST(EntryWithKernelDeathTest, NoFirmwareCallAfterTheFirstExitBootServices) {
    struct Case {
        const char *what;
        std::vector<EFI_STATUS> exit_results;   // injected, in order; then the fake's own answer
        bool fail_reread;                        // the GetMemoryMap of the retry fails
        const char *after_exit;
    };
    const Case cases[] = {
        {"exit succeeds", {}, false, "after the exit: \\(end\\)"},
        {"refused, not retried", {EFI_UNSUPPORTED}, false, "after the exit: \\(end\\)"},
        {"map changed twice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, false,
         "after the exit: GetMemoryMap \\(end\\)"},
        {"re-read fails", {EFI_INVALID_PARAMETER}, true, "after the exit: GetMemoryMap \\(end\\)"},
    };
    write_payload();
    for (const Case &c : cases) {
        auto run = [&] {
            fake::Firmware fw;
            firmware_is_64bit = 1;
            stub_options = {};
            log_level = 5;
            exit_boot_services_called = boot_services_exited = false;
            for (size_t i = 0; i < c.exit_results.size(); i++)
                fw.fail(fake::Call::ExitBootServices, c.exit_results[i], 0, 1);
            if (c.fail_reread)
                // Sizing probe and read, the final probe and read, then the re-read.
                fw.fail(fake::Call::GetMemoryMap, EFI_DEVICE_ERROR, 6);
            fw.trace_calls = true;
            traced = &fw;
            signal(SIGABRT, report_calls_after_exit);
            fake::ImageSpec spec;
            spec.load_options = u"nokaslr";
            spec.has_load_options = true;
            spec.entry = image_entry_64;
            fw.bs->StartImage(fw.make_image(spec), nullptr, nullptr);
            fprintf(stderr, "returned to the firmware\n");
            _exit(0);
        };
        EXPECT_DEATH(run(), c.after_exit) << c.what;
    }
}

}  // namespace

// The platform-state steps of the flow, seen in the page and the configuration tables as the
// flow jumps to the kernel proper (the host's jump aborts; the handler reports what it finds).
namespace platform_flow {

fake::Firmware *firmware;
void report_page(int) {
    const boot_param_page *page = recorded_boot_page;
    std::string line = "page: secure " + std::to_string(page->secure_boot_byte) + " display " +
                       std::to_string(page->display.display_kind) + " nodes";
    for (uint64_t a = page->header.extra_data; a; a = ((const extra_data_node *)(uintptr_t)a)->next)
        line += " " + std::to_string(((const extra_data_node *)(uintptr_t)a)->type);
    const auto *seed = (const uint32_t *)firmware->config_table(RANDOM_SEED_TABLE_GUID);
    line += " seed " + std::to_string(seed ? *seed : 0) + " (end)\n";
    (void)!write(2, line.data(), line.size());
}

TEST(EntryWithKernelDeathTest, PlatformStateReachesThePage) {
    write_payload();
    struct Case {
        const char16_t *vendor;
        const char *want;
    };
    const Case cases[] = {
        {u"Apple", "page: secure 3 display 112 nodes 5 seed 32 \\(end\\)"},
        {u"EDK II", "page: secure 3 display 112 nodes seed 32 \\(end\\)"},
    };
    for (const Case &c : cases) {
        auto run = [&] {
            fake::Firmware fw;
            firmware = &fw;
            firmware_is_64bit = 1;
            stub_options = {};
            log_level = 5;
            exit_boot_services_called = boot_services_exited = false;
            fw.st->FirmwareVendor = (CHAR16 *)c.vendor;
            fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, std::vector<uint8_t>{1});
            fw.set_var(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, std::vector<uint8_t>{0});
            fake::Rng rng(fw, 1);
            rng.install();
            fake::Gop gop(fw, 640, 480);
            gop.install();
            static APPLE_PROPERTIES_PROTOCOL properties;
            properties.version = APPLE_PROPERTIES_VERSION;
            properties.get_all = [](APPLE_PROPERTIES_PROTOCOL *, void *buffer, uint32_t *size) EFIAPI -> EFI_STATUS {
                if (!buffer || *size < 4) {
                    *size = 4;
                    return EFI_BUFFER_TOO_SMALL;
                }
                memcpy(buffer, "prop", 4);
                return EFI_SUCCESS;
            };
            fw.install(nullptr, apple_properties_guid, &properties);
            signal(SIGABRT, report_page);
            fake::ImageSpec spec;
            spec.load_options = u"console=ttyS0";
            spec.has_load_options = true;
            spec.entry = image_entry_64;
            fw.bs->StartImage(fw.make_image(spec), nullptr, nullptr);
            fprintf(stderr, "returned to the firmware\n%s\n", fw.console_utf8().c_str());
            _exit(0);
        };
        EXPECT_DEATH(run(), c.want) << c.want;
    }
}

}  // namespace platform_flow
