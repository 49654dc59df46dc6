// The stub's line writer, fatal assertion, halts and console mode switch.
#include "log.h"

#include <stdarg.h>

#include "efi-string.h"
#include "fundamental-support.h"
#include "util.h"

// Writes lines to the firmware console and counts those the user has not yet been given time to
// read. log_message raises the count, and log_wait turns it into a capped pause and resets it,
// which console_switch_mode does before it changes the mode. Failed assertions are logged and then
// halt the machine for good. All of it needs the system table and boot services to be usable.
uint32_t log_pending_count = 0;
uint8_t assert_nesting_flag = 0;

#define LOG_WAIT_PER_LINE_USEC UINT64_C(2500000)
#define LOG_WAIT_MAX_LINES 4u
#define HALT_STALL_USEC UINT64_C(60000000)

EFI_STATUS log_message(EFI_STATUS status, uint8_t attribute, const char *format, ...) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;

    int32_t saved_attribute = out->Mode->Attribute;
    // Starts a fresh line when earlier output left the cursor in the middle of one.
    if (out->Mode->CursorColumn > 0)
        out->OutputString(out, u"\r\n");
    out->SetAttribute(out, attribute);

    va_list ap;
    va_start(ap, format);
    printf_internal(status, format, ap, /* allocate= */ false);
    va_end(ap);

    out->OutputString(out, u"\r\n");
    out->SetAttribute(out, (UINTN)saved_attribute);

    log_pending_count++;
    return status;
}

void log_wait(void) {
    if (log_pending_count == 0)
        return;
    // Three pending lines wait 3 x 2.5 s = 7.5 s; ten count as four and wait 10 s.
    uint32_t lines = log_pending_count < LOG_WAIT_MAX_LINES ? log_pending_count : LOG_WAIT_MAX_LINES;
    BS->Stall(lines * LOG_WAIT_PER_LINE_USEC);
    log_pending_count = 0;
}

void efi_assert(const char *expr, const char *file, unsigned line, const char *function) {
    // An assertion failing inside the log_error call below would come back here. The fixed message
    // is printed without formatting, which ends the recursion.
    if (assert_nesting_flag)
        halt_with_message(u"kelvarn-boot: Nested assertion failure, halting.");
    assert_nesting_flag = 1;

    log_error(EFI_LOAD_ERROR, "kelvarn-boot: Assertion '%s' failed at %s:%u@%s, halting.", expr, file, line,
              function);
    halt_forever();
}

// The shared layer's assertions (SHA-256, the suffix test) report as the stub's own.
void fundamental_assert_failed(const char *expr, const char *file, unsigned line, const char *function) {
    efi_assert(expr, file, line, function);
}

void halt_forever(void) {
    // Stall returns when its time is up, so it is repeated.
    for (;;)
        BS->Stall(HALT_STALL_USEC);
}

void halt_with_message(const CHAR16 *message) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
    if (out->Mode->CursorColumn > 0)
        out->OutputString(out, u"\r\n");
    out->SetAttribute(out, LOG_ATTR_ERROR);
    out->OutputString(out, message);
    halt_forever();
}

EFI_STATUS console_switch_mode(bool graphics) {
    EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
    EFI_STATUS status = BS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, (void **)&control);
    if (status == EFI_NOT_FOUND)
        return EFI_SUCCESS; // firmware without the protocol: nothing to switch
    if (EFI_ERROR(status))
        return status;

    EFI_CONSOLE_CONTROL_SCREEN_MODE current;
    BOOLEAN gop_exists, stdin_locked;
    status = control->GetMode(control, &current, &gop_exists, &stdin_locked);
    if (EFI_ERROR(status))
        return status;

    EFI_CONSOLE_CONTROL_SCREEN_MODE wanted = graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
    // Already in the wanted mode: neither the wait nor the cursor change takes place.
    if (current == wanted)
        return EFI_SUCCESS;

    log_wait();
    status = control->SetMode(control, wanted);

    // Whatever the switch did, the text cursor stays hidden.
    ST->ConOut->EnableCursor(ST->ConOut, false);
    return status;
}
