// The stub's line writer, fatal assertion and halts.
#pragma once

#include "efi.h"

extern uint32_t log_pending_count;
extern uint8_t assert_nesting_flag;

// Writes one line in the given text attribute and returns status unchanged.
// The format is the stub's printf dialect; "%m" prints status as text.
EFI_STATUS log_message(EFI_STATUS status, uint8_t attribute, const char *format, ...);

[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line, const char *function);
[[noreturn]] void halt_forever(void);
[[noreturn]] void halt_with_message(const CHAR16 *message);

// Waits min(pending, 4) x 2.5 s and resets the pending count.
void log_wait(void);

// true: graphics, false: text.
[[nodiscard]] EFI_STATUS console_switch_mode(bool graphics);

#define LOG_ATTR_ERROR 0x0C
#define LOG_ATTR_WARNING 0x0E
#define LOG_ATTR_NOTICE 0x07

// __FILE__ is the path as the build names it (src/boot/..., the build maps the source root away).
#define log_error(status, fmt, ...)                                                                \
    log_message((status), LOG_ATTR_ERROR, "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__, ##__VA_ARGS__)
#define log_warning(status, fmt, ...)                                                              \
    log_message((status), LOG_ATTR_WARNING, "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__, ##__VA_ARGS__)
#define log_notice(fmt, ...)                                                                       \
    log_message(EFI_SUCCESS, LOG_ATTR_NOTICE, "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__, ##__VA_ARGS__)

// Fatal assertion with a fixed text in place of the expression (a message other tools know).
#define assert_fatal_text(expr, text)                                                              \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0))                                                          \
            efi_assert((text), __FILE__, __LINE__, __func__);                                      \
    } while (false)

// Fatal assertion whose text is the failed expression.
#define assert_fatal(expr)                                                                         \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0))                                                          \
            efi_assert(#expr, __FILE__, __LINE__, __func__);                                       \
    } while (false)
