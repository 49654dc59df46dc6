// The unpacking side's console: a 16550-compatible serial port chosen on the command line and the
// VGA text screen described in the boot-parameter page. Configured only on the boot-protocol path;
// with its state zero, output goes nowhere.
#pragma once

#include <stdint.h>

// Every port access of the unpacking side goes through this table; a TDX guest replaces the
// operations. The entry code fills it with port_io_use_direct; an operation still null is taken
// as the direct port instruction (port_read8 and friends), so nothing calls through null.
struct port_io_ops {
    uint8_t (*read8)(uint16_t port);
    void (*write8)(uint8_t value, uint16_t port);
    void (*write16)(uint16_t value, uint16_t port);
};
extern port_io_ops port_io_table;

uint8_t port_read8(uint16_t port);
void port_write8(uint8_t value, uint16_t port);
void port_write16(uint16_t value, uint16_t port);

// The processor's port instructions (early-console-hw.cpp in the image; inert stand-ins on the
// host: reads give 0xff, writes are dropped).
uint8_t pio_read8(uint16_t port);
void pio_write8(uint8_t value, uint16_t port);
void pio_write16(uint16_t value, uint16_t port);
// Fills port_io_table with pio_read8/pio_write8/pio_write16 (at run time, so no load-address
// relocation is needed).
void port_io_use_direct();

// Pause between polls, and the endless halt (on the host: abort()).
void cpu_relax();
[[noreturn]] void cpu_halt_forever();

struct early_console_state {
    uint32_t serial_base;     // 0: no serial output
    uint64_t vga_base;        // text buffer address; 0xb8000 or 0xb0000
    uint16_t vga_index_port;  // CRT controller index port (data port one above)
    uint32_t vga_columns;     // columns or rows 0: no VGA output
    uint32_t vga_rows;
};
extern early_console_state early_console;

// The two legacy serial bases, ttyS0 and ttyS1.
extern const uint16_t legacy_serial_bases[2];

void console_put_string(const char *text);
void console_put_number(uint64_t value, uint32_t base, int32_t min_digits);
void console_put_hex(uint64_t value);

void boot_warn(const char *message);
[[noreturn]] void boot_fatal(const char *message);

void early_serial_write_byte(uint8_t byte);
void vga_scroll_up();
void serial_port_setup(uint32_t port, int32_t baud);
// Reads the earlyprintk and console options of the recorded page's command line.
void early_console_setup();
