// Port instructions, pause and halt for the early console (image only).
#include "early-console.h"

uint8_t pio_read8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void pio_write8(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void pio_write16(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void cpu_relax() { asm volatile("pause" ::: "memory"); }

void cpu_halt_forever() {
    for (;;)
        asm volatile("hlt" ::: "memory");
}
