// What the unpacking side takes from the EFI stub it is linked with. The image (and every host
// test of this folder) carries both; the routines are declared here and defined by the EFI stub
// (the formatter in efi-stub/stub-format.cpp, the option answer in efi-stub/stub-options.cpp),
// whose own headers include this one, so that no file of unpack/ includes a header of efi-stub/.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Bounded formatted output into 8-bit text: formats into at most size bytes including the NUL
// (always terminated when size > 0; never a partial UTF-8 sequence); returns the length the whole
// output needs, without its NUL. The argument list is copied, not consumed. The conversions are
// described in efi-stub/stub-format.h.
int32_t stub_vsnprintf(char *buffer, size_t size, const char *format, va_list args);

// Whether memory the firmware marks specific-purpose is kept apart as soft-reserved (always so on
// the boot-protocol path, where the EFI stub's options are never read).
bool soft_reserve_wanted();
