// A simulated TDX module for host tests, answering TDCALL as Intel's published TDX module
// interface does for a guest: TDG.MEM.PAGE.ACCEPT (leaf 6) with per-page acceptance state and page
// sizes it may refuse, and TDG.VP.VMCALL (leaf 0) with the I/O-instruction request answered by a
// host with a UART at 0x3f8 (its writes echoed to stderr). The CPUID leaf 0x21 signature comes
// with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "cc-seams.h"
#include "cpu-features.h"
#include "tdx.h"

struct SimTdxModule {
    std::set<uint64_t> accepted;                   // 4 KiB frames
    std::set<uint64_t> refused_levels;             // page levels the module refuses
    std::set<std::pair<uint64_t, uint64_t>> refused; // (address, level) refused once asked
    std::vector<std::pair<uint64_t, uint64_t>> accepts; // (address, level) asked for
    uint64_t vmcall_status = 0;                    // R10 of every I/O request
    uint64_t tdcall_status = 0;                    // RAX of TDG.VP.VMCALL itself
    uint32_t vmcalls = 0;
    uint32_t vmcalls_after_failure = 0;
    bool failed = false;
    std::vector<std::pair<uint16_t, uint64_t>> writes; // (port, value)
    std::map<uint16_t, uint8_t> inputs;
    char signature[13] = "IntelTDX    ";

    static constexpr uint64_t STATUS_PAGE_ALREADY_ACCEPTED = 0x00000b0a00000000ull;
    static constexpr uint64_t STATUS_PAGE_SIZE_MISMATCH = 0xc0000b0b00000001ull;
    static constexpr uint64_t STATUS_OPERAND_INVALID = 0xc000010000000000ull;

    static SimTdxModule *&current() {
        static SimTdxModule *m;
        return m;
    }
    SimTdxModule() {
        current() = this;
        cc_host_hooks.tdcall = [](uint64_t leaf, uint64_t regs[13]) { return current()->call(leaf, regs); };
        cpu_host_hooks.cpuid = [](uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
            *a = *b = *c = *d = 0;
            if (leaf == 0x21) {
                const char *s = current()->signature;
                memcpy(b, s, 4);
                memcpy(d, s + 4, 4);
                memcpy(c, s + 8, 4);
            }
        };
        tdvmcall_broken = false;
    }
    ~SimTdxModule() {
        cc_host_hooks.tdcall = nullptr;
        cpu_host_hooks.cpuid = nullptr;
        tdvmcall_broken = false;
        current() = nullptr;
    }

    uint64_t call(uint64_t leaf, uint64_t regs[13]) {
        if (leaf == TDG_MEM_PAGE_ACCEPT)
            return accept(regs[0] & ~0xfffull, regs[0] & 7);
        if (leaf != TDG_VP_VMCALL)
            return STATUS_OPERAND_INVALID;
        vmcalls++;
        if (failed) {
            vmcalls_after_failure++;
            fputs("TDG.VP.VMCALL called again after its failure\n", stderr);
        }
        if (tdcall_status) {
            failed = true;
            return tdcall_status;
        }
        // rcx r10 r11 r12 r13 r14 r15 = regs 0 4 5 6 7 8 9
        if (regs[0] != TDVMCALL_EXPOSE_REGS || regs[4] != 0 || regs[5] != TDVMCALL_EXIT_IO)
            return STATUS_OPERAND_INVALID;
        const uint16_t port = (uint16_t)regs[8];
        if (regs[7]) {
            writes.push_back({port, regs[9]});
            if (port == 0x3f8)
                fputc((int)regs[9], stderr);
        } else {
            auto it = inputs.find(port);
            regs[5] = it == inputs.end() ? 0x20 : it->second; // the UART's transmitter is empty
        }
        regs[4] = vmcall_status;
        return 0;
    }

    uint64_t accept(uint64_t address, uint64_t level) {
        accepts.push_back({address, level});
        if (level > 2 || refused_levels.count(level) || refused.count({address, level}))
            return STATUS_PAGE_SIZE_MISMATCH;
        const uint64_t size = level == 0 ? 0x1000 : level == 1 ? 0x200000 : 0x40000000;
        if (address & (size - 1))
            return STATUS_OPERAND_INVALID;
        for (uint64_t a = address; a < address + size; a += 0x1000)
            if (accepted.count(a >> 12))
                return STATUS_PAGE_ALREADY_ACCEPTED;
        for (uint64_t a = address; a < address + size; a += 0x1000)
            accepted.insert(a >> 12);
        return 0;
    }
};
