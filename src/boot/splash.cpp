// The splash picture: a Windows BMP from the image, shown centred on a cleared screen.
//
// The picture comes from outside the stub: every size is checked against the bytes there are,
// products are computed with overflow checks, and nothing is allocated for a picture that cannot
// be shown. Nothing depends on the splash, so every failure is silent.
#include "splash.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

// Checks a BMP picture, decodes it into screen pixels and draws it in the middle of the screen.
// graphics_splash drives the work: bmp_parse_header validates the sizes and fills a bmp_picture
// whose pointers lead into the caller's bytes, then bmp_decode turns the rows into a pixel buffer.
// The decoder does no bounds checks on the pixel data, so it must be given a picture that the
// parser accepted, while the file's bytes are still in place. Palette depths go through
// put_palette, and 16 and 32-bit pixels through put_masked.
#define BMP_FILE_HEADER_SIZE 14u
#define BMP_MIN_HEADER_SIZE 40u
#define BMP_MIN_FILE_SIZE (BMP_FILE_HEADER_SIZE + BMP_MIN_HEADER_SIZE)
#define BMP_MASKS_HEADER_SIZE 52u
#define BMP_ALPHA_HEADER_SIZE 56u
#define BMP_MAX_PIXEL_DATA (UINT64_C(64) * 1024 * 1024)

#define BMP_COMPRESSION_NONE 0u
#define BMP_COMPRESSION_BITFIELDS 3u

// A mask without a set bit, or with all of them, has no usable scale.
static bool channel_from_mask(uint32_t mask, bmp_channel *ret) {
    if (mask == 0 || mask == UINT32_MAX)
        return false;
    unsigned bits = (unsigned)__builtin_popcount(mask);
    *ret = bmp_channel{
        .mask = mask,
        .shift = (uint8_t)__builtin_ctz(mask),
        .scale = (uint8_t)(255u / ((UINT32_C(1) << bits) - 1)),
    };
    return true;
}

