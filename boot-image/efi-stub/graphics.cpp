// Graphics output set-up for the kernel proper.
#include "graphics.h"

#include "boot-string.h"
#include "memory-map.h"
#include "efi.h"
#include "pool-ptr.h"
#include "stub-console.h"
#include "stub-firmware.h"

// Picks a graphics output and mode through the firmware's GOP and writes the resulting framebuffer
// into the boot page's display block. parse_efifb_options turns option text into video_request,
// the state shared by the mode choice and the resolution matcher, so it has to run before
// setup_graphics_output for a request to count. From there choose_output finds the output,
// choose_mode turns the request into a mode number, and fill_display_info describes the mode in
// force after any switch. Mode searches share one walk, pick_gop_mode, which takes a matcher and a
// context value. A request that can't be met generally falls back to the current mode.
video_request_state video_request;

// Ten seconds, in microseconds, used for both the key wait and the stall that replaces it.
static constexpr uint64_t LIST_WAIT_MICROSECONDS = 10'000'000;

// Relies on the UEFI enum order: RGB, BGR and bit mask come first, and PixelBltOnly, which has no
// linear framebuffer to hand over, comes after them.
static bool usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) { return info->PixelFormat <= PixelBitMask; }
// Items end at a comma or at the end of the string; checking this after a match refuses trailing
// characters, as in "autox".
static bool item_end(const char *p) { return *p == 0 || *p == ','; }

// Compares only the prefix's length, so "listing" has the prefix "list"; callers that need a whole
// word also check item_end.
bool has_prefix(const char *text, const char *prefix) {
    return string_compare_n(text, prefix, string_length(prefix)) == 0;
}

