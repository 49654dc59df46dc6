// Graphics output set-up: the "efifb:" option items, bits per pixel and mask positions, the
// choice of output and mode, the mode list with its key wait, and the display block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console-text.h"
#include "fake-firmware.h"
#include "graphics.h"
#include "efi.h"
#include "stub-console.h"
#include "stub-firmware.h"

namespace {


// A graphics output with a list of modes (the fake's own has one).
struct MultiGop {
    // Must stay the first member: the firmware interface passes only this pointer, and self()
    // casts it straight back to the whole object.
    EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    // A copy of the mode in force, which mode.Info points at. A test can change it without
    // touching the list that query() answers from.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current{};
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    // Mode numbers for which query() reports a device error even though they are in range.
    std::vector<uint32_t> failing_queries;
    // Every number passed to set(), refused ones included, so an empty vector proves that no
    // switch was even tried.
    std::vector<uint32_t> set_calls;
    EFI_STATUS set_status = EFI_SUCCESS;

    static MultiGop *self(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) { return reinterpret_cast<MultiGop *>(p); }
    static EFI_STATUS EFIAPI query(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, uint32_t m, UINTN *size,
                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        MultiGop *g = self(p);
        for (uint32_t f : g->failing_queries)
            if (f == m)
                return EFI_DEVICE_ERROR;
        // The bound is the real list and not mode.MaxMode, so a test can raise MaxMode and have
        // the surplus numbers refused here.
        if (m >= g->modes.size())
            return EFI_INVALID_PARAMETER;
        // Each successful query hands out a new pool buffer, as real firmware does, and the caller
        // has to free it. The leak_free() checks in the tests depend on this allocation going
        // through the fake.
        auto *copy = (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)fake::current()->pool_alloc(sizeof **info);
        *copy = g->modes[m];
        *info = copy;
        *size = sizeof **info;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI set(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, uint32_t m) {
        MultiGop *g = self(p);
        g->set_calls.push_back(m);
        // A refused switch returns before select(), so the mode number and its information still
        // describe the old mode.
        if (g->set_status != EFI_SUCCESS)
            return g->set_status;
        g->select(m);
        return EFI_SUCCESS;
    }
    // Changes the mode without recording a call, for the constructor and for tests that set a
    // starting state. The number must be an index into modes.
    void select(uint32_t m) {
        mode.Mode = m;
        current = modes[m];
    }
    // The list must not be empty, since start is looked up in it at once. The object must then
    // stay where it was built: proto.Mode and mode.Info point into it, and add() registers the
    // address of proto.
    MultiGop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> list, uint32_t start = 0) : modes(std::move(list)) {
        static_assert(offsetof(MultiGop, proto) == 0);
        proto.QueryMode = query;
        proto.SetMode = set;
        proto.Mode = &mode;
        mode.MaxMode = (uint32_t)modes.size();
        mode.Info = &current;
        mode.SizeOfInfo = sizeof current;
        mode.FrameBufferBase = 0x80000000;
        select(start);
    }
};

// The format numbers are those of UEFI: 0 is red-green-blue, 1 blue-green-red, 2 described by
// masks and 3 blit only. The masks matter for format 2 alone.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info(uint32_t w, uint32_t h, uint32_t format = 1, EFI_PIXEL_BITMASK masks = {},
                                               uint32_t ppsl = 0) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i{};
    i.HorizontalResolution = w;
    i.VerticalResolution = h;
    i.PixelFormat = (EFI_GRAPHICS_PIXEL_FORMAT)format;
    i.PixelInformation = masks;
    // A scan line of 0 pixels stands for one without padding, as long as the mode is wide.
    i.PixelsPerScanLine = ppsl ? ppsl : w;
    return i;
}
// Five red bits from bit 11, six green from bit 5 and five blue from bit 0. Together they cover
// 0xFFFF, which makes 16 bits per pixel.
constexpr EFI_PIXEL_BITMASK RGB565 = {0xF800, 0x07E0, 0x001F, 0};

