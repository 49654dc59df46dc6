// CPUID and the floating-point unit probe (image only).
#include "cpu-features.h"

// Executes CPUID for one leaf and subleaf, and tests whether a floating-point unit responds to its
// initialisation.
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    uint32_t a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

bool fpu_probe() {
    uint64_t cr0;
    asm volatile("mov %%cr0, %0" : "=r"(cr0));
    if (cr0 & (UINT64_C(1) << 2 | UINT64_C(1) << 3)) {
        cr0 &= ~(UINT64_C(1) << 2 | UINT64_C(1) << 3);
        asm volatile("mov %0, %%cr0" : : "r"(cr0));
    }
    // Without a unit the stores leave 0xffff in place and the test fails. After FNINIT the control
    // word is 0x37f, and 0x37f & 0x103f = 0x3f.
    uint16_t status = 0xffff, control = 0xffff;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(status), "+m"(control));
    return status == 0 && (control & 0x103f) == 0x3f;
}
