// The unpacking side's early console: option parsing, the 16550 driver, the VGA text writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot-params.h"
#include "boot-string.h"
#include "early-console.h"
#include "guarded-text.h"
#include "mock-ports.h"

namespace {

// Fixture that runs the console code against mocked ports. The code under test takes its state
// from globals, early_console and recorded_boot_page, so both are set before each test and cleared
// after it. The serial and VGA fields start at zero, and a test switches an output on by setting
// its fields or by running early_console_setup() on a command line.
class EarlyConsole : public ::testing::Test {
protected:
    MockPorts ports;
    boot_param_page page{};
    GuardedText text;

    void SetUp() override {
        early_console = {};
        // The page is a member of the fixture, so TearDown has to drop this pointer before the
        // page is destroyed.
        recorded_boot_page = &page;
        // Both UARTs report an empty transmit register.
        ports.registers[0x3f8 + 5] = 0x20;
        // Offset 5 is the line status register, and bit 0x20 means the transmitter can take a
        // byte. Without it each written byte would first run through the full poll limit.
        ports.registers[0x2f8 + 5] = 0x20;
    }
    void TearDown() override {
        early_console = {};
        recorded_boot_page = nullptr;
    }

    // Puts the line where the boot protocol has it, with its 64-bit address split over two fields.
    // An address of 0x7f1234567000 is stored as 0x34567000 in the header and 0x7f12 in the high
    // field. A host pointer usually lies above 4 GiB, so the high half matters here.
    void command_line(const std::string &line) {
        uint64_t a = (uint64_t)(uintptr_t)text.place(line);
        page.header.command_line_address = (uint32_t)a;
        page.command_line_address_high = (uint32_t)(a >> 32);
    }

    // The divisor programmed by the last serial set-up on `port`, or -1.
    int32_t programmed_divisor(uint16_t port) const {
        // Looks for a write to line control (port + 3) with the latch bit 0x80 set, followed
        // directly by the low and high divisor bytes. The writes 0x83, 12, 0 give 12 | 0 << 8 =
        // 12. The loop bound also asks for one more write after these three, the place of the one
        // that closes the latch. Later matches overwrite earlier ones, so the last set-up counts.
        auto w = ports.writes();
        int32_t divisor = -1;
        for (size_t i = 0; i + 3 < w.size(); i++)
            if (w[i].first == port + 3 && (w[i].second & 0x80) && w[i + 1].first == port && w[i + 2].first == port + 1)
                divisor = w[i + 1].second | w[i + 2].second << 8;
        return divisor;
    }
};

struct OptionCase {
    const char *line;
    uint32_t base;       // 0: no serial port
    // The divisor is 115200 / rate, so 9600 baud gives 12. In rows with base 0 it is not compared;
    // those rows check that no port was written.
    int32_t divisor;
};

TEST_F(EarlyConsole, SerialOptions) {
    const OptionCase cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
        {"earlyprintk=ttyS0", 0x3f8, 12},
        {"earlyprintk=ttyS1,38400", 0x2f8, 3},
        {"earlyprintk=serial,ttyS", 0x3f8, 12},         // nothing read past the value's end
        {"earlyprintk=serial,0x", 0x3f8, 12},
        {"earlyprintk=serial,0x0,19200", 0x3f8, 12},   // port 0: the default port, the rate is not read
        {"earlyprintk=serial,ttyS0,1", 0x3f8, 0xffff}, // the divisor is kept within 16 bits
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 1}, // and is never 0
        {"earlyprintk=vga", 0, -1},
        {"earlyprintk=", 0, -1},
        {"earlyprintk=vga console=uart,io,0x2f8,9600", 0x2f8, 12},
        {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        {"console=uart8250,io,0x3f8,0", 0x3f8, 12},
        {"console=uart8250,mmio,0xfe000000,115200", 0, -1},
        {"console=ttyS0,115200", 0, -1},
        {"earlyprintk=serial console=uart,io,0x2f8,9600", 0x3f8, 12},   // earlyprintk first
        {"earlyprintk=serial,ttyS1 earlyprintk=vga", 0, -1},            // the last value counts
        {"console=uart,io,0x10000", 0, -1},                             // ports are 16 bits
        {"earlyprintk=serial,0x10000 console=uart,io,0x2f8,9600", 0x2f8, 12},
        // A base whose eight registers pass 0xffff would wrap into the DMA controller's ports.
        {"console=uart,io,0xfff8,9600", 0xfff8, 12},
        {"console=uart,io,0xfff9,9600", 0, -1},
        {"console=uart,io,0xfffe", 0, -1},
        {"earlyprintk=serial,0xfff9,9600", 0, -1},
    };
    for (const OptionCase &c : cases) {
        // Each row starts without a port, so a base found by the row before cannot satisfy this
        // one.
        early_console = {};
        ports.log.clear();
        command_line(c.line);
        early_console_setup();
        EXPECT_EQ(early_console.serial_base, c.base) << c.line;
        if (c.base)
            EXPECT_EQ(programmed_divisor((uint16_t)c.base), c.divisor) << c.line;
        else
            EXPECT_TRUE(ports.writes().empty()) << c.line;
    }
}

