// The setup program's console: the BIOS teletype service and, when configured, a serial port;
// its small formatter; the serial set-up from the earlyprintk and console options.
#include "setup.h"
#include "serial-setup.h"

// Formats text into a buffer and sends it byte by byte to the BIOS screen and, once a port is set,
// to a serial line as well. Printing runs from setup_printf through setup_vsprintf, which hands
// numbers to format_number, and then through setup_puts and setup_putc to console_put_raw. The
// variable here is the state they share: 0 means screen only, any other value is the base I/O
// port. Output works before setup_console_init, but reaches the serial line only after that call
// or setup_serial_init has set the port.
uint32_t setup_serial_base;

namespace {
// Gives the shared UART templates this program's port access. They call it as Io::in8 and so on,
// so the choice is made at compile time and the names and argument order must match what they
// expect.
struct setup_io {
    static uint8_t in8(uint16_t port) { return port_in8(port); }
    static void out8(uint8_t value, uint16_t port) { port_out8(value, port); }
    static void relax() { cpu_pause(); }
};
} // namespace

// One character to the screen and the serial port.
static void console_put_raw(char c) {
    bios_register_block r;
    bios_regs_init(&r);
    r.ebx = 0x0007;
    r.ecx = 0x0001;
    // AH = 0x0e selects teletype output and AL holds the character. The cast matters where char is
    // signed: 0xe9 would otherwise widen to 0xffffffe9 and overwrite AH.
    r.eax = 0x0e00 | uint8_t(c);
    bios_call(0x10, &r, nullptr);
    if (setup_serial_base)
        uart_write_byte<setup_io>(uint16_t(setup_serial_base), uint8_t(c));
}

// A line feed is preceded by a carriage return (without calling itself: the stack check bounds
// the program's call chains, and a recursive one has no bound it can see).
void setup_putc(char c) {
    if (c == '\n')
        console_put_raw('\r');
    console_put_raw(c);
}

void setup_puts(const char *s) {
    while (*s)
        setup_putc(*s++);
}

// ---------------------------------------------------------------- formatter
enum : uint8_t { F_ZEROPAD = 1, F_SIGN = 2, F_PLUS = 4, F_SPACE = 8, F_LEFT = 16, F_SMALL = 32, F_SPECIAL = 64 };

static const char digit_table[] = "0123456789ABCDEF";

