// The EFI stub's console: UTF-8 text to the firmware's console output, and the levelled logger.
//
// A message's level is the byte 0x01 followed by a digit at its start (STUB_LEVEL_* below); the
// words ("ERROR: ", "WARNING: ", "DEBUG: ") belong to the message text. A message with a level is
// shown when log_level is above it, and is prefixed "EFI stub: "; one without a level (or with
// the continuation mark 0x01 'c') is always shown, without the prefix.
#pragma once

#include <stdint.h>

#include "efi.h"

#define STUB_LEVEL_ERROR "\001" "3"
#define STUB_LEVEL_WARNING "\001" "4"
#define STUB_LEVEL_INFO "\001" "6"
#define STUB_LEVEL_DEBUG "\001" "7"
#define STUB_LEVEL_CONTINUE "\001" "c"

// Threshold: 5 by default, 4 with "quiet", 10 with "efi=debug".
extern int32_t log_level;

// OutputString of the system table's ConOut (directly, or through the 32-bit thunk).
void con_out_utf16(const CHAR16 *text);
// UTF-8 to UTF-16 (CR added before LF; malformed bytes pass as code units of their own value),
// written in pieces of at most 127 code units.
void con_out_utf8(const char *text);
// 0 when suppressed, the length when printed whole (at most 255), -1 when cut (then
// "[Message truncated]\n" follows the first 255 bytes).
int32_t stub_log_print(const char *format, ...);
