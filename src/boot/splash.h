// The splash picture shown while the stub runs.
#pragma once

#include "efi.h"

// What the header checks of a BMP picture found; filled by bmp_parse_header.
struct bmp_channel {
    uint32_t mask;
    uint8_t shift;
    uint8_t scale;
};

struct bmp_picture {
    const uint8_t *pixels;     // start of the pixel data
    const uint8_t *palette;    // {blue, green, red, reserved} entries, or null
    uint32_t n_palette;        // entries in the palette
    uint32_t width, height;
    uint16_t depth;            // bits per pixel: 1, 4, 8, 16, 24 or 32
    uint64_t row_size;         // bytes per file row, a multiple of 4
    bmp_channel red, green, blue, alpha;
    bool has_alpha;
};

// Checks a BMP picture of len bytes. EFI_SUCCESS fills *ret; any picture it does not accept gives
// EFI_UNSUPPORTED (a bad header, sizes that overflow or exceed the data, a channel mask without a
// set bit or with all 32 bits set).
[[nodiscard]] EFI_STATUS bmp_parse_header(const uint8_t *content, size_t len, bmp_picture *ret);

// Decodes a checked picture into width x height screen pixels, top row first, blending 16 and
// 32-bit pixels onto what the buffer holds. A palette index outside the palette gives
// EFI_UNSUPPORTED (the buffer is then partly written).
[[nodiscard]] EFI_STATUS bmp_decode(const bmp_picture *bmp, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer);

// Shows a BMP picture centred on a cleared screen through the graphics output protocol. Every
// failure leaves the screen without the picture; nobody needs the status.
[[nodiscard]] EFI_STATUS graphics_splash(const uint8_t *content, size_t len);
