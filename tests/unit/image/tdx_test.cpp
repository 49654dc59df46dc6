// TDX guest code against the simulated TDX module: detection and the port table, port I/O through
// TDVMCALL, range acceptance by page size, the TDCALL register records and the fatal paths.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "early-console.h"
#include "tdx-module-sim.h"

namespace {

struct TdxWorld {
    SimTdxModule tdx;
    port_io_ops saved = port_io_table;
    ~TdxWorld() { port_io_table = saved; }
};

TEST(TdxGuest, DetectionReplacesThePortTable) {
    TdxWorld w;
    port_io_use_direct();
    tdx_guest_detect();
    EXPECT_EQ(port_io_table.read8, tdx_port_read8);
    EXPECT_EQ(port_io_table.write8, tdx_port_write8);
    EXPECT_EQ(port_io_table.write16, tdx_port_write16);
    // "IntelTDX" followed by anything but four spaces is no TD guest.
    for (const char *s : {"IntelTDX   x", "IntelTDX\0\0\0\0", "GenuineIntel"}) {
        memcpy(w.tdx.signature, s, 12);
        port_io_use_direct();
        tdx_guest_detect();
        EXPECT_EQ(port_io_table.read8, pio_read8) << s;
    }
}

TEST(TdxGuest, PortAccessThroughTdvmcall) {
    TdxWorld w;
    w.tdx.inputs[0x71] = 0x5a;
    EXPECT_EQ(tdx_port_read8(0x71), 0x5a);
    tdx_port_write8(0x41, 0x3f8);
    tdx_port_write16(0xbeef, 0x604);
    ASSERT_EQ(w.tdx.writes.size(), 2u);
    EXPECT_EQ(w.tdx.writes[0], (std::pair<uint16_t, uint64_t>(0x3f8, 0x41)));
    EXPECT_EQ(w.tdx.writes[1], (std::pair<uint16_t, uint64_t>(0x604, 0xbeef)));
    // A refused request: reads give 0xff, writes are not looked at.
    w.tdx.vmcall_status = 1;
    EXPECT_EQ(tdx_port_read8(0x71), 0xff);
    tdx_port_write8(0x42, 0x3f8);
    EXPECT_EQ(w.tdx.writes.size(), 3u);
}

TEST(TdxGuest, TdcallRecords) {
    TdxWorld w;
    uint64_t seen[13] = {};
    static uint64_t *out;
    out = seen;
    cc_host_hooks.tdcall = [](uint64_t, uint64_t regs[13]) {
        memcpy(out, regs, 13 * 8);
        for (int i = 0; i < 13; i++)
            regs[i] = 100 + i;
        return (uint64_t)7;
    };
    tdcall_record r;
    for (int i = 0; i < 13; i++)
        (&r.rcx)[i] = i + 1;
    EXPECT_EQ(tdcall_plain(5, &r), 7u);
    EXPECT_EQ(seen[5], 6u);
    EXPECT_EQ(seen[6], 0u); // only RCX ... R11 are loaded
    EXPECT_EQ(r.rcx, 1u);   // nothing written back
    EXPECT_EQ(tdcall_with_output(5, &r), 7u);
    EXPECT_EQ(r.r11, 105u);
    EXPECT_EQ(r.r12, 7u);
    EXPECT_EQ(tdcall_full_regs(5, &r), 7u);
    EXPECT_EQ(seen[12], 13u);
    EXPECT_EQ(r.rsi, 112u);
}

TEST(TdxGuest, AcceptRange) {
    constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    struct Case {
        const char *what;
        uint64_t start, end;
        std::set<std::pair<uint64_t, uint64_t>> refused;
        bool result;
        size_t requests;
        std::vector<std::pair<uint64_t, uint64_t>> first;
    };
    const Case cases[] = {
        {"two gigabytes", GiB, 3 * GiB, {}, true, 2, {{GiB, 2}, {2 * GiB, 2}}},
        {"first gigabyte refused", GiB, 3 * GiB, {{GiB, 2}}, true, 1 + 512 + 1, {{GiB, 2}, {GiB, 1}, {GiB + 2 * MiB, 1}}},
        {"4 KiB then 2 MiB", 2 * MiB - 4096, 4 * MiB, {}, true, 2, {{2 * MiB - 4096, 0}, {2 * MiB, 1}}},
        {"an unaligned end", 0x10000, 0x12800, {}, false, 2, {{0x10000, 0}, {0x11000, 0}}},
        {"an empty range", 0x10000, 0x10000, {}, true, 0, {}},
        {"an unaligned start", 0x10800, 0x20000, {}, false, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TdxWorld w;
        w.tdx.refused = c.refused;
        EXPECT_EQ(tdx_accept_range(c.start, c.end), c.result);
        EXPECT_EQ(w.tdx.accepts.size(), c.requests);
        for (size_t i = 0; i < c.first.size() && i < w.tdx.accepts.size(); i++)
            EXPECT_EQ(w.tdx.accepts[i], c.first[i]) << i;
    }
    // A page that is already accepted cannot be accepted again.
    TdxWorld w;
    w.tdx.accepted.insert(0x20000 >> 12);
    EXPECT_FALSE(tdx_accept_range(0x1f000, 0x21000));
    EXPECT_EQ(w.tdx.accepts.size(), 2u);
}

// boot_fatal prints through the early console's serial port, which in a TD guest is TDVMCALL
// itself: the failing call must not come back through the console.
TEST(TdxGuestDeathTest, FailedTdvmcallHaltsWithoutRecursing) {
    EXPECT_DEATH(
        {
            TdxWorld w;
            tdx_guest_detect();
            early_console = {};
            early_console.serial_base = 0x3f8;
            w.tdx.tdcall_status = 5;
            tdx_port_write8('x', 0x80);
        },
        testing::Not(testing::HasSubstr("called again")));
    // After the failure, the accessors no longer call the module.
    TdxWorld w;
    tdvmcall_broken = true;
    EXPECT_EQ(tdx_port_read8(0x3fd), 0xff);
    tdx_port_write8('a', 0x3f8);
    EXPECT_EQ(w.tdx.vmcalls, 0u);
}

TEST(TdxGuestDeathTest, FatalPrintfRemovesOneNewline) {
    EXPECT_DEATH(
        {
            TdxWorld w;
            tdx_guest_detect();
            early_console = {};
            early_console.serial_base = 0x3f8;
            fatal_printf("TDX: %s %d %i %u %llx %c%%\n\n", "code", 42, -7, 4000000000u, 0x123456789abull, 'z');
        },
        "\r\n\r\nTDX: code 42 -7 4000000000 123456789ab z%\r\n\r\n\r\n -- System halted");
}

} // namespace