// A resolution item: width 'x' height, optionally '-' and rgb, bgr or a depth.
static bool parse_resolution(const char *p, video_request_state *out) {
    char *end;
    // The number parser moves `end` to the first character it did not take, and each following
    // check starts from there. "1920x1080-32" stops at 'x', then at '-', then at the terminator,
    // giving width 1920, height 1080 and depth 32.
    const uint32_t width = (uint32_t)string_to_u64(p, &end, 10);
    // A digit must follow the 'x', so "1024x" is refused instead of yielding a height of 0.
    if (*end != 'x' || !char_is_digit((uint8_t)end[1]))
        return false;
    const uint32_t height = (uint32_t)string_to_u64(end + 1, &end, 10);
    // -1 and 0 mean "any format" and "any depth" to mode_matches_resolution; a plain "1024x768"
    // leaves both so.
    int32_t format = -1;
    uint8_t depth = 0;
    if (*end == '-') {
        const char *s = end + 1;
        if (has_prefix(s, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            // Steps over the '-' as well as the three letters.
            end += 4;
        } else if (has_prefix(s, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            end += 4;
        } else if (char_is_digit((uint8_t)*s)) {
            depth = (uint8_t)string_to_u64(s, &end, 10);
        } else {
            return false;
        }
    }
    // Nothing may follow the suffix: "1024x768-rgb8" is refused here, before *out is written.
    if (!item_end(end))
        return false;
    *out = {VIDEO_REQUEST_RESOLUTION, width, height, format, depth};
    return true;
}

// Reads comma-separated items from left to right. Each well-formed item replaces the whole
// request, so the last one wins: "auto,1024x768" asks for the resolution. A malformed or unknown
// item leaves the earlier request as it was.
void parse_efifb_options(const char *option) {
    for (const char *p = option; *p;) {
        char *end;
        if (has_prefix(p, "mode=")) {
            const uint64_t mode = string_to_u64(p + 5, &end, 0);
            if (item_end(end))
                video_request = {VIDEO_REQUEST_MODE, (uint32_t)mode, 0, 0, 0};
        } else if (char_is_digit((uint8_t)*p)) {
            // Parsed into a local first, so a refused item can't leave video_request half changed.
            video_request_state parsed;
            if (parse_resolution(p, &parsed))
                video_request = parsed;
        } else if (has_prefix(p, "auto") && item_end(p + 4)) {
            video_request = {VIDEO_REQUEST_LARGEST, 0, 0, 0, 0};
        } else if (has_prefix(p, "list") && item_end(p + 4)) {
            video_request = {VIDEO_REQUEST_LIST, 0, 0, 0, 0};
        }
        // Skips to the next comma whatever the branches above made of the item, so an unknown one
        // does not stop the rest from being read.
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
}

// __builtin_clz and __builtin_ctz are undefined for 0; mask_to_pos_size returns early on an empty
// mask for that reason.
static uint32_t highest_bit(uint32_t v) { return 31 - (uint32_t)__builtin_clz(v); }
static uint32_t lowest_bit(uint32_t v) { return (uint32_t)__builtin_ctz(v); }

// Takes the mask as one contiguous run from its lowest to its highest set bit. 0xf800 has lowest
// bit 11 and highest bit 15, so position is 11 and size 15 + 1 - 11 = 5.
void mask_to_pos_size(uint32_t mask, uint8_t *position, uint8_t *size) {
    if (!mask) {
        *position = *size = 0;
        return;
    }
    *position = (uint8_t)lowest_bit(mask);
    *size = (uint8_t)(highest_bit(mask) + 1 - *position);
}

uint32_t pixel_bpp(uint32_t format, const EFI_PIXEL_BITMASK &masks) {
    if (format != PixelBitMask)
        return 32;
    // The span of all four masks together.
    uint8_t position, size;
    // With masks 0xf800, 0x07e0 and 0x001f and no reserved bits, the union is 0xffff and the
    // result 16. Without the top bit, as in 5-5-5, it is 15.
    mask_to_pos_size(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &position, &size);
    return size;
}

// The modes walked: the firmware's MaxMode, but never more than GOP_MODES_MAX (a MaxMode of
// 0xffffffff would keep the walk going for hours).
static uint32_t max_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    gop_mode_state state;
    // An unreadable mode state counts as no modes, so the walk is empty and pick_gop_mode returns
    // its context.
    if (!gop_current_mode(gop, &state))
        return 0;
    return state.max_mode < GOP_MODES_MAX ? state.max_mode : GOP_MODES_MAX;
}

// Returns the first mode the matcher accepts, or else the context cut to 32 bits. Callers that
// want a fallback therefore pass the current mode as context; mode_track_largest needs a pointer
// there, so its caller ignores the return value.
uint32_t pick_gop_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_matcher matcher, uint64_t context) {
    const uint32_t max = max_mode(gop);
    for (uint32_t mode = 0; mode < max; mode++) {
        // Declared inside the loop so that each mode's buffer is released before the next query.
        pool_ptr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> info;
        if (gop_query_mode(gop, mode, info.out()) != EFI_SUCCESS)
            continue;
        if (matcher(info.get(), mode, context))
            return mode;
    }
    return (uint32_t)context;
}

// Ignores the mode number and context and compares with video_request, so it is meaningful only
// for a resolution request, where mode_or_width holds a width.
bool mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t, uint64_t) {
    const video_request_state &r = video_request;
    return usable(info) && info->HorizontalResolution == r.mode_or_width && info->VerticalResolution == r.height &&
           (r.format == -1 || (uint32_t)r.format == info->PixelFormat) &&
           (r.depth == 0 || pixel_bpp(info->PixelFormat, info->PixelInformation) == r.depth);
}

// Refuses every mode on purpose, so the walk visits them all; the result builds up in the record
// the context points to. Equal areas are decided by more bits per pixel, and on a full tie the
// lower mode number stays.
bool mode_track_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, uint64_t context) {
    largest_mode_record *record = (largest_mode_record *)(uintptr_t)context;
    if (!usable(info))
        return false;
    const uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    const uint8_t bpp = (uint8_t)pixel_bpp(info->PixelFormat, info->PixelInformation);
    if (area > record->area || (area == record->area && bpp > record->bits_per_pixel))
        *record = {mode, area, bpp};
    return false;
}

