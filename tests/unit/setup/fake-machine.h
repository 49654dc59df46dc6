// A scripted PC behind the setup program's machine primitives: low memory (the program's
// segment is 0x1000), a BIOS whose interrupts a test answers, ports, CPUID and MSRs. Included by
// exactly one source file of each test executable: it defines the primitives.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup.h"

struct SetupHalted {};
struct SetupJumped {
    uint32_t entry, page;
};

struct FakeMachine {
    static constexpr uint16_t SEGMENT = 0x1000;
    // Up to 1 MiB + 64 KiB, static like the program's own globals, so that the offsets of both
    // from the program's segment fit in 32 bits.
    uint8_t *memory = storage();
    static uint8_t *storage() {
        static uint8_t bytes[0x110000];
        return bytes;
    }

    // The BIOS: the handler gets the interrupt number and the loaded registers, and leaves the
    // answer in them. Without a handler every call returns with carry set.
    std::function<void(uint8_t, bios_register_block &)> bios;
    struct Call {
        uint8_t number;
        bios_register_block in;
    };
    std::vector<Call> calls;
    bool log_calls = true;
    std::string screen;  // teletype output

    std::function<uint8_t(uint16_t)> port_read = [](uint16_t) { return uint8_t(0xff); };
    std::vector<std::pair<uint16_t, uint16_t>> port_writes;
    std::map<uint32_t, std::array<uint32_t, 4>> cpuid;
    std::map<uint32_t, uint64_t> msrs;
    bool fpu = true;
    bool has_cpuid = true;  // off: EFLAGS.ID is fixed, and CPUID would fault
    bool a20 = true;  // off: linear addresses wrap at 1 MiB
    std::function<void(uint16_t, uint16_t)> port_written;
    std::function<bool(uint32_t, uint32_t *)> cpuid_override;  // true when it answered
    uint32_t stack_pointer = 0xfff0;

    static FakeMachine *&current() {
        static FakeMachine *m;
        return m;
    }
    FakeMachine() {
        current() = this;
        std::memset(memory, 0, 0x110000);
        setup_ports = { hw_port_read8, hw_port_write8, hw_port_write16 };
        std::memset(&setup_page, 0, sizeof setup_page);
        std::memset(&setup_cpu, 0, sizeof setup_cpu);
        setup_serial_base = 0;
        std::memset(static_cast<void *>(&setup_video), 0, setup_video_state_size);
        setup_heap_next = setup_heap_top = SETUP_PROGRAM_END;
    }
    ~FakeMachine() { current() = nullptr; }

    uint8_t *segment() { return memory + SEGMENT * 16; }
    uint8_t *linear(uint32_t a) { return memory + a; }
    // The object a segment:offset pair of a BIOS call names: the program's own data when the
    // segment is the program's (its offsets come from setup_offset), else low memory.
    uint8_t *at(uint16_t seg, uint32_t off) {
        if (seg == SEGMENT)
            return static_cast<uint8_t *>(setup_pointer(off));
        uint32_t a = uint32_t(seg) * 16 + (off & 0xffff);
        return linear(a20 ? a : a & 0xfffff);
    }
    // Puts a command line at a linear address and points the page at it.
    void command_line(const char *text, uint32_t address = 0x20000) {
        std::memcpy(linear(address), text, std::strlen(text) + 1);
        setup_page.header.command_line_address = address;
    }
    void allow_heap(uint16_t heap_end = 0xfe00) {
        setup_page.header.boot_flags_byte |= BOOT_FLAG_SETUP_HEAP_USABLE;
        setup_page.header.setup_heap_end = heap_end;
        setup_heap_next = SETUP_PROGRAM_END;
        setup_heap_top = setup_heap_limit(heap_end, stack_pointer);
    }
    size_t count_calls(uint8_t number, uint16_t ax) const {
        size_t n = 0;
        for (const auto &c : calls)
            n += c.number == number && uint16_t(c.in.eax) == ax;
        return n;
    }
    size_t count_calls_ah(uint8_t number, uint8_t ah) const {
        size_t n = 0;
        for (const auto &c : calls)
            n += c.number == number && uint8_t(c.in.eax >> 8) == ah;
        return n;
    }
};

