// Bounded formatted output of the EFI stub into 8-bit (UTF-8) text.
//
// Conversions c d i o p s u x X with flags - + space # 0, width and precision (digits or '*') and
// the length modifiers h hh l ll; %ls and %lc take UTF-16 and produce UTF-8. An unknown conversion
// ends the output there. %p prints 16 hexadecimal digits without "0x" unless '#' is given; '#'
// with x/X prints the prefix also for 0. There is no printf format attribute on purpose: %ls and
// %lc take char16_t text, and 'l' means 64 bits on every target.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Bounded formatted output into 8-bit text: formats into at most size bytes including the NUL
// (always terminated when size > 0; never a partial UTF-8 sequence); returns the length the whole
// output needs, without its NUL. The argument list is copied, not consumed.
int32_t stub_vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int32_t stub_snprintf(char *buffer, size_t size, const char *format, ...);

// Helpers of the formatter.
// A decimal width/precision at *format (advanced past it), or for '*' the next int argument.
int32_t format_read_int(const char **format, va_list *args);
// Writes the four low decimal digits of value backwards, ending at *end (moved down by 4);
// returns value / 10000.
uint32_t dec4_split(char **end, uint32_t value);
// The same for a value below 10000.
void dec4_small(char **end, uint32_t value);