bool mode_print_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, uint64_t context) {
    static const char names[5][4] = {"rgb", "bgr", "", "blt", "xxx"};
    const uint32_t format = info->PixelFormat;
    // Only bit-mask modes get a depth, printed after their empty name. For the others bpp is 0,
    // which a precision of 0 prints as nothing under C's printf rules.
    const uint8_t bpp = format == PixelBitMask ? (uint8_t)pixel_bpp(format, info->PixelInformation) : 0;
    stub_log_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == (uint32_t)context ? '*' : ' ',
                   usable(info) ? ' ' : '-', info->HorizontalResolution, info->VerticalResolution,
                   names[format <= PixelBltOnly ? format : 4], bpp);
    // Refusing the mode keeps the walk going, so the list is complete.
    return false;
}

// Returns EFI_TIMEOUT when the timer fires first, in which case key is not written. Other failures
// come back as the firmware's status, which list_modes tells apart from a timeout.
EFI_STATUS wait_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY *key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = con_in();
    if (!input)
        return EFI_UNSUPPORTED;
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = efi_create_timer_event(&timer);
    if (status != EFI_SUCCESS)
        return status;
    // UEFI timers count in units of 100 ns, hence ten per microsecond.
    status = efi_set_timer(timer, TimerRelative, microseconds * 10);
    if (status == EFI_SUCCESS) {
        UINTN index = 0;
        status = efi_wait_for_two_events(con_in_wait_for_key(input), timer, &index);
        // Index 0 is the key event and 1 the timer, following the argument order of the wait.
        if (status == EFI_SUCCESS)
            status = index == 0 ? con_in_read_key(input, key) : EFI_TIMEOUT;
    }
    (void)efi_close_event(timer);   // the wait's result stands either way
    return status;
}

void fill_display_info(display_info_block *b, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                       uint64_t framebuffer_base) {
    b->display_kind = DISPLAY_KIND_EFI_FRAMEBUFFER;
    b->fb_width = (uint16_t)info->HorizontalResolution;
    b->fb_height = (uint16_t)info->VerticalResolution;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        mask_to_pos_size(m.RedMask, &b->red_shift, &b->red_bits);
        mask_to_pos_size(m.GreenMask, &b->green_shift, &b->green_bits);
        mask_to_pos_size(m.BlueMask, &b->blue_shift, &b->blue_bits);
        mask_to_pos_size(m.ReservedMask, &b->reserved_shift, &b->reserved_bits);
        // The line length below is computed from this sum, so the four sizes must be set first. 5
        // + 6 + 5 + 0 gives 16 bits, and 1024 pixels per scan line then take 2048 bytes.
        b->fb_bits_per_pixel = (uint16_t)(b->red_bits + b->green_bits + b->blue_bits + b->reserved_bits);
        b->fb_line_bytes = (uint16_t)((b->fb_bits_per_pixel * info->PixelsPerScanLine) / 8);
    } else {
        const bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        b->fb_bits_per_pixel = 32;
        // Uses PixelsPerScanLine, not the visible width, because firmware may pad each line.
        b->fb_line_bytes = (uint16_t)(info->PixelsPerScanLine * 4);
        b->red_bits = b->green_bits = b->blue_bits = b->reserved_bits = 8;
        // Shifts are bit positions in a little-endian pixel: in RGB order red is the first byte,
        // at shift 0, and in BGR order it is the third, at 16.
        b->red_shift = rgb ? 0 : 16;
        b->green_shift = 8;
        b->blue_shift = rgb ? 16 : 0;
        b->reserved_shift = 24;
    }
    // The cast keeps the product unsigned; two 16-bit values would otherwise be multiplied as int,
    // which large ones can overflow.
    b->fb_size = (uint32_t)b->fb_height * b->fb_line_bytes;
    b->fb_base_low = (uint32_t)framebuffer_base;
    b->fb_base_high = (uint32_t)(framebuffer_base >> 32);
    b->fb_page_count = 1;
    b->display_caps = DISPLAY_CAP_FRAMEBUFFER | (b->fb_base_high ? DISPLAY_CAP_BASE_ABOVE_4G : 0);
}