TEST_F(EarlyConsole, ConsoleWithoutRateTakesTheProgrammedDivisor) {
    // Divisor 3 already programmed: 38400 baud, programmed again as divisor 3.
    ports.registers[0x2f8 + 0] = 3;
    ports.registers[0x2f8 + 1] = 0;
    ports.registers[0x2f8 + 3] = 0x03;
    command_line("console=uart,io,0x2f8");
    early_console_setup();
    EXPECT_EQ(early_console.serial_base, 0x2f8u);
    EXPECT_EQ(programmed_divisor(0x2f8), 3);

    // A latch reading 0 is taken as divisor 1.
    early_console = {};
    ports.registers[0x2f8 + 0] = 0;
    // The command line from above is still in place, so this parses the same option again.
    early_console_setup();
    EXPECT_EQ(programmed_divisor(0x2f8), 1);

    // Port 0: nothing probed.
    early_console = {};
    ports.log.clear();
    command_line("console=uart,io,0");
    early_console_setup();
    EXPECT_EQ(early_console.serial_base, 0u);
    EXPECT_TRUE(ports.log.empty());
}

TEST_F(EarlyConsole, SerialSetupSequence) {
    ports.registers[0x3f8 + 3] = 0x03;
    serial_port_setup(0x3f8, 9600);
    using W = std::vector<std::pair<uint16_t, uint16_t>>;
    // The order matters. First come 8 data bits without parity, interrupts off, FIFO off, and DTR
    // with RTS on. Then 0x83 opens the latch, which turns 0x3f8 and 0x3f9 into the divisor bytes,
    // here 115200 / 9600 = 12. The last write closes the latch; if it stayed open, text sent to
    // 0x3f8 would change the divisor instead of being transmitted.
    EXPECT_EQ(ports.writes(), (W{{0x3fb, 3}, {0x3f9, 0}, {0x3fa, 0}, {0x3fc, 3}, {0x3fb, 0x83}, {0x3f8, 12},
                                 {0x3f9, 0}, {0x3fb, 0x03}}));
}

TEST_F(EarlyConsole, SerialWritesCarriageReturnsAndWaitsOutAMissingUart) {
    early_console.serial_base = 0x3f8;
    console_put_string("a\nb");
    EXPECT_EQ(ports.written_to(0x3f8), "a\r\nb");

    // Transmit register never empty: 65535 polls per byte, then the byte is written anyway.
    ports.registers[0x3f8 + 5] = 0;
    ports.log.clear();
    ports.reads = 0;
    early_serial_write_byte('x');
    // The poll count is bounded so that a port with no UART behind it slows the output but cannot
    // hang the boot.
    EXPECT_EQ(ports.reads, 0xffffu);
    EXPECT_EQ(ports.written_to(0x3f8), "x");
}

TEST_F(EarlyConsole, UnsetTableFallsBackToThePortInstructions) {
    // Host stand-ins: reads give 0xff (transmit register empty), writes are dropped.
    port_io_table = {};
    early_console.serial_base = 0x3f8;
    console_put_string("x\n");
    serial_port_setup(0x2f8, 9600);
    // Dropped writes leave nothing to compare, so the test relies on the calls returning and on
    // serial_port_setup() having recorded its port as the new base.
    EXPECT_EQ(early_console.serial_base, 0x2f8u);
}

