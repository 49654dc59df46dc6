// Port instructions, pause and halt for the early console (image only).
#include "early-console.h"
#include "port-instructions.h"

uint8_t pio_read8(uint16_t port) { return port_insn_in8(port); }

void pio_write8(uint8_t value, uint16_t port) { port_insn_out8(value, port); }

void pio_write16(uint16_t value, uint16_t port) { port_insn_out16(value, port); }

void cpu_relax() { asm volatile("pause" ::: "memory"); }

void cpu_halt_forever() {
    for (;;)
        asm volatile("hlt" ::: "memory");
}
