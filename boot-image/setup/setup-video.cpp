// The setup program's video step: sets the mode the loader asked for, or one chosen from a menu,
// and describes the result in the page's display_info_block.
#include "setup.h"

// Sets the video mode that the loader requested or the user picks, and records the outcome in
// setup_page. video_mode_menu drives it: it records and saves the text screen, lets the probes
// fill video.cards with mode lists, has video_request_apply find the request there and call the
// owning card's set_mode, then records the new state and writes the old text back. The constant
// table cards and the array video.cards share their index: VGA family, VESA, plain BIOS modes.
// Saved screen and lists share the setup heap, so the order of these steps matters.
struct video_mode_entry {
    uint16_t id;
    uint16_t columns;  // or width
    uint16_t rows;     // or height
    uint16_t depth;    // bits per pixel, 0 for text modes
};

// The order counts: code compares with ADAPTER_EGA to learn whether the later BIOS data exists.
enum : uint8_t { ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2 };

// The three cards' operations; their names and mode lists come from their probes.
struct video_card {
    // Returns 0 when the mode is set, anything else when it is refused.
    int (*set_mode)(const video_mode_entry *mode);
    int (*probe)();
    // The probe waits until the user types "scan", because it switches the screen through many
    // modes.
    bool scan_only;
    // Mode ids from extra_first on, extra_count of them, are tried even when no list holds them.
    uint16_t extra_first, extra_count;
};

// What the probes found: names ("VGA" becomes "CGA/MDA/HGC", "EGA" or "VGA"), mode lists and
// counts of the three cards.
struct video_card_modes {
    const char *name;
    const video_mode_entry *modes;
    uint16_t count;
};

struct setup_video_state {
    uint8_t adapter;
    // When not zero, these replace the size that the BIOS data area reports, because reprogrammed
    // modes have a size the BIOS may not know.
    uint16_t forced_columns, forced_rows;
    // restore is set by code that has changed the mode, and so perhaps cleared the screen; without
    // it screen_restore leaves the screen alone.
    bool graphics_mode, restore;
    uint16_t text_segment;
    struct {
        uint16_t columns, rows, x, y;
        // Null when the heap had no room for the screen, in which case nothing is restored.
        uint16_t *data;
        uint32_t cells;  // saved, at most the text window's
    } saved;
    // Indexed by scan_only: one flag for the normal probes, one for the scan.
    bool probed[2];
    uint16_t vbe_version;
    uint8_t mode_info[256];
    uint8_t controller_info[512];  // VBE 2.0 and later write 512 bytes
    video_card_modes cards[3];
};
setup_video_state setup_video;
const uint32_t setup_video_state_size = sizeof(setup_video_state);
static setup_video_state &video = setup_video;

static constexpr uint16_t MODE_NORMAL = 0x0f00, MODE_EXTENDED = 0x0f01, MODE_KEEP = 0x0f04;
// Letters count on from 10 past f, so s, c, a, n are 28, 12, 10, 23, and 28 * 4096 + 12 * 256 + 10
// * 16 + 23 = 0x1ccb7. It exceeds 16 bits, so it cannot equal a mode number.
static constexpr uint32_t SCAN_WORD = 0x1ccb7;  // "scan" read as a number

// Built from bytes, so the field may lie at an odd address.
static inline uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
static inline uint32_t rd32(const uint8_t *p) { return uint32_t(rd16(p)) | uint32_t(rd16(p + 2)) << 16; }

// ---------------------------------------------------------------- small helpers
static uint16_t bda_read16(uint16_t offset) { return far_read16(0, offset); }
static uint8_t bda_read8(uint16_t offset) { return far_read8(0, offset); }

static void video_bios(bios_register_block *r) { bios_call(0x10, r, r); }

static bios_register_block video_regs(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0, uint32_t dx = 0) {
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = ax;
    r.ebx = bx;
    r.ecx = cx;
    r.edx = dx;
    return r;
}

static uint32_t video_call(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0, uint32_t dx = 0) {
    bios_register_block r = video_regs(ax, bx, cx, dx);
    video_bios(&r);
    return r.eax;
}

// Bit 7 is a flag and not part of the mode number, so it is stripped.
static uint8_t current_mode() { return reg_low(video_call(0x0f00)) & 0x7f; }

