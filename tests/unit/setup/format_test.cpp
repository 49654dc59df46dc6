// The setup program's formatter, console output and serial set-up.
#include <gtest/gtest.h>

#include "fake-machine.h"

namespace {

// Each call checks two things: the caller compares the text, and the returned length must equal
// strlen of the buffer. setup_vsprintf gets no size, so the output and its terminating zero must
// fit in 1024 bytes.
std::string fmt(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = setup_vsprintf(buffer, format, args);
    va_end(args);
    EXPECT_EQ(size_t(n), strlen(buffer));
    return buffer;
}

TEST(SetupFormat, Table) {
    FakeMachine m;
    EXPECT_EQ(fmt("%4d|%-4d|%04X|%#x|%p", 7, 7, 0x1f, 0x1f, (void *)0x1f), "   7|7   |001F|0x1f|0000001F");
    // An unknown conversion is copied as it stands, percent sign included, and so is a lone
    // percent at the end of the format.
    EXPECT_EQ(fmt("%q"), "%q");
    EXPECT_EQ(fmt("100%"), "100%");
    EXPECT_EQ(fmt("%%|%c|%3c|%-3c|", 'a', 'b', 'c'), "%|a|  b|c  |");
    EXPECT_EQ(fmt("%d %i %u", -5, -2147483647 - 1, 4294967295u), "-5 -2147483648 4294967295");
    EXPECT_EQ(fmt("%+d|% d|%+ d|% d", 3, 3, 3, -3), "+3| 3|+3|-3");
    // The prefix is added for zero too: %#x of 0 is 0x0 and %#o of 0 is 00, where standard C
    // prints a plain 0.
    EXPECT_EQ(fmt("%o|%#o|%#x|%#X|%#o", 8, 8, 0, 255, 0), "10|010|0x0|0XFF|00");
    // The width includes the sign and the 0x prefix, so -42 in five places is -0042. A precision
    // does not switch zero padding off: %08.3x still fills eight places with zeros.
    EXPECT_EQ(fmt("%05d|%-05d|%08.3x|%#06x", -42, -42, 0xab, 0xab), "-0042|-42  |000000ab|0x00ab");
    EXPECT_EQ(fmt("%.0d|%.3d|%.0x", 0, 7, 0), "0|007|0");
    EXPECT_EQ(fmt("%*d|%*d|%.*d|%.*d", 4, 1, -4, 1, 3, 1, -2, 1), "   1|1   |001|1");
    // The h modifier keeps the low 16 bits: 0x18000 becomes 0x8000, which is -32768 signed and
    // 32768 unsigned.
    EXPECT_EQ(fmt("%hd|%hu|%hx|%ld|%Lx", 0x18000, 0x18000, 0x12345, 5, 0xab), "-32768|32768|2345|5|ab");
    EXPECT_EQ(fmt("%s|%.2s|%5s|%-5s|%.*s", "abc", "abc", "ab", "ab", -1, "xyz"), "abc|ab|   ab|ab   |");
    // Without a width %p pads to eight digits with zeros; an explicit width replaces that and pads
    // with spaces.
    EXPECT_EQ(fmt("%p|%4p", (void *)0xdeadbeef, (void *)0x1), "DEADBEEF|   1");
    int count = 0;
    EXPECT_EQ(fmt("ab%ncd", &count), "abcd");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(fmt("%03X %4dx%-7s %-6s", 0xf01, 80, "50", "VGA"), "F01   80x50      VGA   ");
}

TEST(SetupConsole, LineFeedGetsCarriageReturnOnScreenAndSerial) {
    FakeMachine m;
    std::string serial;
    // 0x3fd is the line status register of the port at 0x3f8; bit 0x20 says the transmitter can
    // take a byte.
    m.port_read = [](uint16_t port) { return uint8_t(port == 0x3fd ? 0x20 : 0); };
    setup_serial_base = 0x3f8;
    // The result counts the five formatted characters, not the carriage return added on output.
    EXPECT_EQ(setup_printf("x=%d\n", 12), 5);
    EXPECT_EQ(m.screen, "x=12\r\n");
    for (auto [port, value] : m.port_writes)
        if (port == 0x3f8)
            serial.push_back(char(value));
    EXPECT_EQ(serial, "x=12\r\n");
}

TEST(SetupConsole, SerialWriteGivesUpOnASilentUart) {
    FakeMachine m;
    uint32_t polls = 0;
    m.port_read = [&](uint16_t) {
        polls++;
        return uint8_t(0);
    };
    setup_serial_base = 0x2f8;
    setup_putc('a');
    EXPECT_EQ(polls, 0xffffu);
    // After the last poll the byte is written anyway, once.
    ASSERT_EQ(m.port_writes.size(), 1u);
    EXPECT_EQ(m.port_writes[0], std::make_pair(uint16_t(0x2f8), uint16_t('a')));
}

// Port and divisor that the console options program.
TEST(SetupConsole, OptionsChooseThePortAndRate) {
    struct Case {
        const char *cmdline;
        uint16_t port;
        uint16_t divisor;  // 0: no serial port
    } cases[] = {
        { "earlyprintk=ttyS1,115200", 0x2f8, 1 },
        { "earlyprintk=serial", 0x3f8, 12 },
        { "earlyprintk=serial,0x2e8,57600", 0x2e8, 2 },
        { "earlyprintk=serial,ttyS1,38400", 0x2f8, 3 },
        { "console=uart,io,0x3f8,9600", 0x3f8, 12 },
        { "console=uart8250,io,0x2f8,115200", 0x2f8, 1 },
        { "earlyprintk=vga console=uart8250,io,0x3f8,19200", 0x3f8, 6 },
        { "console=uart8250,mmio,0x3f8", 0, 0 },
        { "console=uart,io,0x10000", 0, 0 },  // ports are 16 bits: none, not 0x0000
        { "console=uart8250,io,0x1000003f8,9600", 0, 0 },
        { "earlyprintk=serial,0x10000,9600", 0, 0 },
        { "earlyprintk=serial,0x10000 console=uart,io,0x2f8,9600", 0x2f8, 12 },
        // The eight registers stay in the port space: 0xfff8 is the last base that fits.
        { "console=uart,io,0xfff8,9600", 0xfff8, 12 },
        { "console=uart,io,0xfff9,9600", 0, 0 },
        { "console=uart,io,0xfffe", 0, 0 },
        { "earlyprintk=serial,0xffff,9600", 0, 0 },
        { "console=ttyS0", 0, 0 },
        { "quiet", 0, 0 },
    };
    for (const Case &c : cases) {
        FakeMachine m;
        m.port_read = [](uint16_t) { return uint8_t(0x03); };
        m.command_line(c.cmdline);
        setup_console_init();
        EXPECT_EQ(setup_serial_base, c.port) << c.cmdline;
        if (!c.port) {
            EXPECT_TRUE(m.port_writes.empty()) << c.cmdline;
            continue;
        }
        uint16_t lo = 0xffff, hi = 0xffff;
        for (size_t i = 0; i < m.port_writes.size(); i++)
            if (m.port_writes[i] == std::make_pair(uint16_t(c.port + 3), uint16_t(0x83))) {
                lo = m.port_writes.at(i + 1).second;
                hi = m.port_writes.at(i + 2).second;
            }
        EXPECT_EQ(lo | hi << 8, c.divisor) << c.cmdline;
    }
}

TEST(SetupConsole, ConsoleWithoutRateKeepsTheProgrammedDivisor) {
    FakeMachine m;
    m.port_read = [](uint16_t port) { return uint8_t(port == 0x2f8 ? 6 : 0); };  // divisor 6: 19200
    m.command_line("console=uart,io,0x2f8");
    setup_console_init();
    EXPECT_EQ(setup_serial_base, 0x2f8u);
    bool programmed = false;
    for (size_t i = 0; i + 1 < m.port_writes.size(); i++)
        programmed |= m.port_writes[i] == std::make_pair(uint16_t(0x2f8), uint16_t(6)) &&
                      m.port_writes[i + 1] == std::make_pair(uint16_t(0x2f9), uint16_t(0));
    EXPECT_TRUE(programmed);
}

}  // namespace
