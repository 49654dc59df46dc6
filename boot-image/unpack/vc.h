// #VC (VMM communication exception) handling of the boot-protocol path: the stage-1 handler
// (CPUID from the SNP CPUID table or the MSR protocol) and the stage-2 handler of SEV-ES guests
// (CPUID, port I/O including the string forms, RDTSC and RDTSCP through the boot GHCB). The
// 32-bit handler is in vc-entry.S, the 64-bit gate targets with the other exception stubs in
// entry.S.
#pragma once

#include <stdint.h>

#include "ghcb.h"
#include "ident-map.h"

// Exit codes (the error code the processor pushes for #VC).
enum : uint64_t {
    VC_EXIT_RDTSC = 0x6e,
    VC_EXIT_CPUID = 0x72,
    VC_EXIT_IOIO = 0x7b,
    VC_EXIT_RDTSCP = 0x87,
    VC_EXIT_EXCEPTION_FIRST = 0x40,
    VC_EXIT_EXCEPTION_LAST = 0x5f,
};

// IOIO exit information.
enum : uint64_t {
    IOIO_TYPE_IN = 1u << 0,
    IOIO_STRING = 1u << 2,
    IOIO_REP = 1u << 3,
    IOIO_DATA_8 = 1u << 4,
    IOIO_DATA_16 = 1u << 5,
    IOIO_DATA_32 = 1u << 6,
    IOIO_ADDR_16 = 1u << 7,
    IOIO_ADDR_32 = 1u << 8,
    IOIO_ADDR_64 = 1u << 9,
    IOIO_SEG_ES = 0u << 10,
    IOIO_SEG_DS = 3u << 10,
};

extern "C" void vc_stage1_handler(boot_exception_registers *registers, uint64_t exit_code);
extern "C" void vc_stage2_handler(boot_exception_registers *registers, uint64_t exit_code);
// 0, or GHCB_RESULT_DECODE_FAILED when the instruction at the saved rip does not decode.
int32_t vc_fetch_decode(vc_context *context);
// The exit information of the port-I/O instruction in `context`, or false for another opcode.
bool vc_ioio_exit_info(const vc_context *context, uint64_t *exit_info);
