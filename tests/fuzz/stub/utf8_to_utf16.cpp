// Fuzzes the UTF-8 to UCS-2 conversion of section and SMBIOS text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "efi-string.h"
#include "fuzz-firmware.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fake::Firmware *fw = &fuzz_firmware();

    // A private copy of exactly `size` bytes, so that reading past the count is caught.
    std::unique_ptr<char[]> in(new char[size ? size : 1]);
    if (size)
        memcpy(in.get(), data, size);

    CHAR16 *out = utf8_to_utf16_dup(in.get(), size);
    if (size == 0) {
        if (out)
            abort();
        return 0;
    }
    if (!out || !fw->is_pool(out))
        abort();

    // The buffer holds n + 1 units; the text ends within it and has at most one unit per byte.
    size_t len = 0;
    while (len <= size && out[len] != 0)
        len++;
    if (len > size)
        abort();

    // No surrogate code units are ever produced, and plain ASCII without NULs comes out unchanged.
    bool ascii = true;
    for (size_t i = 0; i < size; i++)
        if ((uint8_t)in[i] == 0 || (uint8_t)in[i] >= 0x80)
            ascii = false;
    for (size_t i = 0; i < len; i++)
        if (out[i] >= 0xD800 && out[i] <= 0xDFFF)
            abort();
    if (ascii) {
        if (len != size)
            abort();
        for (size_t i = 0; i < size; i++)
            if (out[i] != (CHAR16)(uint8_t)in[i])
                abort();
    }

    BS->FreePool(out);
    if (!fw->live_pool().empty())
        abort();
    return 0;
}
