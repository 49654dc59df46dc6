// Serial and VGA text console of the unpacking side.
#include "early-console.h"

#include "boot-params.h"
#include "boot-string.h"
#include "precopy.h"
#include "serial-setup.h"

// Set up after the copy; before it only on the way to a halt (an unusable copy target): the copy
// need not keep them.
PRECOPY_SCRATCH port_io_ops port_io_table;
PRECOPY_SCRATCH early_console_state early_console;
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

namespace {
// Port access for the serial templates. It goes through port_read8 and port_write8, not the pio_
// functions, so that operations replaced in port_io_table also apply to serial output.
struct console_io {
    static uint8_t in8(uint16_t port) { return port_read8(port); }
    static void out8(uint8_t value, uint16_t port) { port_write8(value, port); }
    static void relax() { cpu_relax(); }
};
} // namespace

void early_serial_write_byte(uint8_t byte) { uart_write_byte<console_io>((uint16_t)early_console.serial_base, byte); }

// Cell i of the text buffer: character byte at 2 i, attribute at 2 i + 1.
static volatile uint8_t *vga_cells() { return (volatile uint8_t *)(uintptr_t)early_console.vga_base; }

void vga_scroll_up() {
    const uint32_t cols = early_console.vga_columns, rows = early_console.vga_rows;
    if (!cols || !rows)
        return;
    uint8_t *buf = (uint8_t *)(uintptr_t)early_console.vga_base;
    // Source and destination overlap, hence mem_move. On an 80 by 25 screen, 24 * 80 * 2 = 3840
    // bytes move from offset 160 to offset 0; with a single row nothing moves and only the
    // blanking below happens.
    mem_move(buf, buf + 2 * cols, (uint64_t)(rows - 1) * cols * 2);
    volatile uint8_t *last = vga_cells() + (uint64_t)(rows - 1) * cols * 2;
    // Blanks the character bytes only; the attributes of the last row keep their colours.
    for (uint32_t x = 0; x < cols; x++)
        last[2 * x] = ' ';
}

// The cursor is read from the recorded page and stored back at the end, so each call continues
// where the previous one stopped. Without a page or a screen size nothing is drawn.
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
            // Filling the last column wraps at once: with 80 columns, a character at x = 79 makes
            // x = 80 and starts a new line.
            newline = ++x == cols;
        }
        if (newline) {
            x = 0;
            // On the bottom row the text moves up and y stays, so the cell index never leaves the
            // screen.
            if (y + 1 >= rows)
                vga_scroll_up();
            else
                y++;
        }
    }
    page->display.cursor_column = (uint8_t)x;
    page->display.cursor_row = (uint8_t)y;

    // CRT controller registers 14 and 15 take the high and low byte of the cursor cell. Row 2,
    // column 5 of 80 columns is cell 165, so 0 goes to register 14 and 0xa5 to register 15.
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
            // A serial terminal needs a carriage return to get back to column 0; the VGA path does
            // both on a newline by itself.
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
    // Leaves room for the terminator in buf. The value itself always fits, as 64 bits take at most
    // 64 digits in base 2.
    if (min_digits > 79)
        min_digits = 79;
    int32_t i = 79;
    buf[i] = 0;
    // Digits are stored from the end backwards, and 79 - i is the count so far. 0x2f in base 16
    // with min_digits 4 stores f, 2, 0, 0 and prints "002f". A value of 0 with min_digits 0 prints
    // nothing.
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
    uart_program<console_io>((uint16_t)port, baud);
    // A nonzero base switches serial output on, so it is recorded only after the port has been
    // programmed.
    early_console.serial_base = port;
}

void early_console_setup() {
    serial_choice c = serial_choice_from_cmdline(cmdline_get_value, !early_console.serial_base);
    // Port 0 leaves the serial state as it is. With baud 0 the rate comes from uart_probe_baud,
    // which as an argument is evaluated before serial_port_setup reprograms the port.
    if (c.port)
        serial_port_setup(c.port, c.baud ? c.baud : uart_probe_baud<console_io>((uint16_t)c.port));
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