// Writes one number at out and returns the position after it, without a terminator. The order is
// blanks, sign, base prefix, zeros, digits, trailing blanks; width is reduced by each part until
// only the padding is left.
static char *format_number(char *out, uint32_t num, uint32_t base, int width, int precision, uint8_t flags) {
    // Bit 0x20 turns 'A'-'F' and 'X' into lower case and is already set in '0'-'9', so it can be
    // ORed into any digit.
    const uint8_t locase = flags & F_SMALL ? 0x20 : 0;
    if (flags & F_LEFT)
        flags &= uint8_t(~F_ZEROPAD);
    const char pad = flags & F_ZEROPAD ? '0' : ' ';
    char sign = 0;
    if (flags & F_SIGN) {
        if (int32_t(num) < 0) {
            sign = '-';
            // Unsigned negation also handles the lowest value: 0x80000000 stays 0x80000000 and
            // prints as 2147483648 after the minus sign.
            num = 0u - num;
        } else if (flags & F_PLUS) {
            sign = '+';
        } else if (flags & F_SPACE) {
            sign = ' ';
        }
    }
    if (sign)
        width--;
    if (flags & F_SPECIAL)
        width -= base == 16 ? 2 : base == 8 ? 1 : 0;

    // Digits are collected lowest first and written out backwards below. The size holds for base 8
    // and above; a smaller base would need more room.
    char digits[12];  // 32 bits in octal: 11 digits
    int n = 0;
    if (num == 0)
        digits[n++] = '0';
    while (num) {
        digits[n++] = char(digit_table[num % base] | locase);
        num /= base;
    }
    if (n > precision)
        precision = n;
    // For -42 with "%06d", width goes 6, 5 after the sign, 3 after two digits, giving -00042. A
    // padding loop leaves width below zero, so the later ones add nothing.
    width -= precision;
    if (!(flags & (F_ZEROPAD | F_LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & F_SPECIAL) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = char('X' | locase);
        }
    }
    if (!(flags & F_LEFT))
        while (width-- > 0)
            *out++ = pad;
    while (n < precision--)
        *out++ = '0';
    while (n-- > 0)
        *out++ = digits[n];
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the caller's pointer to the first byte that is not a digit.
static int read_decimal(const char **s) {
    int v = 0;
    while (is_digit(**s))
        v = v * 10 + (*(*s)++ - '0');
    return v;
}

// Takes no buffer size: the caller must provide room for the whole result and its NUL. The
// returned length leaves the NUL out.
int setup_vsprintf(char *buffer, const char *fmt, va_list args) {
    char *out = buffer;
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            *out++ = *fmt;
            continue;
        }
        uint8_t flags = 0;
        for (;;) {
            // The increment comes first, to step over the '%', so the loop ends with fmt on the
            // first character that is not a flag.
            char c = *++fmt;
            if (c == '-')
                flags |= F_LEFT;
            else if (c == '+')
                flags |= F_PLUS;
            else if (c == ' ')
                flags |= F_SPACE;
            else if (c == '#')
                flags |= F_SPECIAL;
            else if (c == '0')
                flags |= F_ZEROPAD;
            else
                break;
        }
        int width = -1;
        if (is_digit(*fmt)) {
            width = read_decimal(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= F_LEFT;
            }
        }
        // -1 means none was given, which differs from 0: "%s" prints the whole string, "%.s"
        // prints nothing.
        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (is_digit(*fmt)) {
                precision = read_decimal(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }
        // 'l' and 'L' are accepted but change nothing, as numbers are read as 32 bits either way;
        // only 'h' has an effect.
        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;

        uint32_t base = 10;
        switch (*fmt) {
        case 'c':
            // The decrement before the test counts the character's own column: "%5c" writes four
            // blanks.
            if (!(flags & F_LEFT))
                while (--width > 0)
                    *out++ = ' ';
            *out++ = char(va_arg(args, int));
            while (--width > 0)
                *out++ = ' ';
            continue;
        case 's': {
            const char *s = va_arg(args, const char *);
            int len = int(setup_string_length_max(s, precision < 0 ? 0x7fffffff : uint32_t(precision)));
            if (!(flags & F_LEFT))
                while (len < width--)
                    *out++ = ' ';
            for (int i = 0; i < len; i++)
                *out++ = s[i];
            while (len < width--)
                *out++ = ' ';
            continue;
        }
        case 'p':
            // A plain "%p" shows all eight digits, so 0x7c00 prints as 00007c00.
            if (width == -1) {
                width = 8;
                flags |= F_ZEROPAD;
            }
            out = format_number(out, uint32_t(uintptr_t(va_arg(args, void *))), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int *) = int(out - buffer);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= F_SMALL;
            [[fallthrough]];
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= F_SIGN;
            break;
        case 'u':
            break;
        default:
            *out++ = '%';
            // An unknown conversion is echoed. If the format ends after '%', stepping back lets
            // the outer loop's increment land on the NUL instead of beyond it.
            if (*fmt)
                *out++ = *fmt;
            else
                fmt--;
            continue;
        }
        // Short arguments arrive promoted to int, so 'h' cuts them back to 16 bits: 0xffff prints
        // as -1 with "%hd" and 65535 with "%hu".
        uint32_t num;
        if (qualifier == 'h')
            num = flags & F_SIGN ? uint32_t(int32_t(int16_t(va_arg(args, int)))) : uint16_t(va_arg(args, unsigned));
        else
            num = va_arg(args, uint32_t);
        out = format_number(out, num, base, width, precision, flags);
    }
    *out = 0;
    return int(out - buffer);
}

int setup_sprintf(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = setup_vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

int setup_printf(const char *format, ...) {
    char buffer[SETUP_PRINTF_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int n = setup_vsprintf(buffer, format, args);
    va_end(args);
    setup_puts(buffer);
    return n;
}

// ---------------------------------------------------------------- serial console
void setup_serial_init(uint32_t port, int32_t baud) {
    uart_program<setup_io>(uint16_t(port), baud);
    // Set last, so that no character goes to the port before its rate and line format are
    // programmed.
    setup_serial_base = port;
}

void setup_console_init() {
    // The console option is consulted only while no port is in use; earlyprintk is looked up in
    // either case and can replace the current port.
    serial_choice c = serial_choice_from_cmdline(cmdline_value, !setup_serial_base);
    // A rate of 0 means keep the port's own, so it is read back first: a divisor of 12 gives
    // 115200 / 12 = 9600, which is then programmed again.
    if (c.port)
        setup_serial_init(c.port, c.baud ? c.baud : uart_probe_baud<setup_io>(uint16_t(c.port)));
}