// The console's graphics output when one with a usable mode is, else the first usable one.
static EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_output(EFI_STATUS *status) {
    UINTN count = 0;
    pool_ptr<EFI_HANDLE> handles;
    *status = efi_locate_handle_buffer(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, handles.out());
    if (*status != EFI_SUCCESS)
        return nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *chosen = nullptr;
    for (UINTN i = 0; i < count; i++) {
        const EFI_HANDLE handle = handle_buffer_entry(handles.get(), i);
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        gop_mode_state state;
        if (efi_handle_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, (void **)&gop) != EFI_SUCCESS || !gop ||
            !gop_current_mode(gop, &state) || !state.info || !usable(state.info))
            continue;
        void *console = nullptr;
        // Only the presence of the console-out protocol on the handle matters; the interface
        // itself is not used. Finding it ends the search, even if an earlier usable output was
        // already noted.
        if (efi_handle_protocol(handle, console_out_device_guid, &console) == EFI_SUCCESS) {
            chosen = gop;
            break;
        }
        if (!chosen)
            chosen = gop;
    }
    *status = chosen ? EFI_SUCCESS : EFI_NOT_FOUND;
    return chosen;
}

static uint32_t requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
    pool_ptr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> info;
    const uint32_t mode = video_request.mode_or_width;
    // Tested before the range check, so asking for the current mode succeeds without a query, even
    // if its number is beyond GOP_MODES_MAX.
    if (mode == current)
        return current;
    if (mode >= max_mode(gop)) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    if (gop_query_mode(gop, mode, info.out()) != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable(info.get())) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return mode;
}

static void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
    stub_log_print("Available graphics modes are 0-%u\n", max_mode(gop) - 1);
    stub_log_print("  * = current mode\n  - = unusable mode\n");
    pick_gop_mode(gop, mode_print_line, current);
    stub_log_print("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_key_or_timeout(LIST_WAIT_MICROSECONDS, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        (void)efi_stall(LIST_WAIT_MICROSECONDS);   // a shorter pause only hurries the reader
    }
}

static uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const gop_mode_state &state) {
    const uint32_t current = state.mode;
    switch (video_request.kind) {
    case VIDEO_REQUEST_MODE:
        return requested_mode(gop, current);
    case VIDEO_REQUEST_RESOLUTION:
        // The current mode is tried first, so a lower-numbered mode that matches equally well does
        // not cause a needless switch.
        if (mode_matches_resolution(state.info, current, 0))
            return current;
        return pick_gop_mode(gop, mode_matches_resolution, current);
    case VIDEO_REQUEST_LARGEST: {
        largest_mode_record record = {};
        pick_gop_mode(gop, mode_track_largest, (uint64_t)(uintptr_t)&record);
        return record.mode;
    }
    case VIDEO_REQUEST_LIST:
        list_modes(gop, current);
        return current;
    default:
        return current;
    }
}

EFI_STATUS setup_graphics_output(boot_param_page *page) {
    EFI_STATUS status;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_output(&status);
    if (!gop)
        return status;
    gop_mode_state state;
    gop_current_mode(gop, &state);
    const uint32_t mode = choose_mode(gop, state);
    // A failed switch is only logged; the display block is then filled from whatever mode is still
    // active.
    if (mode != state.mode && gop_set_mode(gop, mode) != EFI_SUCCESS)
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to set requested mode\n");
    // The mode in force now, whether the change took place or not.
    if (!gop_current_mode(gop, &state) || !state.info)
        return EFI_NOT_FOUND;
    fill_display_info(&page->display, state.info, state.framebuffer_base);
    return EFI_SUCCESS;
}
