// Confidential-VM detection through CPUID and the SEV status register.
#include "vmm.h"

static cpuid_regs hardware_cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_regs r;
    __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

static uint64_t hardware_rdmsr(uint32_t msr) {
#if defined(KELVARN_HOST)
    // User space cannot read model-specific registers; host tests supply their own table.
    (void)msr;
    return 0;
#else
    uint32_t lo, hi;
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return ((uint64_t)hi << 32) | lo;
#endif
}

const vmm_cpu_ops_table vmm_hardware_cpu_ops = { hardware_cpuid, hardware_rdmsr };
const vmm_cpu_ops_table *vmm_cpu_ops = &vmm_hardware_cpu_ops;

static cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    return vmm_cpu_ops->cpuid(leaf, subleaf);
}

// Compares the 12 signature bytes made of the registers a, b, c (in that order) with sig.
static bool signature_is(uint32_t a, uint32_t b, uint32_t c, const char sig[13]) {
    uint32_t regs[3] = { a, b, c };
    for (unsigned i = 0; i < 12; i++)
        if ((uint8_t)(regs[i / 4] >> (8 * (i % 4))) != (uint8_t)sig[i])
            return false;
    return true;
}

bool hyperv_isolation_is(uint32_t type) {
    cpuid_regs r = cpuid(0x40000000);
    if (r.eax < 0x40000005 || r.eax > 0x4000ffff)
        return false;
    if (!signature_is(r.ebx, r.ecx, r.edx, "Microsoft Hv"))
        return false;

    r = cpuid(0x40000003);
    if ((r.ebx & 0x401000u) != 0x400000u)
        return false;

    r = cpuid(0x4000000c);
    return (r.ebx & 0xfu) == type;
}

bool confidential_vm_detect(void) {
    cpuid_regs r = cpuid(0);
    uint32_t max_leaf = r.eax;
    if (max_leaf == 0)
        return false;
    uint32_t vb = r.ebx, vc = r.ecx, vd = r.edx;

    // Bare metal is never a confidential VM.
    if (!(cpuid(1).ecx & (UINT32_C(1) << 31)))
        return false;

    if (signature_is(vb, vd, vc, "AuthenticAMD")) {
        if (cpuid(0x80000000).eax < 0x8000001f)
            return false;
        if (!(cpuid(0x8000001f).eax & (UINT32_C(1) << 1)))
            return hyperv_isolation_is(2);
        // The status register exists only when the processor announces SEV.
        return (vmm_cpu_ops->rdmsr(VMM_MSR_AMD64_SEV) & 0x7u) != 0;
    }

    if (signature_is(vb, vd, vc, "GenuineIntel")) {
        if (max_leaf >= 0x21) {
            cpuid_regs t = cpuid(0x21, 0);
            if (signature_is(t.ebx, t.edx, t.ecx, "IntelTDX    "))
                return true;
        }
        return hyperv_isolation_is(3);
    }

    return false;
}
