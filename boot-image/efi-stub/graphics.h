// The graphics output the kernel proper keeps drawing on: the firmware's graphics output that
// the console uses, in the mode the "video=efifb:" option asks for, described in the page's
// display_info_block.
#pragma once

#include <stdint.h>

#include "boot-params.h"
#include "efi.h"

enum : uint32_t {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,
    VIDEO_REQUEST_RESOLUTION = 2,
    VIDEO_REQUEST_LARGEST = 3,
    VIDEO_REQUEST_LIST = 4,
};

struct video_request_state {
    uint32_t kind;
    uint32_t mode_or_width;   // kind 1: mode number; kind 2: width
    uint32_t height;
    int32_t format;           // kind 2: -1 any, 0 red-green-blue, 1 blue-green-red
    uint8_t depth;            // kind 2: bits per pixel, 0 any
};
// Zero at start; written only by parse_efifb_options.
extern video_request_state video_request;

// The record mode_track_largest keeps.
struct largest_mode_record {
    uint32_t mode;
    uint32_t area;
    uint8_t bits_per_pixel;
};

// Called with (mode information, mode number, context); true accepts the mode.
typedef bool (*gop_mode_matcher)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, uint64_t context);

bool has_prefix(const char *text, const char *prefix);
// The comma list after "efifb:".
void parse_efifb_options(const char *option);

uint32_t pixel_bpp(uint32_t format, const EFI_PIXEL_BITMASK &masks);
void mask_to_pos_size(uint32_t mask, uint8_t *position, uint8_t *size);

// Modes looked at, a number no real adapter reaches: modes from here on are neither listed, picked
// nor accepted as a request.
inline constexpr uint32_t GOP_MODES_MAX = 1024;

// The first mode (0 to MaxMode - 1, at most GOP_MODES_MAX - 1) whose information the firmware
// gives and that the matcher accepts; `context` (as a mode number) when none does.
uint32_t pick_gop_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_matcher matcher, uint64_t context);
// Context: unused (the request is video_request).
bool mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, uint64_t context);
// Context: a largest_mode_record pointer. Never accepts.
bool mode_track_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, uint64_t context);
// Context: the current mode number. Prints the mode's line; never accepts.
bool mode_print_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, uint64_t context);

// A key from the console input, EFI_TIMEOUT after `microseconds`, EFI_UNSUPPORTED without one.
[[nodiscard]] EFI_STATUS wait_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY *key);

// The display block of a mode in force.
void fill_display_info(display_info_block *block, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                       uint64_t framebuffer_base);
// 0 when a framebuffer was described; EFI_NOT_FOUND without a usable graphics output.
[[nodiscard]] EFI_STATUS setup_graphics_output(boot_param_page *page);
