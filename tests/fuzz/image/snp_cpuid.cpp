// CPUID answered from an SNP CPUID table whose entries come from the input (as the firmware's
// CPUID page supplies them), with the control registers and XCR0 also chosen by the input: the
// lookup reads only the copied table and answers 0 or -22.
#include <stdint.h>
#include <string.h>

#include "cc-seams.h"
#include "fuzz-support.h"
#include "paging-mode.h"
#include "sev.h"

namespace {

void callback(void *, cpuid_request *r) {
    r->eax = 0x11111111;
    r->ebx = 0x22222222;
    r->ecx = 0x33333333;
    r->edx = 0x44444444;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 24)
        return 0;
    memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    uint64_t cr4, xcr0;
    memcpy(&cr4, data, 8);
    memcpy(&xcr0, data + 8, 8);
    paging_host_cr4 = cr4;
    cc_host_hooks.xcr0 = xcr0;
    cpuid_request request{};
    memcpy(&request.leaf, data + 16, 4);
    memcpy(&request.subleaf, data + 20, 4);
    const size_t table = size - 24 < sizeof snp_cpuid_copy.entries ? size - 24 : sizeof snp_cpuid_copy.entries;
    memcpy(snp_cpuid_copy.entries, data + 24, table);
    snp_cpuid_copy.count = (uint32_t)(table / sizeof(snp_cpuid_entry));
    cpuid_table_ranges_record();
    const int r = snp_cpuid_lookup(callback, nullptr, &request);
    CHECK(r == 0 || r == CC_EINVAL || (r == CC_EOPNOTSUPP && snp_cpuid_copy.count == 0));
    paging_host_cr4 = 0;
    return 0;
}
