// The setup program's console: the BIOS teletype service and, when configured, a serial port;
// its small formatter; the serial set-up from the earlyprintk and console options.
#include "setup.h"

uint32_t setup_serial_base;

static constexpr uint16_t UART_TX = 0, UART_IER = 1, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5;
static constexpr uint8_t LCR_DLAB = 0x80, LSR_TX_EMPTY = 0x20;
static constexpr uint32_t UART_CLOCK_BAUD = 115200;

static void serial_write_byte(uint8_t c) {
    const uint16_t base = uint16_t(setup_serial_base);
    for (uint32_t i = 0; i < 0xffff; i++) {
        if (port_in8(uint16_t(base + UART_LSR)) & LSR_TX_EMPTY)
            break;
        cpu_pause();
    }
    port_out8(c, uint16_t(base + UART_TX));
}

void setup_putc(char c) {
    if (c == '\n')
        setup_putc('\r');
    bios_register_block r;
    bios_regs_init(&r);
    r.ebx = 0x0007;
    r.ecx = 0x0001;
    r.eax = 0x0e00 | uint8_t(c);
    bios_call(0x10, &r, nullptr);
    if (setup_serial_base)
        serial_write_byte(uint8_t(c));
}

void setup_puts(const char *s) {
    while (*s)
        setup_putc(*s++);
}

// ---------------------------------------------------------------- formatter
enum : uint8_t { F_ZEROPAD = 1, F_SIGN = 2, F_PLUS = 4, F_SPACE = 8, F_LEFT = 16, F_SMALL = 32, F_SPECIAL = 64 };

static const char digit_table[] = "0123456789ABCDEF";

static char *format_number(char *out, uint32_t num, uint32_t base, int width, int precision, uint8_t flags) {
    const uint8_t locase = flags & F_SMALL ? 0x20 : 0;
    if (flags & F_LEFT)
        flags &= uint8_t(~F_ZEROPAD);
    const char pad = flags & F_ZEROPAD ? '0' : ' ';
    char sign = 0;
    if (flags & F_SIGN) {
        if (int32_t(num) < 0) {
            sign = '-';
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

static int read_decimal(const char **s) {
    int v = 0;
    while (is_digit(**s))
        v = v * 10 + (*(*s)++ - '0');
    return v;
}

int setup_vsprintf(char *buffer, const char *fmt, va_list args) {
    char *out = buffer;
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            *out++ = *fmt;
            continue;
        }
        uint8_t flags = 0;
        for (;;) {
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
        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;

        uint32_t base = 10;
        switch (*fmt) {
        case 'c':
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
            if (*fmt)
                *out++ = *fmt;
            else
                fmt--;
            continue;
        }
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
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = setup_vsprintf(buffer, format, args);
    va_end(args);
    setup_puts(buffer);
    return n;
}

// ---------------------------------------------------------------- serial console
void setup_serial_init(uint32_t port, int32_t baud) {
    const uint16_t p = uint16_t(port);
    port_out8(0x3, uint16_t(p + UART_LCR));  // 8 data bits, no parity, 1 stop bit
    port_out8(0, uint16_t(p + UART_IER));
    port_out8(0, uint16_t(p + UART_FCR));
    port_out8(0x3, uint16_t(p + UART_MCR));  // DTR, RTS
    // The rate comes from the command line: keep the divisor within 1..0xffff.
    uint32_t divisor = UART_CLOCK_BAUD / uint32_t(baud > 0 ? baud : 9600);
    if (divisor == 0)
        divisor = 1;
    if (divisor > 0xffff)
        divisor = 0xffff;
    uint8_t lcr = port_in8(uint16_t(p + UART_LCR));
    port_out8(lcr | LCR_DLAB, uint16_t(p + UART_LCR));
    port_out8(uint8_t(divisor), uint16_t(p + UART_TX));
    port_out8(uint8_t(divisor >> 8), uint16_t(p + UART_IER));
    port_out8(lcr & uint8_t(~LCR_DLAB), uint16_t(p + UART_LCR));
    setup_serial_base = port;
}

// The rate a UART is already programmed for; a divisor of 0 counts as 1.
static int32_t probe_baud(uint16_t port) {
    uint8_t lcr = port_in8(uint16_t(port + UART_LCR));
    port_out8(lcr | LCR_DLAB, uint16_t(port + UART_LCR));
    uint32_t lo = port_in8(uint16_t(port + UART_TX));
    uint32_t hi = port_in8(uint16_t(port + UART_IER));
    port_out8(lcr, uint16_t(port + UART_LCR));
    uint32_t divisor = lo | hi << 8;
    return int32_t(UART_CLOCK_BAUD / (divisor ? divisor : 1));
}

static int32_t baud_from(const char *s) {
    uint64_t v = setup_string_to_u64(s, nullptr, 0);
    if (v == 0)
        return 9600;
    return v > 0x7fffffff ? 0x7fffffff : int32_t(v);
}

static void earlyprintk_setup() {
    char arg[32];
    if (cmdline_value("earlyprintk", arg, sizeof arg) <= 0)
        return;
    uint32_t port = 0, pos = 0;
    if (setup_string_compare_n(arg, "serial", 6) == 0) {
        port = 0x3f8;
        pos = 6;
        if (arg[pos] == ',')
            pos++;
    }
    if (pos == 7 && setup_string_compare_n(arg + pos, "0x", 2) == 0) {
        const char *e;
        uint64_t v = setup_string_to_u64(arg + pos, &e, 16);
        if (v == 0 || e == arg + pos) {
            port = 0x3f8;
        } else {
            port = uint32_t(v);
            pos = uint32_t(e - arg);
        }
    } else {
        if (arg[pos] == ',')
            pos++;
        if (setup_string_compare_n(arg + pos, "ttyS", 4) == 0) {
            pos += 4;
            port = arg[pos] == '1' ? 0x2f8 : 0x3f8;
            if (arg[pos])
                pos++;
        }
    }
    if (arg[pos] == ',')
        pos++;
    int32_t baud = baud_from(arg + pos);
    if (port)
        setup_serial_init(port, baud);
}

static void console_option_setup() {
    char arg[64];
    if (cmdline_value("console", arg, sizeof arg) < 0)
        return;
    const char *s;
    if (setup_string_compare_n(arg, "uart8250,io,", 12) == 0)
        s = arg + 12;
    else if (setup_string_compare_n(arg, "uart,io,", 8) == 0)
        s = arg + 8;
    else
        return;
    const char *e;
    uint32_t port = uint32_t(setup_string_to_u64(s, &e, 0));
    if (!port)
        return;
    int32_t baud = *e == ',' ? baud_from(e + 1) : probe_baud(uint16_t(port));
    setup_serial_init(port, baud);
}

void setup_console_init() {
    earlyprintk_setup();
    if (!setup_serial_base)
        console_option_setup();
}
