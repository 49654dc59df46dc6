// The setup program's video step against a scripted VGA with a VESA BIOS.
#include <gtest/gtest.h>

#include <deque>

#include "fake-machine.h"

namespace {

struct VesaMode {
    uint16_t number, attributes, width, height;
    uint8_t depth, model;
};

constexpr uint16_t GRAPHICS = 0x99, TEXT = 0x05;
constexpr uint32_t MODE_LIST = 0x30000;  // linear address of the VESA mode-number list

struct VideoBios {
    FakeMachine &m;
    std::vector<VesaMode> modes;
    std::deque<uint16_t> keys;
    bool released = false;
    // The BIOS timer count at 0:046c: one tick every polls_per_tick key polls (0: never), the
    // count starting again at 0 after 0x1800af (midnight).
    uint32_t polls_per_tick = 1;
    uint32_t ticks = 0, ticked = 0, polls = 0;
    // A key the BIOS always reports once the menu has asked for keys (or from the start).
    uint16_t stuck_key = 0;
    bool stuck_from_start = false;
    uint8_t mode = 3;
    std::vector<uint16_t> vbe_sets;
    std::map<uint8_t, uint8_t> crtc;
    std::map<uint8_t, std::pair<uint8_t, uint8_t>> geometry;  // BIOS mode -> columns, rows (BIOS data)
    uint8_t crtc_index = 0;

