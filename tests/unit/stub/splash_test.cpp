// The splash picture: BMP checks, decoding of every depth onto the fake screen, centring, the blend,
// and the silent ways out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "log.h"
#include "pe.h"
#include "splash.h"
#include "stub.h"
#include "util.h"

namespace {

// Builds small BMP pictures in memory, passes them to the splash code and compares the whole 16 by
// 12 fake screen, pixel by pixel, with what should be there. A BmpSpec describes a picture,
// make_bmp turns it into file bytes, and the header tests then patch fields of those bytes. The
// Splash fixture owns the fake firmware and its graphics output and checks after a test that no
// memory was left behind. Tests with several cases share one fixture, so each round repaints the
// screen first, and call counts are reset, compared with the count before, or expected to stay at
// zero.
constexpr uint32_t kScreenWidth = 16, kScreenHeight = 12;
// No picture, palette or background in these tests uses this value, so a pixel that still holds it
// was never painted.
constexpr uint32_t kUntouched = 0x5A5A5A5A;

// A picture made here: rows are given bottom row first (file order) and padded to 4 bytes.
struct BmpSpec {
    // Both are signed, as in the file. With a height of zero or below, make_bmp takes the number
    // of rows from the rows member instead.
    int32_t width = 1, height = 1;
    uint16_t depth = 24;
    uint32_t compression = 0;
    uint32_t header_size = 40;
    uint32_t colors_used = 0;
    std::vector<uint32_t> masks;       // red, green, blue[, alpha] at 54..; needs header_size >= 52
    std::vector<uint32_t> palette;     // 0xRRGGBB entries
    std::vector<std::vector<uint8_t>> rows;
    uint8_t pad = 0xEE;                // fills row padding (and missing rows)
};

// Stores the low byte first. The vector must already reach past the last byte written, since
// nothing here grows it.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

// The layout is a 14-byte file header, the info header, the palette and then the pixel rows. The
// size and offset fields are computed from the spec, so the result is consistent until a test
// patches it.
std::vector<uint8_t> make_bmp(const BmpSpec &s) {
    // Bits per row rounded up to whole 32-bit words, then turned into bytes. Two pixels of 24 bits
    // give (48 + 31) / 32 = 2 words, so 8 bytes, of which the last 2 are padding. The casts keep
    // the product in 64 bits.
    size_t row_size = ((uint64_t)(uint32_t)s.width * s.depth + 31) / 32 * 4;
    size_t offset = 14 + s.header_size + 4 * s.palette.size();
    size_t n_rows = s.height > 0 ? (size_t)s.height : s.rows.size();
    // Everything starts as the pad byte and only the part before the pixels is zeroed, so row
    // padding and rows the spec leaves out keep the pad value.
    std::vector<uint8_t> b(offset + row_size * n_rows, s.pad);
    std::fill(b.begin(), b.begin() + offset, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, (uint32_t)b.size());
    put32(b, 10, (uint32_t)offset);
    put32(b, 14, s.header_size);
    put32(b, 18, (uint32_t)s.width);
    put32(b, 22, (uint32_t)s.height);
    put16(b, 26, 1);
    put16(b, 28, s.depth);
    put32(b, 30, s.compression);
    put32(b, 46, s.colors_used);
    // Offset 54 lies right behind a 40-byte info header. With a header shorter than 52 bytes the
    // three masks would run into the palette or the pixels.
    for (size_t i = 0; i < s.masks.size(); i++)
        put32(b, 54 + 4 * i, s.masks[i]);
    // Written low byte first, an entry 0xRRGGBB lies in the file as blue, green, red and a zero
    // byte.
    for (size_t i = 0; i < s.palette.size(); i++)
        put32(b, 14 + s.header_size + 4 * i, s.palette[i]);
    for (size_t r = 0; r < s.rows.size() && r < n_rows; r++) {
        // A longer row would run over the start of the next one, so a mistake in a spec shows up
        // here and not as a puzzling wrong pixel.
        EXPECT_LE(s.rows[r].size(), row_size);
        std::copy(s.rows[r].begin(), s.rows[r].end(), b.begin() + offset + r * row_size);
    }
    return b;
}

// Packs 32-bit pixels as file bytes, so a case can write a pixel as one number: 0x00406080 becomes
// 80 60 40 00.
std::vector<uint8_t> le32s(std::initializer_list<uint32_t> px) {
    std::vector<uint8_t> b;
    for (uint32_t v : px)
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}
std::vector<uint8_t> le16s(std::initializer_list<uint16_t> px) {
    std::vector<uint8_t> b;
    for (uint16_t v : px) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
    }
    return b;
}

