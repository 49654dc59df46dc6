// Host stand-ins for the instructions of cc-seams.h (the image has cc-seams-hw.cpp).
#include "cc-seams.h"

#include "early-console.h"
#include "paging-mode.h"

#if KELVARN_HOST
// Answers the instruction seams from a table of test functions, so that the guest code runs in an
// ordinary process. The table starts zeroed, and a seam without its hook falls back to a neutral
// result. CR4 and the interrupt flag are kept as plain variables, so what one seam writes, later
// calls can see.
cc_host_hook_table cc_host_hooks;

uint64_t msr_read(uint32_t msr) { return cc_host_hooks.msr_read ? cc_host_hooks.msr_read(msr) : 0; }
void msr_write(uint32_t msr, uint64_t value) {
    if (cc_host_hooks.msr_write)
        cc_host_hooks.msr_write(msr, value);
}
void vmgexit() {
    if (cc_host_hooks.vmgexit)
        cc_host_hooks.vmgexit();
}
uint32_t pvalidate(uint64_t address, uint32_t size, uint32_t validate, bool *unchanged) {
    *unchanged = false;
    return cc_host_hooks.pvalidate ? cc_host_hooks.pvalidate(address, size, validate, unchanged) : 0;
}
uint32_t rmpadjust(uint64_t address, uint32_t size, uint64_t attributes) {
    return cc_host_hooks.rmpadjust ? cc_host_hooks.rmpadjust(address, size, attributes) : 0;
}
uint8_t svsm_vmgexit(const uint64_t in[5], uint64_t out[5], uint8_t *pending) {
    *pending = 1;
    for (int i = 0; i < 5; i++)
        out[i] = in[i];
    if (cc_host_hooks.svsm_call)
        cc_host_hooks.svsm_call(in, out, pending);
    // When no hook cleared the flag it is still 1 here, so svsm_msr_call reports CC_EINVAL, just
    // as for a call that was not taken up.
    const uint8_t old = *pending;
    *pending = 0;
    return old;
}
uint64_t tdcall(uint64_t leaf, uint64_t regs[13], uint32_t load, uint32_t write_back) {
    // The hook works on a copy: fields from `load` on reach it as 0, and its changes get back into
    // the record only for the first `write_back` fields.
    uint64_t r[13] = {};
    for (uint32_t i = 0; i < load && i < 13; i++)
        r[i] = regs[i];
    const uint64_t status = cc_host_hooks.tdcall ? cc_host_hooks.tdcall(leaf, r) : 0;
    for (uint32_t i = 0; i < write_back && i < 13; i++)
        regs[i] = r[i];
    return status;
}
void cr4_write(uint64_t value) {
    paging_host_cr4 = value;
    cc_host_hooks.cr4_writes++;
}
uint64_t xgetbv(uint32_t) { return cc_host_hooks.xcr0; }
bool interrupts_save_disable() {
    const bool was = cc_host_hooks.interrupts;
    cc_host_hooks.interrupts = false;
    return was;
}
void interrupts_restore(bool enabled) {
    if (enabled)
        cc_host_hooks.interrupts = true;
}
void memory_touch(const volatile uint8_t *address) { (void)*address; }
bool cbit_probe_through(uint64_t top_table, const volatile uint64_t *slot, uint64_t value) {
    // The hook receives the value as written and may return a different one, which plays the part
    // of a wrong encryption bit.
    const uint64_t seen = cc_host_hooks.probe_read ? cc_host_hooks.probe_read(top_table, *slot) : *slot;
    return seen == value;
}
void halt_with_stack_moved() { cpu_halt_forever(); }
#endif