// The code under test finds the firmware and the requested mode through globals, so the fixture
// sets them before each test and clears them afterwards. Otherwise a request parsed in one test
// would still apply in the next.
struct GraphicsTest : testing::Test {
    fake::Firmware fw;
    boot_param_page page{};

    GraphicsTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        log_level = 5;
        video_request = {};
    }
    ~GraphicsTest() override {
        efi_system_table = nullptr;
        video_request = {};
    }
    // The null handle makes the fake create a new one for each output, so the order of the add()
    // calls is the order in which the outputs are found.
    EFI_HANDLE add(MultiGop &gop, bool console = false) {
        EFI_HANDLE h = fw.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.proto);
        if (console) {
            // Only the address is needed, as a non-null interface that outlives this call. What
            // marks the output as the console is the second GUID on the same handle.
            static int marker;
            fw.install(h, console_out_device_guid, &marker);
        }
        return h;
    }
    std::string console() const { return console_text(fw); }
};

TEST(EfifbOptions, ItemsAndTheirForms) {
    struct Case {
        const char *text;
        // Kind 0 is no request, 1 a mode number, 2 a resolution, 3 the largest mode and 4 the
        // list. In a resolution, format -1 and depth 0 accept any value.
        video_request_state want;
    };
    // Items are taken from left to right and a later valid one replaces an earlier one, while a
    // malformed item changes nothing. So "mode=2,bad,,640x480" ends as 640x480, and
    // "640x480,mode=7x" keeps 640x480 because of the trailing x. Numbers take C prefixes:
    // "mode=010" is octal and gives 8.
    const Case cases[] = {
        {"mode=0x3", {1, 3, 0, 0, 0}},
        {"mode=3x", {0, 0, 0, 0, 0}},
        {"mode=", {1, 0, 0, 0, 0}},
        {"mode=010", {1, 8, 0, 0, 0}},
        {"1024x768", {2, 1024, 768, -1, 0}},
        {"1024x768-bgr", {2, 1024, 768, 1, 0}},
        {"1024x768-rgb", {2, 1024, 768, 0, 0}},
        {"1024x768-24", {2, 1024, 768, -1, 24}},
        {"1024x768-rgbx", {0, 0, 0, 0, 0}},
        {"1024X768", {0, 0, 0, 0, 0}},
        {"1024x", {0, 0, 0, 0, 0}},
        {"1024x768-", {0, 0, 0, 0, 0}},
        {"list,auto", {3, 0, 0, 0, 0}},
        {"foo,auto", {3, 0, 0, 0, 0}},
        {"auto,list", {4, 0, 0, 0, 0}},
        {"autox", {0, 0, 0, 0, 0}},
        {"mode=2,bad,,640x480", {2, 640, 480, -1, 0}},
        {"640x480,mode=7x", {2, 640, 480, -1, 0}},
        {"", {0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // A rejected item leaves the request as it was, so without this reset the rejected texts
        // would show the result of the case before.
        video_request = {};
        parse_efifb_options(c.text);
        const video_request_state &r = video_request;
        EXPECT_EQ(r.kind, c.want.kind) << c.text;
        EXPECT_EQ(r.mode_or_width, c.want.mode_or_width) << c.text;
        EXPECT_EQ(r.height, c.want.height) << c.text;
        // Format and depth have a meaning only for a resolution; for the other kinds their values
        // are left open.
        if (c.want.kind == 2) {
            EXPECT_EQ(r.format, c.want.format) << c.text;
            EXPECT_EQ(r.depth, c.want.depth) << c.text;
        }
    }
    video_request = {};
}

TEST(PixelLayout, BitsPerPixelAndMaskPositions) {
    EXPECT_EQ(pixel_bpp(0, {}), 32u);
    // The masks are ignored unless the format is 2, so the 16-bit masks still give 32 here.
    EXPECT_EQ(pixel_bpp(1, RGB565), 32u);
    EXPECT_EQ(pixel_bpp(3, {}), 32u);
    EXPECT_EQ(pixel_bpp(2, RGB565), 16u);
    EXPECT_EQ(pixel_bpp(2, {}), 0u);
    EXPECT_EQ(pixel_bpp(2, {0xff0000, 0xff00, 0xff, 0}), 24u);
    // Only the highest and lowest bits of the union count.
    EXPECT_EQ(pixel_bpp(2, {0x80000000u, 0, 0x1, 0}), 32u);
    struct Case {
        uint32_t mask;
        uint8_t pos, size;
    };
    // Position is the lowest set bit and size the span up to the highest, holes included:
    // 0x00f0f000 reaches from bit 12 to bit 23, so its size is 12 although only eight bits are
    // set.
    for (const Case &c : {Case{0, 0, 0}, Case{0xF800, 11, 5}, Case{0x07E0, 5, 6}, Case{0x1, 0, 1},
                          Case{0xff000000u, 24, 8}, Case{0x00f0f000, 12, 12}}) {
        // Start values that no case expects, so that a call which fails to write its outputs shows
        // up, above all for the zero mask.
        uint8_t pos = 99, size = 99;
        mask_to_pos_size(c.mask, &pos, &size);
        EXPECT_EQ(pos, c.pos) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

TEST(DisplayBlock, FieldsForEachFormat) {
    display_info_block b{};
    auto m565 = mode_info(1024, 768, 2, RGB565, 1024);
    fill_display_info(&b, &m565, 0x80000000);
    // The unary plus turns the field into a plain value, because EXPECT_EQ binds its arguments by
    // reference, which a packed field does not allow. It also makes byte fields print as numbers.
    EXPECT_EQ(+b.display_kind, 0x70);
    EXPECT_EQ(+b.fb_bits_per_pixel, 16);
    // 1024 pixels per scan line at 16 bits are 2048 bytes. The line length follows from the scan
    // line and not from the visible width, which is the same here.
    EXPECT_EQ(+b.fb_line_bytes, 2048);
    EXPECT_EQ(+b.fb_size, 768u * 2048);
    EXPECT_EQ(+b.red_bits, 5);
    EXPECT_EQ(+b.red_shift, 11);
    EXPECT_EQ(+b.green_bits, 6);
    EXPECT_EQ(+b.green_shift, 5);
    EXPECT_EQ(+b.blue_bits, 5);
    EXPECT_EQ(+b.blue_shift, 0);
    EXPECT_EQ(+b.reserved_bits, 0);
    EXPECT_EQ(+b.reserved_shift, 0);

    struct Case {
        uint32_t format;
        uint8_t red_shift, blue_shift;
    };
    // Formats above 2 are described like blue-green-red.
    for (const Case &c : {Case{0, 0, 16}, Case{1, 16, 0}, Case{3, 16, 0}}) {
        display_info_block d{};
        auto m = mode_info(1920, 1080, c.format);
        fill_display_info(&d, &m, 0x80000000);
        EXPECT_EQ(+d.display_kind, 0x70) << c.format;
        EXPECT_EQ(+d.fb_width, 1920);
        EXPECT_EQ(+d.fb_height, 1080);
        EXPECT_EQ(+d.fb_bits_per_pixel, 32);
        // 1920 pixels of 4 bytes make 7680 bytes a line, and 1080 such lines make the 8294400
        // bytes checked next.
        EXPECT_EQ(+d.fb_line_bytes, 7680);
        EXPECT_EQ(+d.fb_size, 8294400u);
        EXPECT_EQ(+d.fb_base_low, 0x80000000u);
        EXPECT_EQ(+d.fb_base_high, 0u);
        EXPECT_EQ(+d.display_caps, 1u);
        EXPECT_EQ(+d.fb_page_count, 1);
        EXPECT_EQ(+d.red_shift, c.red_shift) << c.format;
        EXPECT_EQ(+d.blue_shift, c.blue_shift) << c.format;
        EXPECT_EQ(+d.green_shift, 8);
        EXPECT_EQ(+d.reserved_shift, 24);
        EXPECT_EQ(+d.red_bits + d.green_bits + d.blue_bits + d.reserved_bits, 32);
    }

    display_info_block high{};
    auto m = mode_info(1920, 1080, 1);
    // The base is 0x40 times 4 GiB, so the low half is 0 and the high half 0x40. A base that needs
    // the high half also sets the second capability bit, which turns 1 into 3.
    fill_display_info(&high, &m, 0x4000000000);
    EXPECT_EQ(+high.fb_base_low, 0u);
    EXPECT_EQ(+high.fb_base_high, 0x40u);
    EXPECT_EQ(+high.display_caps, 3u);

    // A height beyond 16 bits is cut in the field and in the size product.
    display_info_block tall{};
    auto t = mode_info(100, 70000, 1);
    fill_display_info(&tall, &t, 0);
    // 70000 is 65536 + 4464, so 4464 lines remain, and at 400 bytes each the size is 1785600.
    EXPECT_EQ(+tall.fb_height, 70000 & 0xffff);
    EXPECT_EQ(+tall.fb_size, (70000u & 0xffff) * 400);
    // Fields outside the table stay as they were.
    EXPECT_EQ(+tall.cursor_column, 0);
    EXPECT_EQ(+tall.vesa_mode_attributes, 0);
}

TEST_F(GraphicsTest, NoOutputOrNoUsableModeLeavesTheBlockZero) {
    EXPECT_EQ(setup_graphics_output(&page), EFI_NOT_FOUND);
    // A blit-only mode has no frame buffer to draw in, so an output whose current mode is of this
    // kind counts as no output at all.
    MultiGop blt({mode_info(800, 600, 3)});
    add(blt);
    EXPECT_EQ(setup_graphics_output(&page), EFI_NOT_FOUND);
    const display_info_block zero{};
    EXPECT_EQ(memcmp(&page.display, &zero, sizeof zero), 0);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(GraphicsTest, TheConsoleOutputWinsOverAnEarlierUsableOne) {
    MultiGop first({mode_info(800, 600)}), second({mode_info(1280, 1024)}), third({mode_info(640, 480)});
    // A base of its own, so that the later check shows the address and the width coming from the
    // same output.
    first.mode.FrameBufferBase = 0x1000000;
    add(first);
    add(second, true);
    add(third);
    EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
    EXPECT_EQ(+page.display.fb_width, 1280);

    // Without a console output the first usable one is used.
    fw.uninstall(fw.handles_with(console_out_device_guid).front(), console_out_device_guid);
    // Cleared so that values left by the first call cannot satisfy the checks on the second.
    page = {};
    EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
    EXPECT_EQ(+page.display.fb_width, 800);
    EXPECT_EQ(+page.display.fb_base_low, 0x1000000u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST(GraphicsModes, ModeRequests) {
    const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes = {
        mode_info(640, 480),            // 0
        mode_info(800, 600),            // 1
        mode_info(1024, 768, 2, RGB565),  // 2
        mode_info(1024, 768),           // 3
        mode_info(2048, 2048, 3),       // 4 (blit only)
        mode_info(1024, 768, 0),        // 5
    };
    struct Case {
        const char *option;
        // Both are indexes into modes: the mode in force before the call and the one expected
        // after it.
        uint32_t start, want;
        const char *message;   // error line expected, or null
    };
    // A resolution takes the lowest matching number: plain 1024x768 finds mode 2, "-bgr" passes
    // over it to 3 because 2 is described by masks, and "-rgb" reaches 5. For "auto", modes 2, 3
    // and 5 share the area 786432; 3 beats 2 by depth, and 5 only ties with 3.
    const Case cases[] = {
        {"", 1, 1, nullptr},
        {"mode=3", 0, 3, nullptr},
        {"mode=1", 1, 1, nullptr},
        {"mode=6", 0, 0, "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode=4", 0, 0, "EFI stub: ERROR: Invalid PixelFormat\n"},
        {"1024x768", 0, 2, nullptr},
        {"1024x768-bgr", 0, 3, nullptr},
        {"1024x768-rgb", 0, 5, nullptr},
        {"1024x768-16", 0, 2, nullptr},
        {"1024x768", 5, 5, nullptr},   // the current mode matches already
        {"1600x1200", 1, 1, nullptr},  // no match keeps the current mode silently
        {"auto", 0, 3, nullptr},       // 1024x768 at 32 bpp beats the 16-bit one; blit-only ignored
    };
    for (const Case &c : cases) {
        // A new firmware for each case, so the console text and the allocation ledger hold nothing
        // from the case before.
        fake::Firmware local;
        efi_system_table = local.st;
        MultiGop gop(modes, c.start);
        local.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.proto);
        video_request = {};
        parse_efifb_options(c.option);
        boot_param_page p{};
        // Success is expected for the bad requests too: they cost an error line, and the display
        // is then set up in the current mode.
        EXPECT_EQ(setup_graphics_output(&p), EFI_SUCCESS) << c.option;
        EXPECT_EQ(gop.mode.Mode, c.want) << c.option;
        EXPECT_EQ(+p.display.fb_width, modes[c.want].HorizontalResolution) << c.option;
        // Asking for the mode already in force must not switch, since a needless switch could
        // clear the screen.
        EXPECT_EQ(gop.set_calls.size(), c.want == c.start ? 0u : 1u) << c.option;
        EXPECT_EQ(console_text(local), c.message ? c.message : "") << c.option;
        EXPECT_TRUE(local.leak_free()) << c.option << local.ledger_report();
        // The firmware ends with this pass of the loop, so the global must not go on pointing into
        // it.
        efi_system_table = nullptr;
    }
    video_request = {};
}

TEST_F(GraphicsTest, ModeRequestWithoutInformationAndFailedSetMode) {
    MultiGop gop({mode_info(640, 480), mode_info(800, 600)});
    // Mode 1 is inside MaxMode, so the request passes the range check and fails only when its
    // information is fetched.
    gop.failing_queries = {1};
    add(gop);
    parse_efifb_options("mode=1");
    EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
    EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't get mode information\n");
    EXPECT_EQ(+page.display.fb_width, 640);

    gop.failing_queries.clear();
    // The request for mode 1 is still in place from the first half. Its query now works, so the
    // call gets as far as the switch.
    gop.set_status = EFI_DEVICE_ERROR;
    // Drops the first error line, as the next check compares the whole console text.
    fw.con_out.reset_record();
    page = {};
    EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(+page.display.fb_width, 640);   // the mode still in force
}

TEST_F(GraphicsTest, LargestModeTiesKeepTheLowerNumber) {
    largest_mode_record record{};
    MultiGop gop({mode_info(800, 600, 3), mode_info(800, 600), mode_info(600, 800), mode_info(640, 480)});
    add(gop);
    // The result is in the record. The return value is merely the context pointer cut to 32 bits,
    // not a mode number.
    EXPECT_EQ(pick_gop_mode(&gop.proto, mode_track_largest, (uint64_t)(uintptr_t)&record), (uint32_t)(uintptr_t)&record);
    EXPECT_EQ(record.mode, 1u);
    // 800 x 600 and 600 x 800 both give 480000 at 32 bits, so neither beats the other and mode 1,
    // seen first, is kept. Mode 0 has the same area but is blit only.
    EXPECT_EQ(record.area, 480000u);
    EXPECT_EQ(record.bits_per_pixel, 32);
    // Nothing usable: mode 0.
    MultiGop none({mode_info(800, 600, 3), mode_info(1024, 768, 7)});
    video_request = {VIDEO_REQUEST_LARGEST, 0, 0, 0, 0};
    // Takes the first output away; otherwise it would be found before the one under test.
    fw.uninstall(fw.handles_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).front(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    none.select(0);
    // Only the current copy changes. Queries still report both modes as unusable, so the search
    // falls back to mode 0, which is already in force, and no switch follows.
    none.current.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;   // the current mode itself usable
    add(none);
    EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
    EXPECT_TRUE(none.set_calls.empty());
}

TEST_F(GraphicsTest, ListPrintsEveryModeAndWaitsForAKey) {
    MultiGop gop({mode_info(1024, 768), mode_info(800, 600, 2, RGB565), mode_info(640, 480, 0),
                  mode_info(320, 200, 2, {0xff0000, 0xff00, 0xff, 0}), mode_info(640, 480, 3), mode_info(1, 1, 9)});
    // A mode whose query fails is left out of the list, yet the heading still counts it: 0-5 with
    // no line for mode 2.
    gop.failing_queries = {2};
    add(gop);
    parse_efifb_options("list");
    // A key already waiting ends the pause at once, so no stall is expected below.
    fw.keys.push_back({0, u'x'});
    EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
    EXPECT_EQ(console(),
              "Available graphics modes are 0-5\n"
              "  * = current mode\n  - = unusable mode\n"
              "Mode   0 * : Resolution 1024x768-bgr\n"
              "Mode   1   : Resolution 800x600-16\n"
              "Mode   3   : Resolution 320x200-24\n"
              "Mode   4  -: Resolution 640x480-blt\n"
              "Mode   5  -: Resolution 1x1-xxx\n"
              "\nPress any key to continue (or wait 10 seconds)\n");
    EXPECT_TRUE(fw.keys.empty());
    EXPECT_TRUE(gop.set_calls.empty());
    EXPECT_EQ(fw.stalled_total(), 0u);
    EXPECT_TRUE(fw.live_events().size() <= 1u);   // only the console's key event stays
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// A MaxMode no adapter has: every walk over the modes (the list, the largest mode, a resolution
// request) stops at GOP_MODES_MAX, and so does a mode request.
TEST_F(GraphicsTest, MaxModeOfAllOnesEnds) {
    MultiGop gop({mode_info(640, 480), mode_info(800, 600)});
    // Raised after construction, so the list still has two modes and each query from number 2 on
    // is refused.
    gop.mode.MaxMode = 0xffffffff;
    uint32_t queries = 0;
    // A lambda converts to a plain function pointer only if it captures nothing, so the count is
    // reached through a static.
    static uint32_t *counter;
    counter = &queries;
    gop.proto.QueryMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL *p, uint32_t m, UINTN *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) EFIAPI -> EFI_STATUS {
        ++*counter;
        return MultiGop::query(p, m, size, info);
    };
    add(gop);
    fw.keys.push_back({0, u'x'});
    for (const char *option : {"list", "auto", "1600x1200", "mode=2000"}) {
        SCOPED_TRACE(option);
        video_request = {};
        parse_efifb_options(option);
        queries = 0;
        EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
        // Without the limit a walk would make over four billion queries; the printed range 0-1023
        // shows the limit to be 1024.
        EXPECT_LE(queries, GOP_MODES_MAX);
    }
    // The console text gathers over all four options, so both messages can be looked for after the
    // loop.
    EXPECT_NE(console().find("Available graphics modes are 0-1023\n"), std::string::npos) << console();
    EXPECT_NE(console().find("EFI stub: ERROR: Requested mode is invalid\n"), std::string::npos);
    // "auto" switches to mode 1, and the two options after it leave that alone: 1600x1200 has no
    // match, and 2000 is past the limit though below MaxMode.
    EXPECT_EQ(gop.mode.Mode, 1u) << "auto still finds the largest mode";
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(GraphicsTest, KeyWaitTimesOutOrStallsWithoutConsoleInput) {
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_key_or_timeout(10'000'000, &key), EFI_TIMEOUT);
    // An ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(fw.events.empty());
    // The wait is given in microseconds and the UEFI timer counts units of 100 ns, so 10'000'000
    // becomes 100'000'000, both ten seconds.
    EXPECT_EQ(fw.events.back()->trigger, 100'000'000u);
    EXPECT_TRUE(fw.events.back()->closed);

    // With no console input there is nothing to wait on, and the wait returns at once. The list
    // then makes up the ten seconds with a stall, which the last check measures in microseconds.
    fw.st->ConIn = nullptr;
    EXPECT_EQ(wait_key_or_timeout(10'000'000, &key), EFI_UNSUPPORTED);
    MultiGop gop({mode_info(640, 480)});
    add(gop);
    parse_efifb_options("list");
    EXPECT_EQ(setup_graphics_output(&page), EFI_SUCCESS);
    EXPECT_NE(console().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"), std::string::npos);
    EXPECT_EQ(fw.stalled_total(), 10'000'000u);
}

} // namespace
