// A port table that records every port access, with a UART whose line status is settable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "early-console.h"

struct MockPorts {
    struct Access {
        bool write;
        uint16_t port;
        uint16_t value;
    };
    std::vector<Access> log;
    std::map<uint16_t, uint8_t> registers;  // what reads return (0xff when absent)
    uint32_t reads = 0;
    bool echo_serial = false;               // copy bytes written to `tx_port` to stderr
    uint16_t tx_port = 0x3f8;

    static MockPorts *&current() {
        static MockPorts *m;
        return m;
    }
    static uint8_t read8(uint16_t port) {
        MockPorts *m = current();
        m->reads++;
        m->log.push_back({false, port, 0});
        auto it = m->registers.find(port);
        return it == m->registers.end() ? 0xff : it->second;
    }
    static void write8(uint8_t value, uint16_t port) {
        MockPorts *m = current();
        m->log.push_back({true, port, value});
        if (m->echo_serial && port == m->tx_port)
            fputc(value, stderr);
    }
    static void write16(uint16_t value, uint16_t port) { current()->log.push_back({true, port, value}); }

    MockPorts() {
        current() = this;
        saved_ = port_io_table;
        port_io_table = {read8, write8, write16};
    }
    ~MockPorts() {
        port_io_table = saved_;
        current() = nullptr;
    }

    // Bytes written to one port, in order.
    std::string written_to(uint16_t port) const {
        std::string s;
        for (const Access &a : log)
            if (a.write && a.port == port)
                s += (char)a.value;
        return s;
    }
    std::vector<std::pair<uint16_t, uint16_t>> writes() const {
        std::vector<std::pair<uint16_t, uint16_t>> w;
        for (const Access &a : log)
            if (a.write)
                w.push_back({a.port, a.value});
        return w;
    }

private:
    port_io_ops saved_;
};