// The furthest read ends at byte 70, which is 14 + 56. The caller has already established that the
// whole header lies before the pixel data and so inside the file.
[[nodiscard]] static EFI_STATUS parse_channels(const uint8_t *content, uint32_t header_size, bmp_picture *bmp) {
    bmp->has_alpha = false;

    // A header this short has no mask fields, so fixed layouts apply: 5 bits per channel for
    // 16-bit pixels, 8 bits per channel for 32-bit ones.
    if (header_size < BMP_MASKS_HEADER_SIZE) {
        if (bmp->depth == 16) {
            bmp->red = bmp_channel{ 0x7C00, 10, 8 };
            bmp->green = bmp_channel{ 0x03E0, 5, 8 };
            bmp->blue = bmp_channel{ 0x001F, 0, 8 };
        } else {
            bmp->red = bmp_channel{ 0xFF0000, 16, 1 };
            bmp->green = bmp_channel{ 0xFF00, 8, 1 };
            bmp->blue = bmp_channel{ 0xFF, 0, 1 };
        }
        return EFI_SUCCESS;
    }

    if (!channel_from_mask(read_le32(content + 54), &bmp->red) ||
        !channel_from_mask(read_le32(content + 58), &bmp->green) ||
        !channel_from_mask(read_le32(content + 62), &bmp->blue))
        return EFI_UNSUPPORTED;

    if (header_size >= BMP_ALPHA_HEADER_SIZE) {
        uint32_t alpha_mask = read_le32(content + 66);
        // A zero alpha mask means the picture has no alpha channel, so it is not an error as it is
        // for the colours.
        if (alpha_mask != 0) {
            if (!channel_from_mask(alpha_mask, &bmp->alpha))
                return EFI_UNSUPPORTED;
            bmp->has_alpha = true;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS bmp_parse_header(const uint8_t *content, size_t len, bmp_picture *ret) {
    assert_fatal(content);
    assert_fatal(ret);

    if (len < BMP_MIN_FILE_SIZE || content[0] != 'B' || content[1] != 'M')
        return EFI_UNSUPPORTED;

    uint32_t file_size = read_le32(content + 2);
    uint32_t pixel_offset = read_le32(content + 10);
    uint32_t header_size = read_le32(content + 14);
    uint32_t width = read_le32(content + 18);
    uint32_t height = read_le32(content + 22);
    uint16_t depth = read_le16(content + 28);
    uint32_t compression = read_le32(content + 30);
    uint32_t colors_used = read_le32(content + 46);

    // Since file_size must equal len, the later checks against file_size also bound reads of the
    // caller's buffer.
    if (file_size != len || pixel_offset > file_size || header_size < BMP_MIN_HEADER_SIZE)
        return EFI_UNSUPPORTED;

    switch (depth) {
    case 1:
    case 4:
    case 8:
    case 24:
        if (compression != BMP_COMPRESSION_NONE)
            return EFI_UNSUPPORTED;
        break;
    case 16:
    case 32:
        if (compression != BMP_COMPRESSION_NONE && compression != BMP_COMPRESSION_BITFIELDS)
            return EFI_UNSUPPORTED;
        break;
    default:
        return EFI_UNSUPPORTED;
    }

    // Row size and pixel data size in 64 bits: width x 32 + 31 always fits, the product may not.
    uint64_t row_size = ((uint64_t)width * depth + 31) / 32 * 4, data_size;
    // Rows are padded to 32 bits: 3 pixels of 24 bits take (72 + 31) / 32 * 4 = 12 bytes. The
    // height is read as unsigned, so a negative one becomes at least 2^31 rows and, for any
    // nonzero width, fails the size limit below.
    if (__builtin_mul_overflow(row_size, (uint64_t)height, &data_size))
        return EFI_UNSUPPORTED;
    uint64_t available = file_size - pixel_offset;
    if (data_size > available || data_size > BMP_MAX_PIXEL_DATA)
        return EFI_UNSUPPORTED;

    // The information header must end before the pixel data; what lies between is the palette.
    uint64_t header_end = (uint64_t)BMP_FILE_HEADER_SIZE + header_size;
    // This must come before the subtraction below, which would wrap around for a smaller offset.
    if (pixel_offset < header_end)
        return EFI_UNSUPPORTED;
    uint64_t gap = pixel_offset - header_end;

    uint64_t n_colors = colors_used;
    // Zero colours stands for the full palette of the depth, so 8 bits per pixel means 256 entries
    // and a gap of 1024 bytes.
    if (n_colors == 0 && depth <= 8)
        n_colors = UINT64_C(1) << depth;
    // No gap at all is accepted here even for palette depths; the picture then has zero entries
    // and put_palette refuses its first pixel.
    if (gap > 0 && gap != n_colors * 4)
        return EFI_UNSUPPORTED;

    *ret = bmp_picture{
        .pixels = content + pixel_offset,
        .palette = gap > 0 ? content + header_end : nullptr,
        .n_palette = (uint32_t)(gap / 4),
        .width = width,
        .height = height,
        .depth = depth,
        .row_size = row_size,
    };

    if (depth == 16 || depth == 32)
        return parse_channels(content, header_size, ret);
    return EFI_SUCCESS;
}

// With the 16-bit default layout, pixel 0x7FFF gives red (0x7C00 >> 10) * 8 = 248.
static uint8_t channel_value(const bmp_channel *c, uint32_t pixel) {
    return (uint8_t)(((pixel & c->mask) >> c->shift) * c->scale);
}

// The shift divides by 256, so the result fits a byte: alpha 255 with value 255 gives 65025 >> 8 =
// 254, and alpha 0 keeps old at the same slight loss.
static uint8_t blend(uint8_t old, uint8_t value, uint8_t alpha) {
    return (uint8_t)((old * (255u - alpha) + value * (uint32_t)alpha) >> 8);
}

// The index comes from the file and the palette may be shorter than the depth allows, so it is
// checked for each pixel.
static bool put_palette(const bmp_picture *bmp, uint32_t index, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
    if (index >= bmp->n_palette)
        return false;
    const uint8_t *entry = bmp->palette + (size_t)index * 4;
    out->Blue = entry[0];
    out->Green = entry[1];
    out->Red = entry[2];
    return true;
}

// Reads the old contents of out, so the buffer must hold valid pixels before decoding starts.
// Without an alpha channel the picture's own colour replaces them.
static void put_masked(const bmp_picture *bmp, uint32_t pixel, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
    uint8_t alpha = bmp->has_alpha ? channel_value(&bmp->alpha, pixel) : 255;
    out->Red = blend(out->Red, channel_value(&bmp->red, pixel), alpha);
    out->Green = blend(out->Green, channel_value(&bmp->green, pixel), alpha);
    out->Blue = blend(out->Blue, channel_value(&bmp->blue, pixel), alpha);
}

EFI_STATUS bmp_decode(const bmp_picture *bmp, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer) {
    assert_fatal(bmp);
    assert_fatal(buffer);

    for (uint32_t r = 0; r < bmp->height; r++) {
        // File rows are stored bottom-up, each at a multiple of 4 from the pixel data.
        const uint8_t *in = bmp->pixels + (size_t)r * bmp->row_size;
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out = buffer + (size_t)(bmp->height - 1 - r) * bmp->width;

        // The loop's in++ accounts for one byte per pass; cases whose pixels take more bytes add
        // the rest themselves. Row padding needs no skipping because in is set afresh for each
        // row.
        for (uint32_t x = 0; x < bmp->width; in++) {
            switch (bmp->depth) {
            case 1:
                // The highest bit is the leftmost pixel. The width test drops the unused low bits
                // of the last byte: a width of 10 uses 8 bits of the first byte and 2 of the
                // second.
                for (int bit = 7; bit >= 0 && x < bmp->width; bit--, x++)
                    if (!put_palette(bmp, (*in >> bit) & 1u, out + x))
                        return EFI_UNSUPPORTED;
                break;
            case 4:
                if (!put_palette(bmp, *in >> 4, out + x++))
                    return EFI_UNSUPPORTED;
                // The high half is the left pixel; with an odd width the low half of the last byte
                // is padding and must not be written past the row.
                if (x < bmp->width && !put_palette(bmp, *in & 0xFu, out + x++))
                    return EFI_UNSUPPORTED;
                break;
            case 8:
                if (!put_palette(bmp, *in, out + x++))
                    return EFI_UNSUPPORTED;
                break;
            case 16:
                put_masked(bmp, read_le16(in), out + x++);
                in += 1;
                break;
            case 24:
                out[x].Blue = in[0];
                out[x].Green = in[1];
                out[x].Red = in[2];
                x++;
                in += 2;
                break;
            case 32:
                put_masked(bmp, read_le32(in), out + x++);
                in += 3;
                break;
            // bmp_parse_header lets no other depth through; this covers a bmp_picture filled in
            // some other way.
            default:
                return EFI_UNSUPPORTED;
            }
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS graphics_splash(const uint8_t *content, size_t len) {
    assert_fatal(content);

    EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = {};
    if (ST->FirmwareVendor && str16_compare_no_case(ST->FirmwareVendor, u"Apple") == 0)
        background = EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ 0xC0, 0xC0, 0xC0, 0 };

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    EFI_STATUS status = BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, (void **)&gop);
    if (status != EFI_SUCCESS)
        return status;
    if (!gop || !gop->Mode || !gop->Mode->Info)
        return EFI_UNSUPPORTED;

    bmp_picture bmp;
    // Parsing comes before the screen is cleared, so a file with a bad header leaves the screen as
    // it was.
    status = bmp_parse_header(content, len, &bmp);
    if (status != EFI_SUCCESS)
        return status;

    uint32_t screen_width = gop->Mode->Info->HorizontalResolution;
    uint32_t screen_height = gop->Mode->Info->VerticalResolution;
    // The comparison keeps the unsigned subtraction from wrapping around. A 640 pixel wide picture
    // on a 1920 pixel wide screen starts at (1920 - 640) / 2 = 640.
    size_t x = screen_width > bmp.width ? (screen_width - bmp.width) / 2 : 0;
    size_t y = screen_height > bmp.height ? (screen_height - bmp.height) / 2 : 0;

    status = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, screen_width, screen_height, 0);
    if (status != EFI_SUCCESS)
        return status;

    // A picture that does not fit the screen cannot be shown; it gets no buffer.
    if (bmp.width == 0 || bmp.height == 0 || bmp.width > screen_width || bmp.height > screen_height)
        return EFI_UNSUPPORTED;

    pool_ptr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer;
    status = try_malloc_multiply((size_t)bmp.width * bmp.height, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL),
                                 buffer.out_void());
    if (status != EFI_SUCCESS)
        return status;

    // The buffer starts as the screen under the picture, which 16 and 32-bit pixels blend onto.
    status = gop->Blt(gop, buffer.get(), EfiBltVideoToBltBuffer, x, y, 0, 0, bmp.width, bmp.height, 0);
    if (status == EFI_SUCCESS)
        status = bmp_decode(&bmp, buffer.get());
    // The console is switched only after decoding has succeeded, so a picture with a bad palette
    // index does not change its mode.
    if (status == EFI_SUCCESS)
        status = console_switch_mode(true);
    // The picture is on the screen or not; nothing is left to undo either way.
    if (status == EFI_SUCCESS)
        (void)gop->Blt(gop, buffer.get(), EfiBltBufferToVideo, 0, 0, x, y, bmp.width, bmp.height, 0);
    return status;
}
