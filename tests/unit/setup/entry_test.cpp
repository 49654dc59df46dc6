// The setup program's stack and heap arithmetic, its command-line scanners and the start of its
// main sequence.
#include <gtest/gtest.h>

#include "fake-machine.h"

namespace {

constexpr uint32_t OTHER_SS = 0xffffffff;  // the loader's SS differs from DS

TEST(SetupEntry, InitialStack) {
    struct Case {
        uint32_t loader_sp, flags, heap_end, sp;
    } cases[] = {
        { 0x9ff2, 0, 0, 0x9ff0 },                  // SS = DS: the loader's stack, rounded down
        { 0x0002, 0x80, 0x5c00, 0xfffc },          // ... and 0 becomes 0xfffc
        { OTHER_SS, 0x80, 0x8000, 0x8400 },        // above the loader's heap
        { OTHER_SS, 0x80, 0x8003, 0x8400 },        // rounded down to 4
        { OTHER_SS, 0x00, 0x8000, 0x5e00 },        // no heap flag: above the program
        { OTHER_SS, 0x80, 0x1000, 0x5e00 },        // a heap ending inside the program is none
        { OTHER_SS, 0x80, 0x59fe, 0x5e00 },
        { OTHER_SS, 0x80, 0x5a00, 0x5e00 },
        { OTHER_SS, 0x80, 0xfc00, 0xfffc },        // 0x10000 overflows: 0, then 0xfffc
        { OTHER_SS, 0x80, 0xfe00, 0xfffc },
    };
    for (const Case &c : cases)
        EXPECT_EQ(setup_initial_stack(c.loader_sp, c.flags, c.heap_end), c.sp)
            << std::hex << c.loader_sp << " " << c.flags << " " << c.heap_end;
}

TEST(SetupEntry, HeapLimit) {
    struct Case {
        uint32_t heap_end, sp, top;
    } cases[] = {
        { 0x8000, 0xfff0, 0x8200 },
        { 0xfe00, 0xfff0, 0xfbf0 },  // QEMU's value: 0x10000 does not wrap to 0
        { 0xfe00, 0xfffc, 0xfbfc },
        { 0x5c00, 0x9000, 0x5e00 },
        { 0x1000, 0xfff0, 0x5a00 },  // below the program's end: no room, not a huge one
        { 0xfe00, 0x0200, 0x5a00 },  // a stack pointer below 0x400
    };
    for (const Case &c : cases)
        EXPECT_EQ(setup_heap_limit(c.heap_end, c.sp), c.top) << std::hex << c.heap_end << " " << c.sp;

    FakeMachine m;
    setup_heap_next = 0x5a01;
    setup_heap_top = 0x5a10;
    EXPECT_EQ(setup_heap_room(), 0xeu);
    EXPECT_EQ(setup_heap_alloc(0xf), nullptr);
    EXPECT_EQ(setup_offset(setup_heap_alloc(0xe)), 0x5a02u);
    EXPECT_EQ(setup_heap_room(), 0u);
    setup_heap_next = 0x5a20;  // past the top
    EXPECT_EQ(setup_heap_room(), 0u);
    EXPECT_EQ(setup_heap_alloc(1), nullptr);
}

TEST(SetupCmdline, Scanners) {
    FakeMachine m;
    struct Case {
        const char *cmdline, *option;
        int32_t value_length;
        const char *value;
        int32_t flag;
    } cases[] = {
        { "a=1 a=22", "a", 2, "22", 0 },
        { "ab=1", "a", -1, "", 0 },
        { "quiet nokaslr", "nokaslr", -1, "", 7 },
        { "quiet nokaslr", "noka", -1, "", 0 },
        { "nokaslr=1", "nokaslr", 1, "1", 0 },
        { "  debug\tedd=off ", "edd", 3, "off", 0 },
        { "  debug\tedd=off ", "debug", -1, "", 3 },
        { "edd= x", "edd", 0, "", 0 },
        { "", "edd", -1, "", 0 },
    };
    for (const Case &c : cases) {
        std::memcpy(m.linear(0x12345), c.cmdline, strlen(c.cmdline) + 1);
        char buffer[8] = "junk";
        EXPECT_EQ(setup_cmdline_value(0x12345, c.option, buffer, sizeof buffer), c.value_length) << c.cmdline;
        EXPECT_STREQ(buffer, c.value) << c.cmdline;
        EXPECT_EQ(setup_cmdline_flag(0x12345, c.option), c.flag) << c.cmdline;
    }
    std::memcpy(m.linear(0x12345), "x=12345", 8);
    char small[2];
    EXPECT_EQ(setup_cmdline_value(0x12345, "x", small, sizeof small), 5);
    EXPECT_STREQ(small, "1");
    EXPECT_EQ(setup_cmdline_value(0, "x", small, sizeof small), -1);
    EXPECT_EQ(setup_cmdline_flag(0, "x"), -1);
}

// The scan stops at the end of the command line's 64 KiB segment, NUL or not.
TEST(SetupCmdline, WindowEndsWithTheSegment) {
    FakeMachine m;
    const uint32_t address = 0x20008;  // segment 0x2000, offset 8
    std::memset(m.linear(address), 'y', 0x10000 - 8);
    std::memcpy(m.linear(0x2fff4), " quiet edd=on", 13);  // "n" lies past offset 0xffff
    m.linear(0x30001)[0] = 0;
    char buffer[8];
    EXPECT_EQ(setup_cmdline_flag(address, "quiet"), 0x2fff5 - 0x20008 + 1);
    EXPECT_EQ(setup_cmdline_value(address, "edd", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "o");
    std::memset(m.linear(address), 'y', 0x10000 - 8);
    std::memcpy(m.linear(0x2fffa), " quiet", 6);  // its end would lie past the window
    EXPECT_EQ(setup_cmdline_flag(address, "quiet"), 0);
}

TEST(SetupCmdline, HighCommandLineIsUnreadable) {
    FakeMachine m;
    setup_page.header.command_line_address = 0x100000;
    char buffer[8];
    EXPECT_EQ(cmdline_value("edd", buffer, sizeof buffer), -1);
    EXPECT_EQ(cmdline_flag("quiet"), -1);  // counts as present
}

// Main sequence up to the processor check, which halts on a processor without long mode.
struct MainRun {
    FakeMachine m;
    bool halted = false;
    void run() {
        std::memcpy(m.segment() + TOVAN_BOOT_HEADER_OFFSET, &setup_page.header, sizeof(boot_header));
        try {
            setup_main_sequence();
        } catch (const SetupHalted &) {
            halted = true;
        }
    }
};

TEST(SetupMain, OldCommandLineScheme) {
    struct Case {
        uint16_t offset;
        uint32_t address;
    } cases[] = { { 0x8000, 0x98000 }, { 0x7000, 0x17000 } };
    for (const Case &c : cases) {
        MainRun r;
        setup_page.header.setup_move_limit = 0x8000;
        r.m.segment()[0x20] = 0x3f;
        r.m.segment()[0x21] = 0xa3;
        std::memcpy(r.m.segment() + 0x22, &c.offset, 2);
        r.run();
        EXPECT_EQ(setup_page.header.command_line_address, c.address);
    }
}

// A processor whose EFLAGS.ID cannot be changed has no CPUID (running it would fault): it counts
// as an i486 and the program stops with the message.
TEST(SetupMain, ProcessorWithoutCpuid) {
    MainRun r;
    r.m.has_cpuid = false;
    r.m.command_line("quiet");
    r.run();
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.m.screen,
              "WARNING: Ancient bootloader, some functionality may be limited!\r\n"
              "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
}

TEST(SetupMain, DebugBannerAncientLoaderAndProcessorHalt) {
    struct Case {
        const char *cmdline;
        uint32_t address;
        bool heap, banner;
    } cases[] = {
        { "debug", 0x20000, true, true },
        { "quiet", 0x20000, true, false },
        { "", 0x100000, true, true },  // above 1 MiB: printed without debug
        { "quiet", 0x20000, false, false },
    };
    for (const Case &c : cases) {
        MainRun r;
        r.m.command_line(c.cmdline, c.address < 0x100000 ? c.address : 0x20000);
        setup_page.header.command_line_address = c.address;
        if (c.heap) {
            setup_page.header.boot_flags_byte = BOOT_FLAG_SETUP_HEAP_USABLE;
            setup_page.header.setup_heap_end = 0xfe00;
        }
        r.run();
        EXPECT_TRUE(r.halted);
        EXPECT_EQ(r.m.screen.find("early console in setup code\r\n") != std::string::npos, c.banner) << c.cmdline;
        EXPECT_EQ(r.m.screen.find("WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
                      std::string::npos,
                  !c.heap);
        EXPECT_EQ(setup_heap_top, c.heap ? 0xfbf0u : 0x5a00u);
        EXPECT_NE(r.m.screen.find("Unable to boot - please use a kernel appropriate for your CPU.\r\n"),
                  std::string::npos);
    }
}

}  // namespace