class Splash : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        // A pending log line makes the splash pause before it switches modes, so each test starts
        // with none and sets the count itself when it wants the pause.
        log_pending_count = 0;
        gop.install();
    }
    // Runs after every test body, so a buffer lost on any path, refusals included, fails the test
    // even if the body did not look.
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    void fill_screen(uint32_t v) { std::fill(gop.framebuffer.begin(), gop.framebuffer.end(), v); }

    // The picture (top row first, 0xRRGGBB) centred, `around` everywhere else.
    void expect_screen(uint32_t w, uint32_t h, const std::vector<uint32_t> &picture, uint32_t around) {
        // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
        // goes on with its next line.
        ASSERT_EQ(picture.size(), (size_t)w * h);
        // Integer division puts the odd pixel to the right and below: a 3 by 1 picture starts at x
        // = (16 - 3) / 2 = 6 and y = (12 - 1) / 2 = 5. The picture must not be larger than the
        // screen, or the unsigned subtraction wraps.
        uint32_t x0 = (kScreenWidth - w) / 2, y0 = (kScreenHeight - h) / 2;
        for (uint32_t y = 0; y < kScreenHeight; y++)
            for (uint32_t x = 0; x < kScreenWidth; x++) {
                bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                uint32_t want = inside ? picture[(y - y0) * w + (x - x0)] : around;
                ASSERT_EQ(gop.pixel(x, y), want) << "at (" << x << ", " << y << ")"
                                                 << (inside ? " in the picture" : " around it");
            }
    }
    // A 0 by 0 picture has no inside, because x >= 8 and x < 8 cannot both hold, so every pixel is
    // compared with v.
    void expect_screen_all(uint32_t v) { expect_screen(0, 0, {}, v); }

    // Must stay declared before gop, whose initialiser takes it; members are built in this order
    // and destroyed in reverse.
    fake::Firmware fw;
    fake::Gop gop{ fw, kScreenWidth, kScreenHeight };
};

// The picture is listed top row first but the spec's rows bottom row first, so a case with two
// different rows also checks the vertical flip.
struct DecodeCase {
    const char *name;
    BmpSpec bmp;
    std::vector<uint32_t> picture;   // top row first
};