TEST_F(EarlyConsole, Numbers) {
    early_console.serial_base = 0x3f8;
    struct Case {
        uint64_t value;
        uint32_t base;
        // Least number of digits, padded with zeros on the left. With 0 the value zero prints
        // nothing at all, and a large minimum stops at 79 digits.
        int32_t min;
        std::string out;
    } cases[] = {
        {0, 16, 16, std::string(16, '0')},
        {0, 10, 1, "0"},
        {0, 10, 0, ""},
        {255, 2, 1, "11111111"},
        {0xdeadbeef, 16, 1, "deadbeef"},
        {UINT64_MAX, 10, 1, "18446744073709551615"},
        {7, 8, 3, "007"},
        {1, 10, 500, std::string(78, '0') + "1"},   // the minimum is kept within the buffer
        {5, 0, 1, ""},                             // no base: nothing
        {5, 17, 1, ""},
    };
    for (const Case &c : cases) {
        ports.log.clear();
        console_put_number(c.value, c.base, c.min);
        EXPECT_EQ(ports.written_to(0x3f8), c.out) << c.value << " base " << c.base;
    }
    ports.log.clear();
    console_put_hex(0x1234);
    EXPECT_EQ(ports.written_to(0x3f8), "0000000000001234");
}

TEST_F(EarlyConsole, WarnAndFatalFraming) {
    early_console.serial_base = 0x3f8;
    boot_warn("careful");
    EXPECT_EQ(ports.written_to(0x3f8), "\r\n\r\ncareful\r\n\r\n");
    // EXPECT_DEATH runs the statement in a child process, whose port log the parent cannot see. It
    // matches against stderr, so the serial bytes have to be echoed there.
    ports.echo_serial = true;
    EXPECT_DEATH(boot_fatal("broken\n"), "\r\n\r\nbroken\r\n\r\n\r\n -- System halted");
}

// ---------------------------------------------------------------- VGA
class Vga : public EarlyConsole {
protected:
    static constexpr uint32_t kCols = 80, kRows = 25;
    // The screen with a guard area behind it.
    std::vector<uint8_t> mem = std::vector<uint8_t>(kCols * kRows * 2 + 64, 0);

    void SetUp() override {
        // The base set-up must come first, because it clears early_console and would wipe the VGA
        // fields set below.
        EarlyConsole::SetUp();
        for (size_t i = 0; i < kCols * kRows; i++) {
            mem[2 * i] = '.';
            // The value repeats only every 256 cells, so a shift by one row of 80 is visible in
            // the attributes.
            mem[2 * i + 1] = (uint8_t)(i & 0xff);   // attributes: must never change
        }
        early_console.vga_base = (uint64_t)(uintptr_t)mem.data();
        early_console.vga_index_port = 0x3d4;
        early_console.vga_columns = kCols;
        early_console.vga_rows = kRows;
    }
    char cell(uint32_t x, uint32_t y) const { return (char)mem[2 * (y * kCols + x)]; }
    std::string row(uint32_t y) const {
        std::string s;
        for (uint32_t x = 0; x < kCols; x++)
            s += cell(x, y);
        return s;
    }
    // Attributes move with their cells when the screen scrolls; the blanked last row keeps its own.
    void expect_attributes_untouched(uint32_t scrolls = 0) const {
        for (size_t i = 0; i < kCols * kRows; i++) {
            // After one scroll cell 0 must carry the attribute of cell 80, while cells from 80 *
            // 24 = 1920 on, the blanked row, keep their own.
            size_t from = i < kCols * (kRows - scrolls) ? i + kCols * scrolls : i;
            ASSERT_EQ(mem[2 * i + 1], (uint8_t)(from & 0xff)) << "cell " << i;
        }
        for (size_t i = kCols * kRows * 2; i < mem.size(); i++)
            ASSERT_EQ(mem[i], 0) << "past the screen at " << i;
    }
};

