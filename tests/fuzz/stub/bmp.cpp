// BMP pictures from fuzzer bytes: the header checks, the decoder into a buffer of exactly the
// picture's size, and the whole splash onto a small fake screen. Each input is tried as it is and
// with its file-size field set to its length, so that the checks past that one are reached.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fake-firmware.h"
#include "splash.h"
#include "util.h"

namespace {

struct Screen {
    fake::Firmware fw;
    fake::Gop gop{ fw, 64, 48 };
    fake::ConsoleControl control{ fw };
    Screen() {
        gop.install();
        control.install();
    }
};

Screen &screen() {
    static Screen *s = new Screen();
    return *s;
}

void try_picture(const std::vector<uint8_t> &bmp) {
    bmp_picture parsed;
    if (bmp_parse_header(bmp.data(), bmp.size(), &parsed) == EFI_SUCCESS) {
        // Exact-size buffer so that a write past the picture is caught; huge pictures are left to the
        // splash, which refuses anything larger than the screen.
        uint64_t pixels = (uint64_t)parsed.width * parsed.height;
        if (pixels > 0 && pixels <= (UINT64_C(1) << 20)) {
            std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(pixels);
            (void)bmp_decode(&parsed, buffer.data());
        }
    }

    Screen &s = screen();
    s.control.mode = EfiConsoleControlScreenText;
    (void)graphics_splash(bmp.data(), bmp.size());
    if (!s.fw.live_pool().empty())
        __builtin_trap();   // the splash keeps nothing
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;   // the splash wants bytes (a null picture is a fatal assertion)
    Screen &s = screen();
    s.fw.bind(ST, BS, RT);

    // Exact-size copies, so that the sanitizer sees the picture's end.
    std::vector<uint8_t> bmp(data, data + size);
    try_picture(bmp);

    if (size >= 6) {
        uint32_t n = (uint32_t)size;
        memcpy(bmp.data() + 2, &n, 4);
        try_picture(bmp);
    }
    return 0;
}