    explicit VideoBios(FakeMachine &machine) : m(machine) {
        m.linear(0x44a)[0] = 80;
        m.linear(0x484)[0] = 24;
        m.linear(0x485)[0] = 16;
        m.bios = [this](uint8_t n, bios_register_block &r) { call(n, r); };
        m.port_read = [this](uint16_t port) -> uint8_t {
            if (port == 0x3cc)
                return 0x67;
            if (port == 0x3d5)
                return crtc[crtc_index];
            return 0;
        };
        m.port_written = [this](uint16_t port, uint16_t value) {
            if (port == 0x3d4 && value > 0xff)
                crtc[uint8_t(value)] = uint8_t(value >> 8);
            else if (port == 0x3d4)
                crtc_index = uint8_t(value);
        };
    }
    void list(std::vector<uint16_t> numbers) {
        for (size_t i = 0; i < numbers.size(); i++)
            std::memcpy(m.linear(MODE_LIST + uint32_t(2 * i)), &numbers[i], 2);
    }
    const VesaMode *find(uint16_t number) const {
        for (const VesaMode &v : modes)
            if (v.number == (number & 0x1ff))
                return &v;
        return nullptr;
    }
    void call(uint8_t n, bios_register_block &r) {
        const uint16_t ax = uint16_t(r.eax);
        const uint8_t ah = uint8_t(ax >> 8);
        if (n == 0x16) {
            if (++polls > 50'000'000)
                throw std::runtime_error("the keyboard loop never ends");
            // Keys come once the menu has asked for them and found none pending.
            const bool asked = m.screen.find("or wait 30 sec") != std::string::npos;
            const bool stuck = stuck_key && (stuck_from_start || (asked && released));
            if (ah == 1) {
                if (polls_per_tick && polls % polls_per_tick == 0) {
                    ticks = ticks + 1 == 0x1800b0 ? 0 : ticks + 1;
                    ticked++;
                    std::memcpy(m.linear(0x46c), &ticks, 4);
                }
                const bool available = stuck || (!keys.empty() && asked && released);
                released |= asked;
                if (!available)
                    r.eflags |= 0x40;
                else
                    r.eflags &= ~0x40u;
            } else if (ah == 0) {
                if (stuck) {
                    r.eax = stuck_key;
                    return;
                }
                if (keys.empty())
                    throw std::runtime_error("waits for a key that never comes");
                r.eax = keys.front();
                keys.pop_front();
            }
            return;
        }
        if (n != 0x10)
            return;
        if (ah == 0x03) {
            r.edx = 0x050a;
            r.ecx = 0x0607;
        } else if (ah == 0x0f) {
            r.eax = 0x5000 | mode;
            r.ebx = 0;
        } else if (ah == 0x00) {
            mode = uint8_t(ax);
            if (geometry.count(mode)) {
                m.linear(0x44a)[0] = geometry[mode].first;
                m.linear(0x484)[0] = uint8_t(geometry[mode].second - 1);
            }
        } else if (ax == 0x1200 && uint8_t(r.ebx) == 0x10) {
            r.ebx = 0x0003;
        } else if (ax == 0x1a00) {
            r.eax = 0x1a;
        } else if (ax == 0x4f00) {
            uint8_t *ci = m.at(r.es, r.edi);
            std::memcpy(ci, "VESA\x00\x03", 6);
            const uint16_t list_offset = 0, list_segment = MODE_LIST >> 4, memory = 0x100;
            std::memcpy(ci + 14, &list_offset, 2);
            std::memcpy(ci + 16, &list_segment, 2);
            std::memcpy(ci + 0x12, &memory, 2);
            r.eax = 0x4f;
        } else if (ax == 0x4f01) {
            const VesaMode *v = find(uint16_t(r.ecx));
            if (!v)
                return;
            uint8_t *mi = m.at(r.es, r.edi);
            const uint16_t line = uint16_t(v->width * v->depth / 8);
            const uint32_t base = 0xfd000000;
            std::memcpy(mi, &v->attributes, 2);
            std::memcpy(mi + 0x10, &line, 2);
            std::memcpy(mi + 0x12, &v->width, 2);
            std::memcpy(mi + 0x14, &v->height, 2);
            mi[0x18] = 1;
            mi[0x19] = v->depth;
            mi[0x1b] = v->model;
            std::memcpy(mi + 0x1f, "\x05\x0b\x06\x05\x05\x00\x00\x00", 8);
            std::memcpy(mi + 0x28, &base, 4);
            r.eax = 0x4f;
        } else if (ax == 0x4f02) {
            vbe_sets.push_back(uint16_t(r.ebx));
            r.eax = find(uint16_t(r.ebx)) ? 0x4f : 0x14f;
        }
    }
};

TEST(SetupVideo, NormalRequestOnVga) {
    FakeMachine m;
    VideoBios b(m);
    setup_page.header.video_mode_request = 0xffff;
    video_mode_menu();
    const display_info_block &d = setup_page.display;
    EXPECT_EQ(d.text_columns, 80);
    EXPECT_EQ(d.text_rows, 25);
    EXPECT_EQ(d.display_kind, 1);
    EXPECT_EQ(d.text_mode_number, 3);
    EXPECT_EQ(d.cursor_column, 0x0a);
    EXPECT_EQ(d.cursor_row, 0x05);
    EXPECT_EQ(d.font_height, 16);
    EXPECT_EQ(setup_page.header.video_mode_request, 0x0f00);
    EXPECT_EQ(m.count_calls(0x10, 0x0003), 1u);  // mode 3 again, no font
    EXPECT_EQ(m.count_calls_ah(0x10, 0x11), 0u);
    const uint8_t *edid = reinterpret_cast<const uint8_t *>(&setup_page) + 0x140;
    EXPECT_EQ(edid[0], 0x13);
    EXPECT_EQ(edid[127], 0x13);
    EXPECT_EQ(m.screen, "");
}

TEST(SetupVideo, RecomputedVerticalEnd) {
    FakeMachine m;
    VideoBios b(m);
    m.linear(0x485)[0] = 8;
    b.crtc[0x07] = 0xc5;  // bit 1 clear, bit 6 set: both change
    b.crtc[0x11] = 0x8e;
    setup_page.header.video_mode_request = 0x8f01;
    video_mode_menu();
    EXPECT_EQ(setup_page.display.text_rows, 50);
    EXPECT_EQ(b.crtc[0x12], 399 & 0xff);
    EXPECT_EQ(b.crtc[0x07], 0x87);        // bit 1 = bit 8 of 399, bit 6 = bit 9, the rest kept
    EXPECT_EQ(b.crtc[0x11], 0x0e);        // write protection off
    EXPECT_EQ(m.count_calls(0x10, 0x1112), 1u);
}

TEST(SetupVideo, VesaGraphicsMode) {
    FakeMachine m;
    m.allow_heap();
    VideoBios b(m);
    b.modes = { { 0x117, GRAPHICS, 1024, 768, 16, 6 } };
    b.list({ 0x117, 0xffff });
    setup_page.header.video_mode_request = 0x0317;
    video_mode_menu();
    const display_info_block &d = setup_page.display;
    EXPECT_EQ(b.vbe_sets, (std::vector<uint16_t>{ 0x4117 }));
    EXPECT_EQ(d.display_kind, 0x23);
    EXPECT_EQ(d.fb_width, 1024);
    EXPECT_EQ(d.fb_height, 768);
    EXPECT_EQ(d.fb_bits_per_pixel, 16);
    EXPECT_EQ(d.fb_line_bytes, 2048);
    EXPECT_EQ(d.fb_base_low, 0xfd000000u);
    EXPECT_EQ(d.fb_size, 0x100u);
    EXPECT_EQ(d.red_bits, 5);
    EXPECT_EQ(d.red_shift, 11);
    EXPECT_EQ(setup_page.header.video_mode_request, 0x0317);
}

// A mode list without its 0xffff ends with the list's segment.
TEST(SetupVideo, VesaListWithoutTerminator) {
    for (bool terminated : { true, false }) {
        FakeMachine m;
        m.allow_heap();
        VideoBios b(m);
        b.modes = { { 0x101, GRAPHICS, 640, 480, 8, 4 }, { 0x111, GRAPHICS, 640, 480, 16, 6 } };
        std::vector<uint16_t> numbers(0x8000, 0x0200);  // the whole segment; 0x200 is skipped
        numbers[0] = 0x101;
        numbers[1] = 0x111;
        numbers[0x7fff] = 0x111;  // the segment's last word is still read
        if (terminated)
            numbers[2] = 0xffff;
        b.list(numbers);
        setup_page.header.video_mode_request = 0xffff;
        video_mode_menu();
        EXPECT_EQ(m.count_calls(0x10, 0x4f01), terminated ? 2u : 3u);
    }
}

std::string run_menu(FakeMachine &m, VideoBios &b, uint16_t request) {
    setup_page.header.video_mode_request = request;
    video_mode_menu();
    return m.screen;
}

// The key shown next to a mode is the one that selects it, also when a VESA mode without rows
// is left out of the list.
TEST(SetupVideo, MenuChoiceMatchesTheList) {
    FakeMachine m;
    m.allow_heap();
    VideoBios b(m);
    b.modes = { { 0x108, TEXT, 80, 0, 0, 0 },          { 0x109, TEXT, 132, 25, 0, 0 },
                { 0x10a, TEXT, 132, 43, 0, 0 },        { 0x111, GRAPHICS, 640, 480, 16, 6 },
                { 0x114, GRAPHICS, 800, 600, 16, 6 } };
    b.list({ 0x108, 0x109, 0x10a, 0x111, 0x114, 0xffff });
    b.keys = { '\r', 'a', '\r' };
    const std::string screen = run_menu(m, b, 0xfffd);
    EXPECT_NE(screen.find("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"),
              std::string::npos);
    EXPECT_NE(screen.find("Mode: Resolution:  Type: \r\n"), std::string::npos);
    EXPECT_NE(screen.find("0 F00   80x25      VGA   \r\n"), std::string::npos);
    EXPECT_NE(screen.find("7 309  132x25      VESA  \r\n"), std::string::npos);
    EXPECT_NE(screen.find("a 314  800x600x16  VESA  \r\n"), std::string::npos);
    EXPECT_EQ(screen.find(" 308 "), std::string::npos);
    EXPECT_NE(screen.find("Enter a video mode or \"scan\" to scan for additional modes: a\r\n"), std::string::npos);
    EXPECT_EQ(b.vbe_sets, (std::vector<uint16_t>{ 0x4114 }));
}

TEST(SetupVideo, MenuTypedIdBackspaceAndEmpty) {
    {
        FakeMachine m;
        VideoBios b(m);
        b.keys = { 'x', '\r', 'z', '\b', 'f', '0', '1', '\r' };  // another key rings the bell first
        const std::string screen = run_menu(m, b, 0xfffd);
        EXPECT_NE(screen.find("\a"), std::string::npos);
        EXPECT_NE(screen.find("z\b \bf01\r\n"), std::string::npos);
        EXPECT_EQ(setup_page.header.video_mode_request, 0x0f01);
        EXPECT_EQ(setup_page.display.text_rows, 50);
    }
    {
        FakeMachine m;
        VideoBios b(m);
        b.keys = { '\r', '\r' };
        run_menu(m, b, 0xfffd);
        EXPECT_EQ(setup_page.header.video_mode_request, 0x0f04);
        EXPECT_EQ(m.count_calls_ah(0x10, 0x00), 0u);
    }
}

TEST(SetupVideo, UndefinedRequestOpensTheMenu) {
    FakeMachine m;
    VideoBios b(m);
    b.keys = { ' ' };
    const std::string screen = run_menu(m, b, 0x1234);
    EXPECT_EQ(screen.rfind("Undefined video mode number: 1234\r\nPress <ENTER>", 0), 0u);
    EXPECT_EQ(setup_page.header.video_mode_request, 0x0f04);
}

// 30 s are 546 ticks of the BIOS timer, however fast the BIOS answers the polls: 8192 polls a
// tick is more than the poll bound (4 Mi) in 30 s. A clock that never ticks is bounded by the
// polls without a tick.
TEST(SetupVideo, KeyWaitEndsWithoutAKey) {
    struct Case {
        uint32_t polls_per_tick, first_tick;
    } cases[] = { { 1, 0 }, { 8192, 0 }, { 3, 0x1800b0 - 100 }, { 0, 0 } };
    for (const Case &c : cases) {
        FakeMachine m;
        m.log_calls = false;
        VideoBios b(m);
        b.polls_per_tick = c.polls_per_tick;
        b.ticks = c.first_tick;
        std::memcpy(m.linear(0x46c), &b.ticks, 4);
        run_menu(m, b, 0xfffd);
        EXPECT_EQ(setup_page.header.video_mode_request, 0x0f04);
        if (c.polls_per_tick) {
            EXPECT_GE(b.ticked, 546u) << c.polls_per_tick;
            EXPECT_LE(b.ticked, 547u) << c.polls_per_tick;
        }
    }
}

// A BIOS that always reports a key: the loop that discards keys typed before the prompt, and
// the one that rings the bell for a wrong key, end with the prompt's 30 s.
TEST(SetupVideo, StuckKeyEndsTheMenuLoops) {
    for (bool from_start : { true, false }) {
        FakeMachine m;
        m.log_calls = false;
        VideoBios b(m);
        b.stuck_key = 'x';
        b.stuck_from_start = from_start;
        const std::string screen = run_menu(m, b, 0xfffd);
        EXPECT_EQ(setup_page.header.video_mode_request, 0x0f04);
        EXPECT_EQ(screen.find('\a') != std::string::npos, !from_start) << from_start;
        EXPECT_GE(b.ticked, 546u);
        EXPECT_LE(b.ticked, 547u);
    }
}

TEST(SetupVideo, ScreenRestoredAfterModeChange) {
    FakeMachine m;
    m.allow_heap();
    VideoBios b(m);
    for (uint32_t i = 0; i < 80 * 25; i++) {
        const uint16_t cell = uint16_t(0x1700 | ('A' + i % 26));
        std::memcpy(m.linear(0xb8000 + 2 * i), &cell, 2);
    }
    setup_page.header.video_mode_request = 0x0f01;
    video_mode_menu();
    uint16_t first, row30;
    std::memcpy(&first, m.linear(0xb8000), 2);
    std::memcpy(&row30, m.linear(0xb8000 + 2 * 80 * 30), 2);
    EXPECT_EQ(first, 0x1741);
    EXPECT_EQ(row30, 0x0720);  // below the saved rows: blanks
    EXPECT_EQ(m.count_calls_ah(0x10, 0x02), 1u);
}

// A mode whose BIOS data says 255 x 255: the restore writes the 16384 cells of the 32 KiB text
// window and nothing past it (the video BIOS at 0xc0000).
TEST(SetupVideo, ScreenRestoreStaysInTheWindow) {
    FakeMachine m;
    m.allow_heap();
    VideoBios b(m);
    b.geometry[0x55] = { 255, 255 };
    for (uint32_t i = 0; i < 80 * 25; i++)
        std::memcpy(m.linear(0xb8000 + 2 * i), "\x41\x17", 2);
    std::memset(m.linear(0xc0000), 0x5a, 0x8000);
    setup_page.header.video_mode_request = 0x0155;  // in the BIOS card's extra range
    video_mode_menu();
    EXPECT_EQ(setup_page.display.text_columns, 255);
    EXPECT_EQ(setup_page.display.text_rows, 255);
    uint16_t first, beyond_saved, last;
    std::memcpy(&first, m.linear(0xb8000), 2);
    std::memcpy(&beyond_saved, m.linear(0xb8000 + 2 * 80), 2);
    std::memcpy(&last, m.linear(0xbfffe), 2);
    EXPECT_EQ(first, 0x1741);
    EXPECT_EQ(beyond_saved, 0x0720);
    EXPECT_EQ(last, 0x0720);
    const std::vector<uint8_t> rom(m.linear(0xc0000), m.linear(0xc8000));
    EXPECT_EQ(rom, std::vector<uint8_t>(0x8000, 0x5a)) << "the restore wrote past the text window";
}

// The whole sequence for a loader with another SS: without a heap flag, or with a heap that ends
// inside the program, SP is 0x5e00 and the 0x400 bytes above the program's end are the stack's
// alone. Through the menu and into the protected-mode jump nothing else writes there (the
// build's stack check bounds what the program's own frames take of them).
TEST(SetupMain, MenuPathLeavesTheStackReserveAlone) {
    struct Case {
        uint8_t flags;
        uint16_t heap_end;
    } cases[] = { { 0, 0 }, { BOOT_FLAG_SETUP_HEAP_USABLE, 0x1000 } };
    for (const Case &c : cases) {
        FakeMachine m;
        VideoBios b(m);
        m.cpuid[0] = { 1, 0, 0, 0 };
        m.cpuid[1] = { 0x0663, 0, 0, 0x0700a169 };
        m.cpuid[0x80000000] = { 0x80000001, 0, 0, 0 };
        m.cpuid[0x80000001] = { 0, 0, 0, 1u << 29 };
        m.command_line("quiet vga=ask");
        boot_header &h = setup_page.header;
        h.boot_flags_byte = c.flags;
        h.setup_heap_end = c.heap_end;
        h.video_mode_request = 0xfffd;
        h.protected_mode_entry = 0x100000;
        std::memcpy(m.segment() + TOVAN_BOOT_HEADER_OFFSET, &h, sizeof h);
        m.stack_pointer = setup_initial_stack(0xffffffff, c.flags, c.heap_end);
        EXPECT_EQ(m.stack_pointer, 0x5e00u);
        std::memset(m.segment() + SETUP_PROGRAM_END, 0xa5, SETUP_STACK_SIZE);
        b.keys = { '\r', 'f', '0', '1', '\r' };
        bool jumped = false;
        try {
            setup_main();
        } catch (const SetupJumped &j) {
            jumped = j.entry == 0x100000;
        }
        EXPECT_TRUE(jumped);
        EXPECT_EQ(setup_heap_top, SETUP_PROGRAM_END);
        EXPECT_EQ(setup_page.header.video_mode_request, 0x0f01);
        EXPECT_NE(m.screen.find("6 F07   80x60      VGA   \r\nEnter a video mode"), std::string::npos);
        const std::vector<uint8_t> reserve(m.segment() + SETUP_PROGRAM_END, m.segment() + 0x5e00);
        EXPECT_EQ(reserve, std::vector<uint8_t>(SETUP_STACK_SIZE, 0xa5)) << "written over the stack's reserve";
    }
}

}  // namespace
