// What the placement and ACPI tests share: a recorded boot-parameter page with its command line,
// the serial console captured through the mock ports, and a simulated physical memory.
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "acpi.h"
#include "boot-params.h"
#include "boot-string.h"
#include "early-console.h"
#include "mock-ports.h"
#include "phys-memory-sim.h"

class BootPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&page, 0, sizeof page);
        recorded_boot_page = &page;
        extra_data_high_nodes = false;
        extra_data_walk_limit = EXTRA_DATA_NODES_MAX;
        phys_reach_end = 0;
        ports.registers[0x3f8 + 5] = 0x20;
        early_console = {};
        early_console.serial_base = 0x3f8;
    }
    void TearDown() override {
        recorded_boot_page = nullptr;
        extra_data_high_nodes = false;
        extra_data_walk_limit = EXTRA_DATA_NODES_MAX;
        phys_reach_end = 0;
        early_console = {};
    }
    // The text goes into low host memory (below 4 GiB), where the command line of a real boot lies:
    // within every physical reach a test sets, so that it is read as the image would read it.
    void set_cmdline(const char *text) {
        cmdline = text;
        char *at = low_text_area();
        if (at && cmdline.size() < LOW_TEXT_SIZE) {
            memcpy(at, cmdline.c_str(), cmdline.size() + 1);
        } else {
            at = cmdline.data();
        }
        page.header.command_line_address = (uint32_t)(uintptr_t)at;
        page.command_line_address_high = (uint32_t)((uint64_t)(uintptr_t)at >> 32);
    }
    static constexpr size_t LOW_TEXT_SIZE = 0x40000;
    static char *low_text_area() {
        static char *area = [] {
            void *p = mmap((void *)0x10000000, LOW_TEXT_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            return p == MAP_FAILED ? nullptr : (char *)p;
        }();
        return area;
    }
    std::string console() const { return ports.written_to(0x3f8); }
    // boot_warn's framing on the serial line.
    static std::string warning(const char *text) { return std::string("\r\n\r\n") + text + "\r\n\r\n"; }

    MockPorts ports;
    SimPhys sim;
    boot_param_page page;
    std::string cmdline;
};
