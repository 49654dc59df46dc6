// Serial and VGA text console of the unpacking side.
#include "early-console.h"

#include "boot-params.h"
#include "boot-string.h"

port_io_ops port_io_table;
early_console_state early_console;
const uint16_t legacy_serial_bases[2] = {0x3f8, 0x2f8};

void port_io_use_direct() {
    port_io_table.read8 = pio_read8;
    port_io_table.write8 = pio_write8;
    port_io_table.write16 = pio_write16;
}

uint8_t port_read8(uint16_t port) { return port_io_table.read8 ? port_io_table.read8(port) : pio_read8(port); }

void port_write8(uint8_t value, uint16_t port) {
    if (port_io_table.write8)
        port_io_table.write8(value, port);
    else
        pio_write8(value, port);
}

void port_write16(uint16_t value, uint16_t port) {
    if (port_io_table.write16)
        port_io_table.write16(value, port);
    else
        pio_write16(value, port);
}

// 16550 registers.
enum : uint32_t {
    UART_TX = 0,   // transmit holding; divisor low with DLAB
    UART_IER = 1,  // interrupt enable; divisor high with DLAB
    UART_FCR = 2,
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
};
static constexpr uint8_t LCR_DLAB = 0x80;
static constexpr uint8_t LSR_THRE = 0x20;
static constexpr uint32_t UART_CLOCK_BAUD = 115200;

void early_serial_write_byte(uint8_t byte) {
    uint16_t base = (uint16_t)early_console.serial_base;
    for (uint32_t i = 0; i < 0xffff; i++) {
        if (port_read8((uint16_t)(base + UART_LSR)) & LSR_THRE)
            break;
        cpu_relax();
    }
    port_write8(byte, (uint16_t)(base + UART_TX));
}

// Cell i of the text buffer: character byte at 2 i, attribute at 2 i + 1.
static volatile uint8_t *vga_cells() { return (volatile uint8_t *)(uintptr_t)early_console.vga_base; }

void vga_scroll_up() {
    const uint32_t cols = early_console.vga_columns, rows = early_console.vga_rows;
    if (!cols || !rows)
        return;
    uint8_t *buf = (uint8_t *)(uintptr_t)early_console.vga_base;
    mem_move(buf, buf + 2 * cols, (uint64_t)(rows - 1) * cols * 2);
    volatile uint8_t *last = vga_cells() + (uint64_t)(rows - 1) * cols * 2;
    for (uint32_t x = 0; x < cols; x++)
        last[2 * x] = ' ';
}

static void vga_put_string(const char *text) {
    const uint32_t cols = early_console.vga_columns, rows = early_console.vga_rows;
    boot_param_page *page = recorded_boot_page;
    if (!cols || !rows || !page)
        return;
    // The cursor comes from the page: keep it on the screen.
    uint32_t x = page->display.cursor_column, y = page->display.cursor_row;
    if (x >= cols)
        x = cols - 1;
    if (y >= rows)
        y = rows - 1;

    volatile uint8_t *cells = vga_cells();
    for (const uint8_t *p = (const uint8_t *)text; *p; p++) {
        bool newline = *p == '\n';
        if (!newline) {
            cells[2 * ((uint64_t)y * cols + x)] = *p;
            newline = ++x == cols;
        }
        if (newline) {
            x = 0;
            if (y + 1 >= rows)
                vga_scroll_up();
            else
                y++;
        }
    }
    page->display.cursor_column = (uint8_t)x;
    page->display.cursor_row = (uint8_t)y;

    uint32_t pos = y * cols + x;
    uint16_t index = early_console.vga_index_port;
    port_write8(14, index);
    port_write8((uint8_t)(pos >> 8), (uint16_t)(index + 1));
    port_write8(15, index);
    port_write8((uint8_t)pos, (uint16_t)(index + 1));
}

void console_put_string(const char *text) {
    if (early_console.serial_base) {
        for (const uint8_t *p = (const uint8_t *)text; *p; p++) {
            if (*p == '\n')
                early_serial_write_byte('\r');
            early_serial_write_byte(*p);
        }
    }
    vga_put_string(text);
}

void console_put_number(uint64_t value, uint32_t base, int32_t min_digits) {
    static const char digits[] = "0123456789abcdef";
    char buf[80];
    if (base < 2 || base > 16)
        return;
    if (min_digits > 79)
        min_digits = 79;
    int32_t i = 79;
    buf[i] = 0;
    while (i > 0 && (value || 79 - i < min_digits)) {
        buf[--i] = digits[value % base];
        value /= base;
    }
    console_put_string(buf + i);
}

void console_put_hex(uint64_t value) { console_put_number(value, 16, 16); }

void boot_warn(const char *message) {
    console_put_string("\n\n");
    console_put_string(message);
    console_put_string("\n\n");
}

