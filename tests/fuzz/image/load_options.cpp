// The load options of the EFI stub: bytes from the firmware or a loader, exactly their size in
// memory (a read beyond is an out-of-bounds read), through the EFI_LOAD_OPTION check, the
// conversion to the command line and the stub's option parser. The result must be NUL-terminated
// within 2047 bytes and every pool block must be given back.
//
// Input: byte 0 bit 0 = nochunk-style second parse; the rest are the load options.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "efi.h"
#include "stub-firmware.h"
#include "stub-options.h"

namespace {

std::set<void *> live;

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **out) {
    *out = malloc(size ? size : 1);
    live.insert(*out);
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI free_pool(void *p) {
    if (!live.erase(p))
        abort();   // not a live block
    free(p);
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *, void *, void **) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static EFI_BOOT_SERVICES bs;
    static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    static EFI_SYSTEM_TABLE st;
    bs.AllocatePool = allocate_pool;
    bs.FreePool = free_pool;
    bs.LocateProtocol = locate_protocol;
    con_out.OutputString = output;
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.BootServices = &bs;
    st.ConOut = &con_out;
    efi_system_table = &st;
    firmware_is_64bit = 1;

    uint8_t *options = size ? (uint8_t *)malloc(size) : nullptr;
    if (size)
        memcpy(options, data, size);
    EFI_LOADED_IMAGE_PROTOCOL image{};
    image.LoadOptions = options;
    image.LoadOptionsSize = (uint32_t)size;

    char *cmdline = load_options_to_cmdline(&image);
    if (!cmdline || strnlen(cmdline, STUB_COMMAND_LINE_MAX + 1) > STUB_COMMAND_LINE_MAX)
        abort();
    stub_options = {};
    if (parse_stub_options(cmdline) != EFI_SUCCESS)
        abort();
    free_pool(cmdline);
    free(options);
    if (!live.empty())
        abort();   // a pool block was not given back
    return 0;
}
