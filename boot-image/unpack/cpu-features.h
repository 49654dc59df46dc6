// CPUID feature words of the processor, loaded on the first question.
#pragma once

#include <stdint.h>

#define CPU_FEATURE_WORDS 22
// Feature bit numbers: word * 32 + bit.
#define CPU_FEATURE_FPU 0       // word 0 bit 0
#define CPU_FEATURE_TSC 4       // word 0 bit 4
#define CPU_FEATURE_RDRAND 158  // word 4 bit 30

struct cpu_feature_table {
    uint8_t loaded;
    uint32_t words[CPU_FEATURE_WORDS];
};
extern cpu_feature_table cpu_feature_words;

bool cpu_has_feature(uint32_t bit);
void cpu_flags_load();

// Raw CPUID (cpu-features-hw.cpp in the image).
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
// Clears CR0.EM and CR0.TS if set, then FNINIT: true when the status word reads 0 and the control
// word's masked bits read 0x3f, that is, a floating-point unit answered.
bool fpu_probe();

#if KELVARN_HOST
// Host builds: cpuid_query and fpu_probe call these (null: CPUID answers all zero, no FPU).
struct cpu_host_hook_table {
    void (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
    bool (*fpu_probe)();
};
extern cpu_host_hook_table cpu_host_hooks;
#endif
