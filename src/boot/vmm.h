// Recognising a confidential virtual machine from the processor alone.
#pragma once

#include "efi.h"

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

// The two processor queries the detection makes. The firmware build uses the instructions;
// host tests install their own table to play a processor of their choosing.
struct vmm_cpu_ops_table {
    cpuid_regs (*cpuid)(uint32_t leaf, uint32_t subleaf);
    uint64_t (*rdmsr)(uint32_t msr);
};

extern const vmm_cpu_ops_table *vmm_cpu_ops;
extern const vmm_cpu_ops_table vmm_hardware_cpu_ops;

#define VMM_MSR_AMD64_SEV 0xc0010131u

// True inside an AMD SEV/SEV-ES/SEV-SNP guest, an Intel TDX guest, or a guest that a
// "Microsoft Hv" hypervisor reports as isolated. Asks the processor on every call.
bool confidential_vm_detect(void);

// The hypervisor-reported isolation type equals type (2: SEV-SNP style, 3: TDX style).
bool hyperv_isolation_is(uint32_t type);
