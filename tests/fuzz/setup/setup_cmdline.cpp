// The setup program's command-line scanners and the options it reads (console, edd, quiet),
// on a command line that fills its 64 KiB window up to the end of low memory.
//
// Input: byte 0 = window offset (low 4 bits); the rest is the command line.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake-machine.h"
#include "fuzz-support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    FakeMachine m;
    // The last segment below 1 MiB + 64 KiB: a read past the window leaves the fake's memory.
    const uint32_t address = 0x100000 + (data[0] & 0xf);
    const size_t n = std::min<size_t>(size - 1, 0x10000 - (address & 0xf));
    std::memcpy(m.linear(address), data + 1, n);
    for (const char *option : { "earlyprintk", "console", "edd", "quiet", "debug", "" }) {
        char buffer[16];
        int32_t len = setup_cmdline_value(address, option, buffer, sizeof buffer);
        CHECK(len >= -1);
        CHECK(strnlen(buffer, sizeof buffer) == std::min<size_t>(len < 0 ? 0 : size_t(len), sizeof buffer - 1));
        int32_t flag = setup_cmdline_flag(address, option);
        CHECK(flag >= 0 && uint32_t(flag) <= 0x10000);
    }
    // The options the program acts on, on a command line below 1 MiB.
    const uint32_t low = 0x20000;
    std::memcpy(m.linear(low), data + 1, std::min<size_t>(size - 1, 0x1000));
    m.linear(low + 0x1000)[0] = 0;
    setup_page.header.command_line_address = low;
    setup_console_init();
    edd_probe();
    CHECK(setup_page.edd_record_count == 0 && setup_page.edd_signature_count == 0);
    return 0;
}
