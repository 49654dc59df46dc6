// Lazily loaded CPUID feature table.
#include "cpu-features.h"

// Collects the CPUID feature words once and answers single-bit questions from them. The first
// cpu_has_feature call triggers cpu_flags_load, which combines the floating-point probe with the
// basic and extended leaves. Words that are not loaded stay 0, so their features read as absent.
cpu_feature_table cpu_feature_words;

void cpu_flags_load() {
    uint32_t a, b, c, d;
    uint32_t *w = cpu_feature_words.words;

    cpu_feature_words.loaded = 1;
    if (fpu_probe())
        w[0] |= 1;

    cpuid_query(0, 0, &a, &b, &c, &d);
    const uint32_t max_leaf = a;
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        cpuid_query(1, 0, &a, &b, &c, &d);
        // ORed in, so that the bit set by the probe survives even if CPUID does not report it.
        w[0] |= d;
        w[4] = c;
    }
    if (max_leaf > 6) {
        cpuid_query(7, 0, &a, &b, &c, &d);
        w[16] = c;
    }

    cpuid_query(0x80000000, 0, &a, &b, &c, &d);
    // A processor without extended leaves answers outside this range; words 1 and 6 then stay 0.
    if (a >= 0x80000001 && a <= 0x8000ffff) {
        cpuid_query(0x80000001, 0, &a, &b, &c, &d);
        w[1] = d;
        w[6] = c;
    }
}

bool cpu_has_feature(uint32_t bit) {
    if (!cpu_feature_words.loaded)
        cpu_flags_load();
    // The table holds bits 0 to 703; a higher number counts as absent instead of reading past the
    // end.
    if (bit >= CPU_FEATURE_WORDS * 32)
        return false;
    return (cpu_feature_words.words[bit / 32] >> (bit % 32)) & 1;
}

#if KELVARN_HOST
cpu_host_hook_table cpu_host_hooks;

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    *eax = *ebx = *ecx = *edx = 0;
    if (cpu_host_hooks.cpuid)
        cpu_host_hooks.cpuid(leaf, subleaf, eax, ebx, ecx, edx);
}

bool fpu_probe() { return cpu_host_hooks.fpu_probe ? cpu_host_hooks.fpu_probe() : false; }
#endif