inline void set_carry(bios_register_block &r, bool on) {
    r.eflags = on ? (r.eflags | EFLAGS_CARRY) : (r.eflags & ~EFLAGS_CARRY);
}

extern "C" {
void bios_call(uint8_t number, const bios_register_block *in, bios_register_block *out) {
    FakeMachine *m = FakeMachine::current();
    if (m->log_calls)
        m->calls.push_back({ number, *in });
    bios_register_block r = *in;
    if (number == 0x10 && uint8_t(r.eax >> 8) == 0x0e) {
        m->screen.push_back(char(r.eax));
    } else if (m->bios) {
        m->bios(number, r);
    } else {
        set_carry(r, true);
    }
    if (out)
        *out = r;
}
uint8_t hw_port_read8(uint16_t port) { return FakeMachine::current()->port_read(port); }
void hw_port_write8(uint8_t value, uint16_t port) {
    FakeMachine *m = FakeMachine::current();
    m->port_writes.push_back({ port, value });
    if (m->port_written)
        m->port_written(port, value);
}
void hw_port_write16(uint16_t value, uint16_t port) {
    FakeMachine *m = FakeMachine::current();
    m->port_writes.push_back({ port, value });
    if (m->port_written)
        m->port_written(port, value);
}
uint16_t setup_segment() { return FakeMachine::SEGMENT; }
uint16_t setup_fs() { return 0; }
uint16_t setup_gs() { return 0; }
uint32_t setup_stack_pointer() { return FakeMachine::current()->stack_pointer; }
uint8_t far_read8(uint16_t s, uint16_t o) { return *FakeMachine::current()->at(s, o); }
uint16_t far_read16(uint16_t s, uint16_t o) {
    uint16_t v;
    std::memcpy(&v, FakeMachine::current()->at(s, o), 2);
    return v;
}
uint32_t far_read32(uint16_t s, uint16_t o) {
    uint32_t v;
    std::memcpy(&v, FakeMachine::current()->at(s, o), 4);
    return v;
}
void far_write16(uint16_t s, uint16_t o, uint16_t v) { std::memcpy(FakeMachine::current()->at(s, o), &v, 2); }
void far_write32(uint16_t s, uint16_t o, uint32_t v) { std::memcpy(FakeMachine::current()->at(s, o), &v, 4); }
void cpu_pause() {}
void setup_halt() { throw SetupHalted{}; }
bool cpuid_present() { return FakeMachine::current()->has_cpuid; }
void cpuid_query(uint32_t leaf, uint32_t, uint32_t out[4]) {
    FakeMachine *m = FakeMachine::current();
    if (!m->has_cpuid)
        throw std::logic_error("CPUID on a processor without it");
    if (m->cpuid_override && m->cpuid_override(leaf, out))
        return;
    auto &t = m->cpuid;
    auto it = t.find(leaf);
    for (int i = 0; i < 4; i++)
        out[i] = it == t.end() ? 0 : it->second[i];
}
uint64_t msr_read(uint32_t msr) { return FakeMachine::current()->msrs[msr]; }
void msr_write(uint32_t msr, uint64_t value) { FakeMachine::current()->msrs[msr] = value; }
bool fpu_present() { return FakeMachine::current()->fpu; }
void interrupts_disable() {}
void setup_call_hook(uint32_t) {}
void protected_mode_jump(uint32_t entry, uint32_t page) { throw SetupJumped{ entry, page }; }
// The program's segment starts 0x10000 into low memory; offsets are distances from there, so
// the program's globals get offsets too (outside 0-0xffff, which is all a test needs of them).
uint32_t setup_offset(const void *p) {
    return uint32_t(reinterpret_cast<const uint8_t *>(p) - FakeMachine::current()->segment());
}
void *setup_pointer(uint32_t offset) { return FakeMachine::current()->segment() + int32_t(offset); }
}
