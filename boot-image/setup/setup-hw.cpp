// The setup program's machine primitives on the real machine (16-bit code, 32-bit operands).
#include "port-instructions.h"
#include "setup.h"

extern "C" {

uint8_t hw_port_read8(uint16_t port) { return port_insn_in8(port); }

// The value comes first and the port second, here and in the 16-bit write.
void hw_port_write8(uint8_t value, uint16_t port) { port_insn_out8(value, port); }

void hw_port_write16(uint16_t value, uint16_t port) { port_insn_out16(value, port); }

uint16_t setup_segment() {
    uint16_t s;
    asm volatile("movw %%ds, %0" : "=r"(s));
    return s;
}

uint16_t setup_fs() {
    uint16_t s;
    asm volatile("movw %%fs, %0" : "=r"(s));
    return s;
}

uint16_t setup_gs() {
    uint16_t s;
    asm volatile("movw %%gs, %0" : "=r"(s));
    return s;
}

uint32_t setup_stack_pointer() {
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

// Loads FS and leaves it so, which means setup_fs reports the segment of the latest far access.
// The offset is widened with zeros because the address is formed in a 32-bit register and must
// stay within 64 KiB.
uint8_t far_read8(uint16_t segment, uint16_t offset) {
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(segment), "r"(uint32_t(offset)) : "memory");
    return v;
}

uint16_t far_read16(uint16_t segment, uint16_t offset) {
    uint16_t v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "r"(segment), "r"(uint32_t(offset)) : "memory");
    return v;
}

uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(segment), "r"(uint32_t(offset)) : "memory");
    return v;
}

void far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%1)" : : "r"(segment), "r"(uint32_t(offset)), "r"(value) : "memory");
}

void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%1)" : : "r"(segment), "r"(uint32_t(offset)), "r"(value) : "memory");
}

void cpu_pause() { asm volatile("pause"); }

void setup_halt() {
    // An interrupt ends hlt, so the loop puts the processor back to sleep.
    for (;;)
        asm volatile("hlt");
}

// Flips the ID bit in EFLAGS and reads it back; the change sticks only where CPUID exists.
bool cpuid_present() {
    static constexpr uint32_t EFLAGS_ID = 1u << 21;
    uint32_t before, after;
    asm volatile("pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl %2, %0\n\t"
                 "pushl %0\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "pushl %1\n\t"
                 "popfl"  // EFLAGS as they were
                 : "=&r"(after), "=&r"(before)
                 : "i"(EFLAGS_ID)
                 : "cc");
    return (after ^ before) & EFLAGS_ID;
}

// The results land in the order EAX, EBX, ECX, EDX, which callers index as r[0] to r[3].
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
    asm volatile("cpuid" : "=a"(out[0]), "=b"(out[1]), "=c"(out[2]), "=d"(out[3]) : "a"(leaf), "c"(subleaf));
}

uint64_t msr_read(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return uint64_t(hi) << 32 | lo;
}

void msr_write(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)));
}

bool fpu_present() {
    uint32_t cr0;
    asm volatile("movl %%cr0, %0" : "=r"(cr0));
    // Clears EM and TS (bits 2 and 3), either of which would make the coprocessor instructions
    // below trap. CR0 stays changed afterwards.
    if (cr0 & 0xc) {
        cr0 &= ~0xcu;
        asm volatile("movl %0, %%cr0" : : "r"(cr0));
    }
    // Without a coprocessor nothing is stored, so the preset 0xffff remains and fails the test.
    uint16_t status = 0xffff, control = 0xffff;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(status), "+m"(control));
    // After fninit the status is 0 and the control word 0x037f, which masked with 0x103f gives
    // 0x3f.
    return status == 0 && (control & 0x103f) == 0x3f;
}

void interrupts_disable() { asm volatile("cli"); }

// Pointers here are offsets from the data segment, so the conversion changes the type and not the
// number; a linear address still needs the segment times 16 added.
uint32_t setup_offset(const void *p) { return uint32_t(uintptr_t(p)); }
void *setup_pointer(uint32_t offset) { return (void *)uintptr_t(offset); }

// The compiler's block operations.
void *memcpy(void *dst, const void *src, size_t n) {
    setup_copy(dst, src, uint32_t(n));
    return dst;
}

void *memset(void *dst, int c, size_t n) {
    setup_fill(dst, uint8_t(c), uint32_t(n));
    return dst;
}

}  // extern "C"