// Bit 0 of the VGA's miscellaneous output register tells whether the CRT controller answers at the
// colour or the monochrome address.
static uint16_t crtc_port() { return (port_in8(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

static uint8_t index_read(uint16_t port, uint8_t index) {
    port_out8(index, port);
    return port_in8(uint16_t(port + 1));
}

// One 16-bit write puts the index in the low byte and the value in the high byte, which reaches
// port + 1.
static void index_write(uint8_t value, uint16_t port, uint8_t index) { port_out16(uint16_t(value << 8 | index), port); }

// ---------------------------------------------------------------- text mode record
static void text_mode_record() {
    bios_register_block r = video_regs(0x0300);
    video_bios(&r);
    display_info_block &d = setup_page.display;
    d.cursor_column = reg_low(r.edx);
    d.cursor_row = reg_high(r.edx);
    const uint8_t ch = reg_high(r.ecx), cl = reg_low(r.ecx);
    if ((ch & 0x20) || (cl & 0x1f) < (ch & 0x1f))
        d.display_flags |= 1;
    else
        d.display_flags &= uint8_t(~1u);

    r = video_regs(0x0f00);
    video_bios(&r);
    d.text_mode_number = reg_low(r.eax) & 0x7f;
    d.display_page = reg_high(r.ebx);
    // Mode 7 is the monochrome text mode, whose cells lie in a window of their own.
    video.text_segment = d.text_mode_number == 7 ? 0xb000 : 0xb800;

    d.font_height = bda_read16(0x485);
    d.text_columns = uint8_t(video.forced_columns ? video.forced_columns : bda_read16(0x44a));
    // The byte at 0x484 holds the rows minus one and exists from the EGA on; older adapters have
    // 25 rows.
    if (video.forced_rows)
        d.text_rows = uint8_t(video.forced_rows);
    else
        d.text_rows = video.adapter >= ADAPTER_EGA ? uint8_t(bda_read8(0x484) + 1) : 25;
}

// ---------------------------------------------------------------- the VGA family
static const video_mode_entry cga_modes[] = { { 0x0f00, 80, 25, 0 } };
static const video_mode_entry ega_modes[] = { { 0x0f00, 80, 25, 0 }, { 0x0f01, 80, 43, 0 } };
// vga_text_mode_set switches on these ids; 0x0f00 has no case there because the plain mode already
// gives 80x25. 0x0f04 is left out because it is MODE_KEEP.
static const video_mode_entry vga_modes[] = {
    { 0x0f00, 80, 25, 0 }, { 0x0f01, 80, 50, 0 }, { 0x0f02, 80, 43, 0 }, { 0x0f03, 80, 28, 0 },
    { 0x0f05, 80, 30, 0 }, { 0x0f06, 80, 34, 0 }, { 0x0f07, 80, 60, 0 },
};

static int vga_class_probe() {
    // A BIOS without EGA services leaves BL at the 0x10 passed in. Of the rest, those that echo
    // 0x1a to the next call are VGA.
    bios_register_block r = video_regs(0x1200, 0x10);
    video_bios(&r);
    setup_page.display.ega_info = reg_word(r.ebx);
    video_card_modes &c = video.cards[0];
    if (reg_low(r.ebx) == 0x10) {
        video.adapter = ADAPTER_CGA;
        c = { "CGA/MDA/HGC", cga_modes, 1 };
    } else if (reg_low(video_call(0x1a00)) == 0x1a) {
        video.adapter = ADAPTER_VGA;
        setup_page.display.display_kind = 1;
        c = { "VGA", vga_modes, 7 };
    } else {
        video.adapter = ADAPTER_EGA;
        c = { "EGA", ega_modes, 2 };
    }
    return c.count;
}

static void font_8x8() {
    video_call(0x1112, 0);
    video_call(0x1200, 0x20);
    // Turns cursor emulation off, so that the BIOS takes the lines of the next call, 6 to 7, as
    // they stand and does not rescale them for the font.
    video_call(0x1201, 0x34);
    video_call(0x0100, 0, 0x0607);
}

static void font_8x14() {
    video_call(0x1111, 0);
    video_call(0x1201, 0x34);
    video_call(0x0100, 0, 0x0b0c);
}

static void scan_lines_480() {
    const uint16_t crtc = crtc_port();
    // This write must come first: bit 7 of register 0x11 write-protects registers 0 to 7, and two
    // of those are set below.
    index_write(0x0c, crtc, 0x11);  // vertical sync end, write protection off
    index_write(0x0b, crtc, 0x06);
    index_write(0x3e, crtc, 0x07);
    index_write(0xea, crtc, 0x10);
    index_write(0xdf, crtc, 0x12);
    index_write(0xe7, crtc, 0x15);
    index_write(0x04, crtc, 0x16);
    // Keeps the address and clock bits (0x0d) and sets the rest, which includes the sync
    // polarities that go with 480 lines.
    port_out8(uint8_t((port_in8(0x3cc) & 0x0d) | 0xe2), 0x3c2);
}

// Works for 257 to 512 lines: the 0x3e in the overflow register sets bit 8 of the end line and
// clears bit 9. For 480 lines the end is 479 = 0x1df, so 0xdf goes to register 0x12.
static void vertical_end(uint16_t lines) {
    const uint16_t crtc = crtc_port();
    index_write(0x3e, crtc, 0x07);
    index_write(uint8_t(lines - 1), crtc, 0x12);
}

static int vga_text_mode_set(const video_mode_entry *mode) {
    // Starts each variant from the plain 80x25 mode, so that nothing of an earlier choice remains.
    // The row counts follow from scan lines and font height: 400 / 8 = 50, 350 / 8 = 43, 400 / 14
    // = 28, 476 / 14 = 34.
    video_call(current_mode() == 7 ? 0x0007 : 0x0003);
    video.restore = true;
    video.forced_columns = mode->columns;
    video.forced_rows = mode->rows;
    switch (mode->id) {
    case 0x0f01:
        font_8x8();
        break;
    case 0x0f02:
        video_call(0x1201, 0x30);  // 350 scan lines
        // The new line count takes effect at the next mode set, so the mode is set again before
        // the font is loaded.
        video_call(0x0003);
        font_8x8();
        break;
    case 0x0f03:
        font_8x14();
        break;
    case 0x0f05:
        scan_lines_480();
        vertical_end(480);
        break;
    case 0x0f06:
        scan_lines_480();
        font_8x14();
        vertical_end(476);
        break;
    case 0x0f07:
        scan_lines_480();
        font_8x8();
        vertical_end(480);
        break;
    }
    return 0;
}

// ---------------------------------------------------------------- VESA
static bool vbe_mode_info(uint16_t number) {
    // Cleared first, so that fields an older BIOS does not fill read as zero and not as the
    // previous mode's.
    setup_fill(video.mode_info, 0, sizeof video.mode_info);
    bios_register_block r = video_regs(0x4f01, 0, number);
    r.edi = setup_offset(video.mode_info);
    video_bios(&r);
    return reg_word(r.eax) == 0x004f;
}

// Bits 0 and 2 set and bit 4 clear: supported, with BIOS text output, and not a graphics mode.
static bool vbe_is_text(uint16_t attributes) { return (attributes & 0x15) == 0x05; }
// Needs bits 0, 3, 4 and 7 together: supported, colour, graphics and a linear framebuffer.
static bool vbe_is_graphics(uint16_t attributes) { return (attributes & 0x99) == 0x99; }

static int vbe_modes_list() {
    video_card_modes &c = video.cards[1];
    c.name = "VESA";
    // Notes where the next allocation will lie without taking it. The entries allocated below then
    // form one array, provided nothing else uses the heap during the loop.
    video_mode_entry *list = static_cast<video_mode_entry *>(setup_heap_position());
    c.modes = list;
    c.count = 0;

    bios_register_block r = video_regs(0x4f00);
    r.edi = setup_offset(video.controller_info);
    video_bios(&r);
    const uint8_t *ci = video.controller_info;
    if (reg_word(r.eax) != 0x004f || setup_string_compare_n((const char *)ci, "VESA", 4) != 0 || rd16(ci + 4) <= 0x0101)
        return 0;
    video.vbe_version = rd16(ci + 4);

    // The mode numbers end with 0xffff; a list without one ends with its segment.
    const uint16_t segment = rd16(ci + 16);
    // The list's far pointer is stored as offset, then segment. Offsets are counted in 32 bits so
    // that the loop ends at 64 KiB and does not wrap.
    for (uint32_t offset = rd16(ci + 14); offset + 2 <= 0x10000; offset += 2) {
        const uint16_t number = far_read16(segment, uint16_t(offset));
        // An entry takes 8 bytes; stopping at 7 or fewer keeps the allocation below from returning
        // null.
        if (number == 0xffff || setup_heap_room() <= 7)
            break;
        // Numbers up to 0x1ff become ids 0x200 to 0x3ff, the range that the cards table gives to
        // VESA.
        if (number > 0x1ff || !vbe_mode_info(number))
            continue;
        const uint8_t *mi = video.mode_info;
        const uint16_t attributes = rd16(mi);
        uint16_t depth = 0;
        if (vbe_is_text(attributes)) {
            // Graphics modes are listed when they have one plane and either packed pixels (4) or
            // direct colour (6).
            depth = 0;
        } else if (vbe_is_graphics(attributes) && (mi[0x1b] == 4 || mi[0x1b] == 6) && mi[0x18] == 1) {
            depth = mi[0x19];
        } else {
            continue;
        }
        video_mode_entry *e = static_cast<video_mode_entry *>(setup_heap_alloc(sizeof(video_mode_entry)));
        *e = { uint16_t(0x200 + number), rd16(mi + 0x12), rd16(mi + 0x14), depth };
        c.count++;
    }
    return c.count;
}

static int vbe_mode_set(const video_mode_entry *mode) {
    uint16_t number = uint16_t(mode->id - 0x200);
    // Queried again, since mode_info holds whichever mode was asked about last, and the entry may
    // be made up from an id alone: 0x318 stands for VESA mode 0x118.
    if (!vbe_mode_info(number))
        return -1;
    const uint8_t *mi = video.mode_info;
    const uint16_t attributes = rd16(mi);
    bool graphics;
    if (vbe_is_text(attributes)) {
        graphics = false;
    } else if (vbe_is_graphics(attributes)) {
        graphics = true;
        number |= 0x4000;  // linear framebuffer
    } else {
        return -1;
    }
    if (reg_word(video_call(0x4f02, number)) != 0x004f)
        return -1;
    // From here on text_mode_record and screen_restore are skipped for a graphics mode, because
    // there are no text cells to describe or write.
    video.graphics_mode = graphics;
    if (!graphics) {
        video.forced_columns = mode->columns;
        video.forced_rows = mode->rows;
        video.restore = true;
        return 0;
    }
    display_info_block &d = setup_page.display;
    d.display_kind = 0x23;
    d.vesa_mode_attributes = attributes;
    d.fb_line_bytes = rd16(mi + 0x10);
    d.fb_width = rd16(mi + 0x12);
    d.fb_height = rd16(mi + 0x14);
    d.fb_bits_per_pixel = mi[0x19];
    d.fb_page_count = mi[0x1d];
    d.fb_base_low = rd32(mi + 0x28);
    // Copies width and shift for red, green, blue and reserved in one go, so the page's eight
    // fields must stay adjacent and in the order of the VESA block.
    setup_copy(&d.red_bits, mi + 0x1f, 8);
    d.fb_size = rd16(video.controller_info + 0x12);
    // Palette modes have no colour fields of their own, so all four get the palette's width: 6
    // bits, unless the controller can switch and reports another width after being asked for 8.
    if (d.fb_bits_per_pixel <= 8) {
        uint8_t width = 6;
        if (rd32(video.controller_info + 10) & 1) {
            bios_register_block r = video_regs(0x4f08, 0x0800);
            video_bios(&r);
            if (reg_word(r.eax) == 0x004f)
                width = reg_high(r.ebx);
        }
        d.red_bits = d.green_bits = d.blue_bits = d.reserved_bits = width;
        d.red_shift = d.green_shift = d.blue_shift = d.reserved_shift = 0;
    }
    bios_register_block r = video_regs(0x4f0a, 0);
    video_bios(&r);
    // On failure the two fields keep what they had, and the mode still counts as set.
    if (reg_word(r.eax) == 0x004f) {
        d.vesa_pm_segment = r.es;
        d.vesa_pm_offset = reg_word(r.edi);
    }
    return 0;
}

// ---------------------------------------------------------------- plain BIOS modes
static int bios_mode_try(const video_mode_entry *mode) {
    // The low byte is the BIOS mode number, so both the scan's 0x14 and the id 0x114 mean mode
    // 0x14.
    const uint8_t m = uint8_t(mode->id);
    video_call(m);
    // The BIOS reports no error for an unknown mode, so the mode read back decides.
    const uint8_t reported = current_mode();
    // Set before the test, since even a refused attempt may have cleared the screen.
    video.restore = true;
    if (reported == m)
        return 0;
    // Goes back to the recorded text mode if the failed attempt ended in some other one.
    if (setup_page.display.text_mode_number != reported)
        video_call(setup_page.display.text_mode_number);
    return -1;
}

static bool mode_listed(uint16_t id) {
    for (const video_card_modes &c : video.cards)
        for (uint16_t i = 0; i < c.count; i++)
            if (c.modes[i].id == id)
                return true;
    return false;
}

static int bios_modes_scan() {
    video_card_modes &c = video.cards[2];
    c.name = "BIOS";
    if (video.adapter < ADAPTER_EGA)
        return 0;
    // Every trial below really switches the mode, so the current one is kept and set again after
    // the loop.
    const uint8_t saved_mode = current_mode();
    c.modes = static_cast<video_mode_entry *>(setup_heap_position());
    c.count = 0;
    for (uint16_t id = 0x114; id <= 0x17f && setup_heap_room() > 7; id++) {
        if (mode_listed(id))
            continue;
        const video_mode_entry trial = { uint16_t(id - 0x100), 0, 0, 0 };
        if (bios_mode_try(&trial) != 0)
            continue;
        // The first two reads test the graphics bits of the attribute and graphics controllers;
        // the third expects the low byte of the cursor address to be zero, as after a mode set.
        if ((index_read(0x3c0, 0x10) & 1) || (index_read(0x3ce, 0x06) & 1) || index_read(crtc_port(), 0x0f))
            continue;  // not a text mode
        // The size is taken from the BIOS data area while the trial mode is still active, so it
        // must be read before the next trial.
        video_mode_entry *e = static_cast<video_mode_entry *>(setup_heap_alloc(sizeof(video_mode_entry)));
        *e = { id, bda_read16(0x44a), uint16_t(bda_read8(0x484) + 1), 0 };
        c.count++;
    }
    video_call(saved_mode);
    return c.count;
}

// ---------------------------------------------------------------- cards
static const video_card cards[3] = {
    { vga_text_mode_set, vga_class_probe, false, 0, 0 },
    { vbe_mode_set, vbe_modes_list, false, 0x200, 0x200 },
    { bios_mode_try, bios_modes_scan, true, 0x100, 0x80 },
};

static void video_cards_probe(bool scan_only) {
    // Runs each group once, so that typing "scan" again neither switches modes anew nor takes more
    // heap for the same list.
    if (video.probed[scan_only])
        return;
    video.probed[scan_only] = true;
    for (int i = 0; i < 3; i++)
        if (cards[i].scan_only == scan_only)
            cards[i].probe();
}

// A mode is shown, and counted by a typed choice, when it has both columns and rows.
static bool mode_visible(const video_mode_entry &m) { return m.columns && m.rows; }

static void vertical_end_recompute() {
    const uint16_t font = bda_read8(0x485);
    const uint16_t rows = video.forced_rows ? video.forced_rows : uint16_t(bda_read8(0x484) + 1);
    // The last displayed line has ten bits: the low eight go to register 0x12, bits 8 and 9 to
    // bits 1 and 6 of the overflow register. For 30 rows of 16 lines it is 479 = 0x1df, giving
    // 0xdf, 1 and 0.
    const uint16_t end = uint16_t(rows * font - 1);
    const uint16_t crtc = crtc_port();
    uint8_t overflow = index_read(crtc, 0x07);
    // Lifts the write protection of registers 0 to 7; otherwise the overflow write at the end
    // would be lost.
    index_write(index_read(crtc, 0x11) & 0x7f, crtc, 0x11);
    index_write(uint8_t(end), crtc, 0x12);
    overflow = uint8_t((overflow & ~0x42u) | ((end >> 8) & 1) << 1 | ((end >> 9) & 1) << 6);
    index_write(overflow, crtc, 0x07);
}

// Normalises the request (0xffff and 0xfffe name their modes) before it sets it.
[[gnu::noinline]] static int video_request_apply(uint16_t &request) {
    if (request == MODE_KEEP)
        return 0;
    if (request == 0xffff)
        request = MODE_NORMAL;
    else if (request == 0xfffe)
        request = MODE_EXTENDED;
    // Bit 15 asks for the vertical end to be recomputed and is not part of the id.
    const uint16_t id = request & 0x7fff;
    int result = -1;
    bool found = false;
    // Counts on from card to card, as the menu's keys do, so key a (10) picks the eleventh mode
    // shown.
    uint16_t visible = 0;
    for (int i = 0; i < 3 && !found; i++) {
        const video_card_modes &c = video.cards[i];
        for (uint16_t k = 0; k < c.count; k++) {
            const video_mode_entry &m = c.modes[k];
            const bool shown = mode_visible(m);
            // A mode can be named by its place in the menu, its id, or its size as rows * 256 +
            // columns: 80x25 is 0x1950. An entry without a size has no place in the menu but can
            // be found by id.
            if ((shown && id == visible) || id == m.id || id == uint16_t((m.rows << 8) + m.columns)) {
                result = cards[i].set_mode(&m);
                found = true;
                break;
            }
            visible += shown;
        }
    }
    // Ids in no list still reach the card that owns their range, 0x200 to 0x3ff for VESA and 0x100
    // to 0x17f for the BIOS, so a loader can name a mode that was not scanned.
    for (int i = 0; i < 3 && !found; i++) {
        if (id >= cards[i].extra_first && id < cards[i].extra_first + cards[i].extra_count) {
            const video_mode_entry made_up = { id, 0, 0, 0 };
            result = cards[i].set_mode(&made_up);
            found = true;
        }
    }
    if (result == 0 && (request & 0x8000))
        vertical_end_recompute();
    return result;
}

// ---------------------------------------------------------------- keyboard and the menu
static bool key_waiting() {
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0x0100;
    r.eflags |= 0x40;  // ZF: no key
    bios_call(0x16, &r, &r);
    // This call leaves the key in the buffer; key_read takes it out.
    return !(r.eflags & 0x40);
}

static uint16_t key_read() {
    bios_register_block r;
    bios_regs_init(&r);
    r.eax = 0;
    bios_call(0x16, &r, &r);
    // Keys without a character return their scan code with bit 8 set, so they are at least 0x100.
    // They cannot be mistaken for a character, nor for the 0 by which key_wait_timeout reports the
    // end of the wait.
    return reg_low(r.eax) ? reg_low(r.eax) : uint16_t(reg_word(r.eax) | 0x100);
}

// The prompt's wait: 30 seconds of the BIOS timer ticks at 0:046c (18.2 a second), counted
// across the whole prompt, so that no key a BIOS keeps reporting can hold the menu. A clock that
// never ticks ends it after KEY_WAIT_POLLS polls without a tick.
static constexpr uint32_t KEY_WAIT_TICKS = 546;        // 30 s of 1193182 / 65536 Hz
static constexpr uint32_t KEY_WAIT_POLLS = 0x400000;
static constexpr uint32_t TICKS_PER_DAY = 0x1800b0;    // the count starts again at midnight
static constexpr uint16_t BDA_TIMER_TICKS = 0x46c;

struct key_wait_clock {
    uint32_t last, ticks, idle_polls;
};

static key_wait_clock key_wait_start() { return { far_read32(0, BDA_TIMER_TICKS), 0, 0 }; }

// One poll of the clock; true when the wait is over.
static bool key_wait_over(key_wait_clock &c) {
    const uint32_t now = far_read32(0, BDA_TIMER_TICKS);
    if (now != c.last) {
        // A smaller count means that midnight has passed: from 0x1800af to 0 is 0 + 0x1800b0 -
        // 0x1800af = 1 tick.
        c.ticks += now > c.last ? now - c.last : now + TICKS_PER_DAY - c.last;
        c.last = now;
        c.idle_polls = 0;
    } else if (++c.idle_polls >= KEY_WAIT_POLLS) {
        return true;
    }
    return c.ticks >= KEY_WAIT_TICKS;
}

// A key, or 0 when the wait is over.
static uint16_t key_wait_timeout(key_wait_clock &c) {
    // The clock is polled before the keyboard, so a steady stream of keys cannot outlast the
    // limit.
    while (!key_wait_over(c))
        if (key_waiting())
            return key_read();
    return 0;
}

static void menu_list() {
    uint32_t total = 0;
    for (const video_card_modes &c : video.cards)
        total += c.count;
    const int columns = total > 19 ? 3 : 1;
    for (int i = 0; i < columns; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_putc('\n');
    char key = '0';
    int column = 0;
    for (const video_card_modes &c : video.cards) {
        for (uint16_t k = 0; k < c.count; k++) {
            const video_mode_entry &m = c.modes[k];
            if (!mode_visible(m))
                continue;
            char resolution[16];  // "65535x65535" at most
            if (m.depth)
                setup_sprintf(resolution, "%dx%d", m.rows, m.depth);
            else
                setup_sprintf(resolution, "%d", m.rows);
            const unsigned shown_id = m.id ? m.id : unsigned((m.rows << 8) + m.columns);
            setup_printf("%c %03X %4dx%-7s %-6s", key, shown_id, m.columns, resolution, c.name);
            // Keys run from 0 to 9, then a to z, then blank; a mode with a blank key has to be
            // chosen by its number.
            key = key == '9' ? 'a' : key == 'z' || key == ' ' ? ' ' : char(key + 1);
            if (++column == columns) {
                setup_putc('\n');
                column = 0;
            }
        }
    }
    if (column)
        setup_putc('\n');
}

// Setting bit 5 folds capitals into small letters. Keys of 0x100 and up fail both ranges.
static bool is_alnum(uint16_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

static uint16_t video_mode_choose() {
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    key_wait_clock clock = key_wait_start();
    // Uses the same clock as the prompt, so draining old keys counts towards the 30 seconds.
    while (!key_wait_over(clock) && key_waiting())
        key_read();  // keys typed before the prompt
    for (;;) {
        const uint16_t key = key_wait_timeout(clock);
        if (key == ' ' || key == 0)
            return MODE_KEEP;
        if (key == '\r')
            break;
        setup_putc('\a');
    }
    for (;;) {
        menu_list();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        char input[4];
        int length = 0;
        for (;;) {
            // No time limit applies any more: once the menu is open it waits for the user.
            const uint16_t key = key_read();
            if (key == '\r') {
                setup_putc('\n');
                break;
            }
            if (key == '\b') {
                if (length) {
                    length--;
                    setup_puts("\b \b");
                }
            } else if (is_alnum(key) && length < 4) {
                input[length++] = char(key);
                setup_putc(char(key));
            }
        }
        if (!length)
            return MODE_KEEP;
        uint32_t value = 0;
        for (int i = 0; i < length; i++) {
            const char c = input[i];
            // g to z continue as 16 to 35, which lets one letter name any keyed menu entry and
            // makes "scan" a number of its own.
            value = value * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 0x57);
        }
        if (value != SCAN_WORD)
            return uint16_t(value);
        video_cards_probe(true);
    }
}

// ---------------------------------------------------------------- screen save and restore
// Rows and columns come from the BIOS data area and can reach 255 x 255; the text window
// (0xb8000 or 0xb0000) holds 32 KiB, and past it lies the video BIOS. The cells of a screen
// are taken, and written, only as far as the window goes.
static constexpr uint32_t TEXT_WINDOW_CELLS = 0x8000 / 2;

static uint32_t window_cells(uint32_t columns, uint32_t rows) {
    const uint32_t cells = columns * rows;
    // 80x25 is 2000 cells and passes unchanged; 255x255 would be 65025 and is cut to 16384.
    return cells < TEXT_WINDOW_CELLS ? cells : TEXT_WINDOW_CELLS;
}

[[gnu::noinline]] static void screen_save() {
    const display_info_block &d = setup_page.display;
    video.saved.columns = d.text_columns;
    video.saved.rows = d.text_rows;
    video.saved.x = d.cursor_column;
    video.saved.y = d.cursor_row;
    const uint32_t cells = window_cells(d.text_columns, d.text_rows);
    // Asks for 256 cells more than the screen needs, 4512 bytes for 80x25, so that 512 bytes
    // remain for the mode lists built afterwards. With less room the screen is given up, not the
    // lists.
    if (setup_heap_room() < (cells + 256) * 2)
        return;
    video.saved.cells = cells;
    video.saved.data = static_cast<uint16_t *>(setup_heap_alloc(cells * 2));
    for (uint32_t i = 0; i < cells; i++)
        video.saved.data[i] = far_read16(video.text_segment, uint16_t(i * 2));
}

[[gnu::noinline]] static void screen_restore() {
    if (!video.restore || video.graphics_mode || !video.saved.data)
        return;
    display_info_block &d = setup_page.display;
    const uint32_t columns = d.text_columns, rows = d.text_rows;
    const uint32_t cells = window_cells(columns, rows);
    uint32_t cell = 0;
    for (uint32_t y = 0; y < rows && cell < cells; y++)
        for (uint32_t x = 0; x < columns && cell < cells; x++, cell++) {
            // A blank in light grey on black, for cells that the old screen did not have.
            uint16_t v = 0x0720;
            // The source index uses the old width and the target the new one, so rows stay
            // aligned: going from 80 to 132 columns, row 1 is read from cell 80 and written at
            // cell 132.
            const uint32_t from = y * video.saved.columns + x;
            if (y < video.saved.rows && x < video.saved.columns && from < video.saved.cells)
                v = video.saved.data[from];
            far_write16(video.text_segment, uint16_t(cell * 2), v);
        }
    uint32_t x = video.saved.x, y = video.saved.y;
    // The new screen may be smaller than the old one, so the cursor is pulled back to its last
    // column and row.
    if (columns && x >= columns)
        x = columns - 1;
    if (rows && y >= rows)
        y = rows - 1;
    video_call(0x0200, 0, 0, y << 8 | x);
    // The page gets the position that the BIOS reports, not the one requested.
    bios_register_block r = video_regs(0x0300);
    video_bios(&r);
    d.cursor_column = reg_low(r.edx);
    d.cursor_row = reg_high(r.edx);
}

// ---------------------------------------------------------------- EDID and the step
[[gnu::noinline]] static void edid_read() {
    uint8_t *edid = reinterpret_cast<uint8_t *>(&setup_page) + SETUP_EDID_OFFSET;
    // Filled first, so that each early return leaves a uniform pattern in place of an EDID.
    setup_fill(edid, 0x13, 128);
    if (video.vbe_version < 0x0200)
        return;
    // Subfunction 0 asks whether the display data can be read at all; the second call, with 1,
    // fetches the block into the page.
    bios_register_block r = video_regs(0x4f15, 0);
    r.es = 0;
    r.edi = 0;
    video_bios(&r);
    if (reg_word(r.eax) != 0x004f)
        return;
    r = video_regs(0x4f15, 1, 0, 0);
    r.edi = setup_offset(edid);
    video_bios(&r);
}

// The steps that video_mode_menu calls are kept out of line (noinline) so that their register
// blocks are not part of its frame while the menu, the program's deepest call chain, runs.
void video_mode_menu() {
    uint16_t request = setup_page.header.video_mode_request;
    // Empties the heap, so whatever earlier steps allocated there is given up from this point.
    setup_heap_next = SETUP_PROGRAM_END;
    if (!video.graphics_mode)
        text_mode_record();
    // Must follow text_mode_record, which supplies the size and segment, and precede the probes,
    // which may change the mode and use up the heap.
    screen_save();
    video_cards_probe(false);
    if (request == 0xfffd)
        request = video_mode_choose();
    // Repeats until a mode is accepted. MODE_KEEP is accepted without any change, so a prompt that
    // times out ends the loop.
    while (video_request_apply(request) != 0) {
        setup_printf("Undefined video mode number: %x\n", request);
        request = video_mode_choose();
    }
    // Stores the normalised or newly chosen request, so the page names what was applied.
    setup_page.header.video_mode_request = request;
    edid_read();
    // Recorded again because size, font and cursor may have changed; screen_restore lays the old
    // cells out by these new values.
    if (!video.graphics_mode)
        text_mode_record();
    screen_restore();
}