TEST_F(Vga, LongStringWrapsAndCursorFollows) {
    std::string s(200, 'x');
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (char)('a' + i % 26);
    console_put_string(s.c_str());

    EXPECT_EQ(row(0), s.substr(0, 80));
    EXPECT_EQ(row(1), s.substr(80, 80));
    EXPECT_EQ(row(2), s.substr(160, 40) + std::string(40, '.'));
    EXPECT_EQ(page.display.cursor_column, 40);
    EXPECT_EQ(page.display.cursor_row, 2);
    uint32_t pos = 2 * 80 + 40;
    using W = std::vector<std::pair<uint16_t, uint16_t>>;
    // The whole log is four writes, so the cursor is programmed once after the string, not per
    // character. CRTC registers 14 and 15 take the high and low byte of the cell index, here 0 and
    // 200.
    EXPECT_EQ(ports.writes(), (W{{0x3d4, 14}, {0x3d5, pos >> 8}, {0x3d4, 15}, {0x3d5, pos & 0xff}}));
    expect_attributes_untouched();
}

TEST_F(Vga, LineFeedOnTheLastRowScrollsOnce) {
    // One letter per row shows how far the screen moved: a single scroll brings 'B' to the top, a
    // second one would bring 'C'.
    for (uint32_t y = 0; y < kRows; y++)
        for (uint32_t x = 0; x < kCols; x++)
            mem[2 * (y * kCols + x)] = (uint8_t)('A' + y);
    page.display.cursor_column = 5;
    page.display.cursor_row = kRows - 1;
    console_put_string("\nz");

    EXPECT_EQ(row(0), std::string(80, 'B'));
    EXPECT_EQ(row(kRows - 2), std::string(80, 'A' + kRows - 1));
    // The line feed also returns to column 0, since 'z' lands there although the cursor started at
    // column 5. The new row is filled with spaces.
    EXPECT_EQ(row(kRows - 1), "z" + std::string(79, ' '));
    EXPECT_EQ(page.display.cursor_column, 1);
    EXPECT_EQ(page.display.cursor_row, kRows - 1);
    expect_attributes_untouched(1);
}

TEST_F(Vga, WrapOnTheLastRowScrolls) {
    page.display.cursor_column = 79;
    page.display.cursor_row = kRows - 1;
    console_put_string("ab");
    // Filling the last cell wraps at once, so the scroll has already lifted 'a' by one row before
    // 'b' is written.
    EXPECT_EQ(cell(79, kRows - 2), 'a');
    EXPECT_EQ(cell(0, kRows - 1), 'b');
    EXPECT_EQ(page.display.cursor_column, 1);
    EXPECT_EQ(page.display.cursor_row, kRows - 1);
    expect_attributes_untouched(1);
}

TEST_F(Vga, CursorFromThePageIsKeptOnTheScreen) {
    page.display.cursor_column = 200;
    page.display.cursor_row = 250;
    console_put_string("q");
    // Column 200 and row 250 are brought back to 79 and 24. Used as they are, they would address a
    // cell far behind the buffer.
    expect_attributes_untouched(1);
    EXPECT_EQ(cell(79, kRows - 2), 'q');   // written at the last cell, then wrapped with a scroll
    EXPECT_EQ(page.display.cursor_column, 0);
    EXPECT_EQ(page.display.cursor_row, kRows - 1);
}

TEST_F(Vga, MonochromeIndexPort) {
    early_console.vga_index_port = 0x3b4;
    console_put_string("m");
    auto w = ports.writes();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].first, 0x3b4);
    // The data port follows the configured index port by one, so no colour port is touched on a
    // monochrome adapter.
    EXPECT_EQ(w[1].first, 0x3b5);
}

TEST_F(Vga, NoScreenAndNoSerialPrintsNothing) {
    for (auto [cols, rows] : {std::pair<uint32_t, uint32_t>{0, 25}, {80, 0}}) {
        early_console.vga_columns = cols;
        early_console.vga_rows = rows;
        // Nonzero cursor values, so that a reset to 0 would show as well as an advance.
        page.display.cursor_column = 3;
        page.display.cursor_row = 4;
        console_put_string("hello\n");
        EXPECT_TRUE(ports.log.empty());
        EXPECT_EQ(page.display.cursor_column, 3);
        EXPECT_EQ(page.display.cursor_row, 4);
        EXPECT_EQ(row(0), std::string(80, '.'));
    }
}

} // namespace