TEST_F(Splash, DecodesEveryDepthCentred) {
    const DecodeCase cases[] = {
        { "24-bit 2x2, rows padded to 8 bytes, first file row at the bottom",
          { .width = 2, .height = 2, .depth = 24,
            .rows = { { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06 }, { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60 } } },
          { 0x302010, 0x605040, 0x030201, 0x060504 } },
        { "1-bit over two bytes, most significant bit first, bits past the row skipped",
          { .width = 10, .height = 2, .depth = 1, .palette = { 0x112233, 0xAABBCC },
            .rows = { { 0b10110010, 0b01111111 }, { 0b01001101, 0b10000000 } } },
          [] {
              // The second file row is the top one: 01001101 10 gives c0 c1 c0 c0 c1 c1 c0 c1 c1
              // c0. In the other row the six bits after the tenth pixel are all set, so reading on
              // into them would show.
              const uint32_t c0 = 0x112233, c1 = 0xAABBCC;
              return std::vector<uint32_t>{ c0, c1, c0, c0, c1, c1, c0, c1, c1, c0,
                                            c1, c0, c1, c1, c0, c0, c1, c0, c0, c1 };
          }() },
        // The unused low nibble names a colour outside the palette: using it would refuse the picture.
        { "4-bit, odd width, high nibble first",
          { .width = 3, .height = 2, .depth = 4, .colors_used = 4,
            .palette = { 0x000001, 0x000002, 0x000003, 0x000004 }, .rows = { { 0x12, 0x3F }, { 0x01, 0x2F } } },
          { 0x000001, 0x000002, 0x000003, 0x000002, 0x000003, 0x000004 } },
        { "8-bit with colours-used 16 and a 64-byte palette",
          { .width = 5, .height = 2, .depth = 8, .colors_used = 16,
            .palette = [] {
                // Index i gets (i + 1) times 0x010203, which never carries between channels: index
                // 15 is 0x102030 and index 7 is 0x081018.
                std::vector<uint32_t> p;
                for (uint32_t i = 0; i < 16; i++)
                    p.push_back(0x010203 * (i + 1));
                return p;
            }(),
            .rows = { { 0, 15, 7, 3, 9 }, { 1, 2, 14, 8, 5 } } },
          { 0x020406, 0x030609, 0x0F1E2D, 0x09121B, 0x060C12,
            0x010203, 0x102030, 0x081018, 0x04080C, 0x0A141E } },
        // 5-bit channels: scale 8, the largest value 248 is stored as 247; bit 15 is no channel.
        { "16-bit with the default 5-5-5 masks",
          { .width = 4, .height = 1, .depth = 16, .rows = { le16s({ 0x7FFF, 0x7C00, 0x0421, 0x801F }) } },
          { 0xF7F7F7, 0xF70000, 0x070707, 0x0000F7 } },
        { "16-bit bit fields 5-6-5 from a 52-byte header",
          { .width = 2, .height = 1, .depth = 16, .compression = 3, .header_size = 52,
            .masks = { 0xF800, 0x07E0, 0x001F }, .rows = { le16s({ 0xFFFF, 0x07E0 }) } },
          { 0xF7FBF7, 0x00FB00 } },
        // The top byte is no alpha with a 40-byte header; each channel v becomes (v * 255) >> 8.
        { "32-bit with a 40-byte header: default masks, no alpha",
          { .width = 3, .height = 1, .depth = 32, .rows = { le32s({ 0x00FF8040, 0xFF000000, 0x12345678 }) } },
          { 0xFE7F3F, 0x000000, 0x335577 } },
        { "32-bit with its own masks and a zero alpha mask",
          { .width = 1, .height = 2, .depth = 32, .compression = 3, .header_size = 56,
            .masks = { 0xFF, 0xFF00, 0xFF0000, 0 }, .rows = { le32s({ 0x00406080 }), le32s({ 0xFF0000FF }) } },
          { 0xFE0000, 0x7F5F3F } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected surround is black, so the screen must start in another colour to prove that
        // the background was painted.
        fill_screen(kUntouched);
        std::vector<uint8_t> bmp = make_bmp(c.bmp);
        EXPECT_EQ(graphics_splash(bmp.data(), bmp.size()), EFI_SUCCESS);
        expect_screen((uint32_t)c.bmp.width, (uint32_t)c.bmp.height, c.picture, 0x000000);
        // Checked per case, so that a leak is reported under the name of the depth that caused it
        // and not only at teardown.
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(Splash, AppleBackgroundAndAlphaBlend) {
    // Static because the system table keeps a bare pointer to it, which is still set when the
    // fixture is torn down after the body has returned.
    static CHAR16 vendor[] = u"APPLE";
    fw.st->FirmwareVendor = vendor;
    // Alpha 0 keeps the grey (shifted by 8), 255 gives the colour, 128 mixes white onto the grey.
    std::vector<uint8_t> bmp = make_bmp({ .width = 3, .height = 1, .depth = 32, .compression = 3, .header_size = 56,
                                          .masks = { 0xFF0000, 0xFF00, 0xFF, 0xFF000000 },
                                          .rows = { le32s({ 0x00FFFFFF, 0xFF2080FF, 0x80FFFFFF }) } });
    EXPECT_EQ(graphics_splash(bmp.data(), bmp.size()), EFI_SUCCESS);
    // Each channel is (grey * (255 - alpha) + colour * alpha) >> 8. For alpha 128 that is (192 *
    // 127 + 255 * 128) >> 8 = 222, which is 0xDE; for alpha 0 it is (192 * 255) >> 8 = 191, or
    // 0xBF.
    expect_screen(3, 1, { 0xBFBFBF, 0x1F7FFE, 0xDEDEDE }, 0xC0C0C0);
}

TEST_F(Splash, PictureOfScreenSizeStartsAtTheCorner) {
    // No rows are given: the zero pad byte serves as palette index 0 for every pixel. Sixteen
    // 8-bit pixels fill a row exactly, so there is no padding.
    BmpSpec s{ .width = (int32_t)kScreenWidth, .height = (int32_t)kScreenHeight, .depth = 8, .colors_used = 1,
               .palette = { 0x123456 }, .pad = 0 };
    std::vector<uint8_t> bmp = make_bmp(s);
    EXPECT_EQ(graphics_splash(bmp.data(), bmp.size()), EFI_SUCCESS);
    expect_screen_all(0x123456);
}

// Pictures the header checks refuse: the screen is not touched and nothing is allocated.
TEST_F(Splash, RefusedHeaders) {
    // Gives 54 bytes of headers and two rows of 8 bytes, 70 in all. The patches below start from
    // these numbers.
    const BmpSpec ok{ .width = 2, .height = 2, .depth = 24 };
    struct Case {
        const char *name;
        std::vector<uint8_t> bmp;
    };
    // The change is made to the finished bytes, so fields that make_bmp derived are not
    // recomputed. That is how a case gets a file that contradicts itself.
    auto patched = [](BmpSpec s, std::function<void(std::vector<uint8_t> &)> f) {
        std::vector<uint8_t> b = make_bmp(s);
        f(b);
        return b;
    };
    auto with = [&](std::function<void(std::vector<uint8_t> &)> f) { return patched(ok, f); };

    // A patch leaves the rest of the file plausible, so that the named check is the one that
    // refuses. The 53-byte case, for instance, also rewrites the size and offset fields to 53, and
    // the header of 44 bytes ends at 58, behind the pixel offset 54.
    std::vector<Case> cases = {
        { "shorter than 54 bytes", with([](auto &b) { b.resize(53); put32(b, 2, 53); put32(b, 10, 53); }) },
        { "signature", with([](auto &b) { b[1] = 'N'; }) },
        { "file size one more than the section", with([](auto &b) { put32(b, 2, (uint32_t)b.size() + 1); }) },
        { "file size one less than the section", with([](auto &b) { put32(b, 2, (uint32_t)b.size() - 1); }) },
        { "pixel data offset past the end", with([](auto &b) { put32(b, 10, (uint32_t)b.size() + 1); }) },
        { "header of 39 bytes", with([](auto &b) { put32(b, 14, 39); }) },
        { "header reaching into the pixel data", with([](auto &b) { put32(b, 14, 44); }) },
        // Wrapped to 32 bits the header would end at 6, leaving a 48-byte "palette" of 12 colours.
        { "header size that wraps 32 bits", with([](auto &b) { put32(b, 14, 0xFFFFFFF8); put32(b, 46, 12); }) },
        { "2 bits per pixel", with([](auto &b) { put16(b, 28, 2); }) },
        { "24 bits with bit fields", with([](auto &b) { put32(b, 30, 3); }) },
        { "16 bits run-length coded", patched({ .width = 2, .height = 2, .depth = 16, .compression = 1 }, [](auto &) {}) },
        { "top-down height", with([](auto &b) { put32(b, 22, (uint32_t)-2); }) },
        { "row size times height overflows 64 bits",
          with([](auto &b) { put32(b, 18, 0xFFFFFFFF); put32(b, 22, 0xFFFFFFFF); put16(b, 28, 32); }) },
        { "one row more than the pixel data", with([](auto &b) { put32(b, 22, 3); }) },
        { "8-bit, colours used 16, palette of 15", patched({ .width = 2, .height = 2, .depth = 8, .colors_used = 16,
                                                            .palette = std::vector<uint32_t>(15, 0) }, [](auto &) {}) },
        { "8-bit, palette of 256 but 2 colours used", patched({ .width = 2, .height = 2, .depth = 8, .colors_used = 2,
                                                               .palette = std::vector<uint32_t>(256, 0) }, [](auto &) {}) },
        { "24-bit with a gap and no colours used", patched({ .width = 2, .height = 2, .depth = 24,
                                                            .palette = { 0 } }, [](auto &) {}) },
        { "red mask without a set bit", patched({ .width = 2, .height = 2, .depth = 32, .compression = 3,
                                                  .header_size = 52, .masks = { 0, 0xFF00, 0xFF } }, [](auto &) {}) },
        { "green mask with all 32 bits", patched({ .width = 2, .height = 2, .depth = 16, .compression = 3,
                                                   .header_size = 52, .masks = { 0xF800, 0xFFFFFFFF, 0x1F } },
                                                 [](auto &) {}) },
        { "blue mask without a set bit", patched({ .width = 2, .height = 2, .depth = 16, .compression = 0,
                                                   .header_size = 108, .masks = { 0xF800, 0x07E0, 0 } }, [](auto &) {}) },
        { "alpha mask with all 32 bits", patched({ .width = 2, .height = 2, .depth = 32, .compression = 3,
                                                   .header_size = 56, .masks = { 0xFF0000, 0xFF00, 0xFF, 0xFFFFFFFF } },
                                                 [](auto &) {}) },
    };
    // More than 64 MiB of pixel data, even when the section holds it all.
    cases.push_back({ "pixel data above 64 MiB", make_bmp({ .width = 4, .height = 16 * 1024 * 1024 + 1, .depth = 8,
                                                            .colors_used = 1, .palette = { 0 }, .pad = 0 }) });

    // The last case is just over the limit: a row of 4 bytes times 16777217 rows is 64 MiB plus 4
    // bytes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bmp_picture parsed;
        // The parser is asked directly for its exact status, as the splash call below only has to
        // report some failure.
        EXPECT_EQ(bmp_parse_header(c.bmp.data(), c.bmp.size(), &parsed), EFI_UNSUPPORTED);
        fill_screen(kUntouched);
        uint64_t pools = fw.calls(fake::Call::AllocatePool);
        EXPECT_NE(graphics_splash(c.bmp.data(), c.bmp.size()), EFI_SUCCESS);
        // The counter is not reset between rounds, so this holds only while no picture has been
        // drawn in this test. The accepted picture therefore comes after the loop.
        EXPECT_EQ(gop.blts, 0u);
        EXPECT_EQ(fw.calls(fake::Call::AllocatePool), pools);
        expect_screen_all(kUntouched);
    }
    // The unpatched picture itself is accepted.
    std::vector<uint8_t> good = make_bmp(ok);
    // Shows that the refusals come from the patches and not from the picture they started from.
    EXPECT_EQ(graphics_splash(good.data(), good.size()), EFI_SUCCESS);
}

// Pictures that pass the header checks but cannot be shown: the screen keeps the background, the
// mode is not switched, and the buffer (if any) is freed.
TEST_F(Splash, RefusedAfterTheBackground) {
    // Installed so that a mode switch would leave a trace in set_calls; without this protocol the
    // check below would prove nothing.
    fake::ConsoleControl control(fw);
    control.install();
    struct Case {
        const char *name;
        BmpSpec bmp;
        // True when the failure comes only while pixels are decoded, after the buffer was taken;
        // size problems are found before that.
        bool allocates;
    };
    const Case cases[] = {
        { "wider than the screen", { .width = (int32_t)kScreenWidth + 1, .height = 1, .depth = 24 }, false },
        { "taller than the screen", { .width = 1, .height = (int32_t)kScreenHeight + 1, .depth = 24 }, false },
        { "no pixels", { .width = 0, .height = 5, .depth = 24 }, false },
        { "8-bit index beyond the palette",
          { .width = 3, .height = 2, .depth = 8, .colors_used = 2, .palette = { 0x111111, 0x222222 },
            .rows = { { 0, 1, 0 }, { 1, 2, 0 } } },
          true },
        { "1-bit without a palette", { .width = 8, .height = 1, .depth = 1, .rows = { { 0 } } }, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill_screen(kUntouched);
        gop.blts = 0;
        uint64_t pools = fw.calls(fake::Call::AllocatePool);
        std::vector<uint8_t> bmp = make_bmp(c.bmp);
        EXPECT_NE(graphics_splash(bmp.data(), bmp.size()), EFI_SUCCESS);
        expect_screen_all(0x000000);
        EXPECT_EQ(fw.calls(fake::Call::AllocatePool) - pools, c.allocates ? 1u : 0u);
        // A third one would be the finished picture being written, so the exact count also proves
        // that no part of it was sent.
        EXPECT_EQ(gop.blts, c.allocates ? 2u : 1u);   // the fill, and the read of the screen
        EXPECT_TRUE(control.set_calls.empty());
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(Splash, SwitchesToGraphicsAfterTheLogPause) {
    fake::ConsoleControl control(fw);
    control.install();
    // One pending line is enough for a single pause of 2.5 seconds, which must also bring the
    // count back to 0.
    log_pending_count = 1;
    std::vector<uint8_t> bmp = make_bmp({ .width = 1, .height = 1, .depth = 24, .rows = { { 1, 2, 3 } } });
    EXPECT_EQ(graphics_splash(bmp.data(), bmp.size()), EFI_SUCCESS);
    EXPECT_EQ(control.set_calls, (std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{ EfiConsoleControlScreenGraphics }));
    EXPECT_EQ(fw.stalled_total(), 2'500'000u);
    EXPECT_EQ(log_pending_count, 0u);
    // The file stores blue, green, red, so the bytes 1, 2, 3 read as 0x030201.
    expect_screen(1, 1, { 0x030201 }, 0);
}

// Firmware refusals: each ends the splash quietly, frees what it took and leaves no picture.
TEST_F(Splash, FirmwareFailures) {
    fake::ConsoleControl control(fw);
    control.install();
    std::vector<uint8_t> bmp = make_bmp({ .width = 2, .height = 1, .depth = 24, .rows = { { 9, 9, 9, 9, 9, 9 } } });
    struct Case {
        const char *name;
        fake::Call call;
        // How many calls succeed before the failure. The background fill is the first GopBlt and
        // the read of the screen the second, so 0 and 1 tell them apart.
        uint64_t after;
        uint32_t screen;        // every pixel afterwards
    };
    const Case cases[] = {
        { "no graphics output", fake::Call::LocateProtocol, 0, kUntouched },
        { "the fill", fake::Call::GopBlt, 0, kUntouched },
        { "the buffer", fake::Call::AllocatePool, 0, 0 },
        { "the read of the screen", fake::Call::GopBlt, 1, 0 },
        { "the mode switch", fake::Call::ConsoleControlSetMode, 0, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill_screen(kUntouched);
        // Each round starts in text mode, whatever the round before left behind.
        control.mode = EfiConsoleControlScreenText;
        // Removes the failure of the previous round, which would otherwise stop the splash before
        // it reaches the call this case is about.
        fw.clear_failures();
        fw.fail(c.call, EFI_DEVICE_ERROR, c.after);
        EXPECT_NE(graphics_splash(bmp.data(), bmp.size()), EFI_SUCCESS);
        expect_screen_all(c.screen);
        EXPECT_TRUE(fw.live_pool().empty());
    }
    fw.clear_failures();
    // Covers all the rounds together, since the record is never reset in this test.
    EXPECT_TRUE(fw.con_out.chunks.empty()) << "the splash printed something";
}

TEST_F(Splash, DisplaySplashHandsOverTheSection) {
    std::vector<uint8_t> bmp = make_bmp({ .width = 1, .height = 1, .depth = 24, .rows = { { 0x30, 0x20, 0x10 } } });
    // The picture starts at offset 0x200 of the image, so a wrong base or offset would hand over
    // zero bytes, which are no BMP.
    std::vector<uint8_t> image(0x200, 0);
    image.insert(image.end(), bmp.begin(), bmp.end());
    EFI_LOADED_IMAGE_PROTOCOL li{};
    li.ImageBase = image.data();
    li.ImageSize = image.size();
    SectionSpan sections[SECTION_MAX] = {};

    fill_screen(kUntouched);
    display_splash(&li, sections);
    // An all-zero section table means there is no splash section, and then nothing may be drawn,
    // not even the background.
    EXPECT_EQ(gop.blts, 0u);

    sections[SECTION_SPLASH] = SectionSpan{ .memory_size = bmp.size(), .memory_offset = 0x200 };
    display_splash(&li, sections);
    expect_screen(1, 1, { 0x102030 }, 0);
}

} // namespace
