// The 16550-compatible serial port as the setup program and the unpacking side both drive it, and
// the earlyprintk and console options that choose it. The port operations are the caller's: a type
// Io with static  uint8_t in8(uint16_t port),  void out8(uint8_t value, uint16_t port)  and
// void relax()  (the pause between polls).
#pragma once

#include <stdint.h>

#include "text-scan.h"

namespace uart {
enum : uint16_t {
    TX = 0,   // transmit holding; divisor low with DLAB
    IER = 1,  // interrupt enable; divisor high with DLAB
    FCR = 2,
    LCR = 3,
    MCR = 4,
    LSR = 5,
};
inline constexpr uint8_t LCR_DLAB = 0x80;
inline constexpr uint8_t LSR_THRE = 0x20;
inline constexpr uint32_t CLOCK_BAUD = 115200;
} // namespace uart

// Waits (boundedly) for room in the transmitter, then sends the byte.
template <class Io>
void uart_write_byte(uint16_t base, uint8_t byte) {
    for (uint32_t i = 0; i < 0xffff; i++) {
        if (Io::in8((uint16_t)(base + uart::LSR)) & uart::LSR_THRE)
            break;
        Io::relax();
    }
    Io::out8(byte, (uint16_t)(base + uart::TX));
}

// 8 data bits, no parity, 1 stop bit, DTR and RTS; a rate of 0 or less means 9600.
template <class Io>
void uart_program(uint16_t port, int32_t baud) {
    Io::out8(0x3, (uint16_t)(port + uart::LCR));
    Io::out8(0, (uint16_t)(port + uart::IER));
    Io::out8(0, (uint16_t)(port + uart::FCR));
    Io::out8(0x3, (uint16_t)(port + uart::MCR));
    // The rate comes from the command line: keep the divisor within 1..0xffff.
    uint32_t divisor = uart::CLOCK_BAUD / (uint32_t)(baud > 0 ? baud : 9600);
    if (divisor == 0)
        divisor = 1;
    if (divisor > 0xffff)
        divisor = 0xffff;
    uint8_t lcr = Io::in8((uint16_t)(port + uart::LCR));
    Io::out8(lcr | uart::LCR_DLAB, (uint16_t)(port + uart::LCR));
    Io::out8((uint8_t)divisor, (uint16_t)(port + uart::TX));
    Io::out8((uint8_t)(divisor >> 8), (uint16_t)(port + uart::IER));
    Io::out8(lcr & (uint8_t)~uart::LCR_DLAB, (uint16_t)(port + uart::LCR));
}

// The rate a UART is already programmed for; a divisor of 0 counts as 1.
template <class Io>
int32_t uart_probe_baud(uint16_t port) {
    uint8_t lcr = Io::in8((uint16_t)(port + uart::LCR));
    Io::out8(lcr | uart::LCR_DLAB, (uint16_t)(port + uart::LCR));
    uint32_t lo = Io::in8((uint16_t)(port + uart::TX));
    uint32_t hi = Io::in8((uint16_t)(port + uart::IER));
    Io::out8(lcr, (uint16_t)(port + uart::LCR));
    uint32_t divisor = lo | hi << 8;
    return (int32_t)(uart::CLOCK_BAUD / (divisor ? divisor : 1));
}

// ---------------------------------------------------------------- the options
// port 0: no serial port chosen. baud 0: keep the rate the port already has (probe it).
struct serial_choice {
    uint32_t port;
    int32_t baud;
};

// I/O ports are 16 bits and a UART takes eight of them from its base: a base whose register block
// would pass 0xffff means no serial console (its upper registers would wrap into the lowest ports,
// the DMA controller's; a base above 0xffff, cut to 16 bits, would name another device).
inline constexpr uint64_t SERIAL_REGISTER_COUNT = 8;
inline constexpr uint64_t SERIAL_PORT_MAX = 0x10000 - SERIAL_REGISTER_COUNT;

// A rate from the command line: 0 (or none) is 9600, larger than 31 bits is cut.
inline int32_t serial_baud_from(const char *s) {
    uint64_t v = text_to_u64(s, nullptr, 0);
    if (v == 0)
        return 9600;
    return v > 0x7fffffff ? 0x7fffffff : (int32_t)v;
}

// The value of earlyprintk: "serial[,0xPORT|,ttyS0|,ttyS1][,BAUD]" or "ttySn[,BAUD]".
inline serial_choice earlyprintk_choice(const char *arg) {
    uint32_t port = 0, pos = 0;
    if (text_compare_n(arg, "serial", 6) == 0) {
        port = 0x3f8;
        pos = 6;
        if (arg[pos] == ',')
            pos++;
    }
    if (pos == 7 && text_compare_n(arg + pos, "0x", 2) == 0) {
        const char *e;
        uint64_t v = text_to_u64(arg + pos, &e, 16);
        if (v == 0 || e == arg + pos) {
            port = 0x3f8;
        } else if (v > SERIAL_PORT_MAX) {
            return {0, 0};
        } else {
            port = (uint32_t)v;
            pos = (uint32_t)(e - arg);
        }
    } else {
        if (arg[pos] == ',')
            pos++;
        if (text_compare_n(arg + pos, "ttyS", 4) == 0) {
            pos += 4;
            port = arg[pos] == '1' ? 0x2f8 : 0x3f8;
            if (arg[pos])  // never step over the terminator
                pos++;
        }
    }
    if (arg[pos] == ',')
        pos++;
    return {port, serial_baud_from(arg + pos)};
}

// The value of console: "uart8250,io,PORT[,BAUD]" or "uart,io,PORT[,BAUD]"; without a rate the
// port's own is kept (baud 0).
inline serial_choice console_option_choice(const char *arg) {
    const char *s;
    if (text_compare_n(arg, "uart8250,io,", 12) == 0)
        s = arg + 12;
    else if (text_compare_n(arg, "uart,io,", 8) == 0)
        s = arg + 8;
    else
        return {0, 0};
    const char *e;
    const uint64_t port = text_to_u64(s, &e, 0);
    if (!port || port > SERIAL_PORT_MAX)
        return {0, 0};
    return {(uint32_t)port, *e == ',' ? serial_baud_from(e + 1) : 0};
}

// The serial port the command line asks for: earlyprintk's, else (when console_too) console's.
// lookup is the side's command-line scanner: int32_t lookup(option, buffer, size), the value's
// length or -1.
template <class Lookup>
serial_choice serial_choice_from_cmdline(Lookup lookup, bool console_too) {
    {
        char arg[32];
        if (lookup("earlyprintk", arg, sizeof arg) > 0) {
            serial_choice c = earlyprintk_choice(arg);
            if (c.port)
                return c;
        }
    }
    char arg[64];
    if (!console_too || lookup("console", arg, sizeof arg) < 0)
        return {0, 0};
    return console_option_choice(arg);
}