void boot_fatal(const char *message) {
    boot_warn(message);
    console_put_string(" -- System halted");
    cpu_halt_forever();
}

void serial_port_setup(uint32_t port, int32_t baud) {
    const uint16_t p = (uint16_t)port;
    port_write8(0x3, (uint16_t)(p + UART_LCR));  // 8 data bits, no parity, 1 stop bit
    port_write8(0, (uint16_t)(p + UART_IER));
    port_write8(0, (uint16_t)(p + UART_FCR));
    port_write8(0x3, (uint16_t)(p + UART_MCR));  // DTR, RTS

    // The rate comes from the command line: keep the divisor within 1..0xffff.
    uint32_t divisor = baud > 0 ? UART_CLOCK_BAUD / (uint32_t)baud : UART_CLOCK_BAUD / 9600;
    if (divisor == 0)
        divisor = 1;
    if (divisor > 0xffff)
        divisor = 0xffff;

    uint8_t lcr = port_read8((uint16_t)(p + UART_LCR));
    port_write8(lcr | LCR_DLAB, (uint16_t)(p + UART_LCR));
    port_write8((uint8_t)divisor, (uint16_t)(p + UART_TX));
    port_write8((uint8_t)(divisor >> 8), (uint16_t)(p + UART_IER));
    port_write8(lcr & ~LCR_DLAB, (uint16_t)(p + UART_LCR));

    early_console.serial_base = port;
}

// The rate a UART is already programmed for; a divisor of 0 counts as 1.
static int32_t probe_baud(uint16_t port) {
    uint8_t lcr = port_read8((uint16_t)(port + UART_LCR));
    port_write8(lcr | LCR_DLAB, (uint16_t)(port + UART_LCR));
    uint32_t lo = port_read8((uint16_t)(port + UART_TX));
    uint32_t hi = port_read8((uint16_t)(port + UART_IER));
    port_write8(lcr, (uint16_t)(port + UART_LCR));
    uint32_t divisor = lo | hi << 8;
    if (divisor == 0)
        divisor = 1;
    return (int32_t)(UART_CLOCK_BAUD / divisor);
}

static int32_t baud_from(const char *s) {
    uint64_t v = string_to_u64(s, nullptr, 0);
    if (v == 0)
        return 9600;
    return v > 0x7fffffff ? 0x7fffffff : (int32_t)v;
}

static void earlyprintk_setup() {
    char arg[32];
    if (cmdline_get_value("earlyprintk", arg, sizeof arg) <= 0)
        return;

    uint32_t port = 0, pos = 0;
    if (string_compare_n(arg, "serial", 6) == 0) {
        port = 0x3f8;
        pos = 6;
        if (arg[pos] == ',')
            pos++;
    }
    if (pos == 7 && string_compare_n(arg + pos, "0x", 2) == 0) {
        char *e;
        uint64_t v = string_to_u64(arg + pos, &e, 16);
        if (v == 0 || e == arg + pos) {
            port = 0x3f8;
        } else {
            port = (uint32_t)v;
            pos = (uint32_t)(e - arg);
        }
    } else {
        if (arg[pos] == ',')
            pos++;
        if (string_compare_n(arg + pos, "ttyS", 4) == 0) {
            pos += 4;
            port = legacy_serial_bases[arg[pos] == '1' ? 1 : 0];
            if (arg[pos])  // never step over the terminator
                pos++;
        }
    }
    if (arg[pos] == ',')
        pos++;
    int32_t baud = baud_from(arg + pos);
    if (port)
        serial_port_setup(port, baud);
}

static void console_option_setup() {
    char arg[64];
    if (cmdline_get_value("console", arg, sizeof arg) < 0)
        return;

    const char *s;
    if (string_compare_n(arg, "uart8250,io,", 12) == 0)
        s = arg + 12;
    else if (string_compare_n(arg, "uart,io,", 8) == 0)
        s = arg + 8;
    else
        return;

    char *e;
    uint32_t port = (uint32_t)string_to_u64(s, &e, 0);
    if (!port)
        return;
    int32_t baud = *e == ',' ? baud_from(e + 1) : probe_baud((uint16_t)port);
    serial_port_setup(port, baud);
}

void early_console_setup() {
    earlyprintk_setup();
    if (!early_console.serial_base)
        console_option_setup();
}

#if KELVARN_HOST
// Host stand-ins for the hardware operations; tests point port_io_table at their own.
#include <stdlib.h>

uint8_t pio_read8(uint16_t) { return 0xff; }
void pio_write8(uint8_t, uint16_t) {}
void pio_write16(uint16_t, uint16_t) {}
void cpu_relax() {}
void cpu_halt_forever() { abort(); }
#endif
