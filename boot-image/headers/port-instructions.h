// The processor's port instructions, for the machine primitives of the setup program (16-bit code)
// and of the unpacking side alike. Image only: the host builds have stand-ins of their own.
#pragma once

#include <stdint.h>

static inline uint8_t port_insn_in8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static inline void port_insn_out8(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

static inline void port_insn_out16(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
