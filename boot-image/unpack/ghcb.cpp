// The GHCB protocol, termination and page validation (see ghcb.h).
#include "ghcb.h"

#include "boot-string.h"
#include "cc-seams.h"
#include "cpu-features.h"
#include "early-console.h"
#include "paging-mode.h"
#include "precopy.h"
#include "sev.h"

// Settled by sev_setup before the image copies itself.
PRECOPY_STATE uint16_t ghcb_protocol_version = 0;
// 0 makes pvalidate_page execute PVALIDATE itself; any other value sends the request through an
// SVSM call.
PRECOPY_STATE uint8_t svsm_vmpl = 0;
PRECOPY_STATE uint64_t svsm_caa_address = 0;

namespace {

// Copies the bytes instead of casting the pointer, so no alignment or aliasing rule is at stake.
uint64_t load64(const uint8_t *p) {
    uint64_t v;
    mem_copy(&v, p, 8);
    return v;
}
void store64(uint8_t *p, uint64_t v) { mem_copy(p, &v, 8); }

} // namespace

// The MSR protocol carries no subleaf, so these leaves cannot be asked through it.
bool cpuid_leaf_takes_subleaf(uint32_t leaf) {
    switch (leaf) {
    case 0x4: case 0x7: case 0xb: case 0xd: case 0xf: case 0x10: case 0x12: case 0x14:
    case 0x17: case 0x18: case 0x1d: case 0x1e: case 0x1f: case 0x24: case 0x8000001d:
        return true;
    default:
        return false;
    }
}

namespace {

// One round of the MSR protocol: the response replaces the request in the same register. A GHCB
// address held there is lost, which is why ghcb_exit_call writes it anew for each exit.
uint64_t msr_exchange(uint64_t request) {
    msr_write(MSR_GHCB, request);
    vmgexit();
    return msr_read(MSR_GHCB);
}

// CR4 bit 18 is OSXSAVE. Without it XGETBV would fault, so 1 is given instead: the x87 bit, which
// is always set in XCR0.
uint64_t xcr0_for_cpuid() { return (cr4_read() & (1u << 18)) ? xgetbv(0) : 1; }

} // namespace

uint64_t ghcb_get(const ghcb_page *ghcb, uint32_t offset) { return load64(ghcb->bytes + offset); }
void ghcb_mark_valid(ghcb_page *ghcb, uint32_t offset) {
    // The bitmap has one bit per 8-byte field: offset 0x1f8 is bit 63, that is, bit 7 of bitmap
    // byte 7.
    const uint32_t bit = offset / 8;
    ghcb->bytes[GHCB_VALID_BITMAP + bit / 8] |= (uint8_t)(1u << (bit % 8));
}
bool ghcb_is_valid(const ghcb_page *ghcb, uint32_t offset) {
    const uint32_t bit = offset / 8;
    return (ghcb->bytes[GHCB_VALID_BITMAP + bit / 8] >> (bit % 8)) & 1;
}
// Storing and marking belong together, as the valid bit is what tells the hypervisor that a field
// was supplied.
void ghcb_set(ghcb_page *ghcb, uint32_t offset, uint64_t value) {
    store64(ghcb->bytes + offset, value);
    ghcb_mark_valid(ghcb, offset);
}
// The 16 bytes are 128 valid bits, covering offsets below 0x400. Clearing them keeps fields of an
// earlier exit from counting as valid in the next one; ghcb_exit_call does not do this itself.
void ghcb_invalidate(ghcb_page *ghcb) {
    store64(ghcb->bytes + GHCB_SW_EXIT_CODE, 0);
    mem_fill(ghcb->bytes + GHCB_VALID_BITMAP, 0, 16);
}

void guest_terminate_request(uint32_t set, uint32_t code) {
    // The reason set goes to bits 12 to 15 and the code to bits 16 to 23: set 1 with code 2 adds
    // 0x21000 to the request number. The halt at the end covers a hypervisor that resumes the
    // guest anyway.
    const uint64_t request = (uint64_t)(set & 0xf) << 12 | (uint64_t)(code & 0xff) << 16 | GHCB_MSR_TERMINATE_REQUEST;
    msr_write(MSR_GHCB, request);
    vmgexit();
    cpu_halt_forever();
}

bool ghcb_protocol_negotiate() {
    const uint64_t response = msr_exchange(GHCB_MSR_SEV_INFO_REQUEST);
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_SEV_INFO_RESPONSE)
        return false;
    const uint32_t highest = (uint32_t)(response >> 48), lowest = (uint32_t)(response >> 32) & 0xffff;
    // A range whose lowest version lies above its highest holds none to choose.
    if (highest < GHCB_PROTOCOL_MIN || lowest > GHCB_PROTOCOL_MAX || lowest > highest)
        return false;
    // Takes the highest version both sides know. The checks above ensure that it is neither below
    // GHCB_PROTOCOL_MIN nor below the hypervisor's lowest.
    ghcb_protocol_version = (uint16_t)(highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX);
    return true;
}

uint64_t hv_features_query() {
    // Protocol version 1 has no feature request. The version is also 0 before
    // ghcb_protocol_negotiate has succeeded, so the query must come after it.
    if (ghcb_protocol_version <= 1)
        return 0;
    const uint64_t response = msr_exchange(GHCB_MSR_HV_FEATURES_REQUEST);
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FEATURES_RESPONSE)
        return 0;
    return response >> 12;
}

int ghcb_msr_cpuid(cpuid_request *request) {
    if (cpuid_leaf_takes_subleaf(request->leaf) && request->subleaf)
        return CC_EINVAL;
    uint32_t *registers[4] = {&request->eax, &request->ebx, &request->ecx, &request->edx};
    // Each exit fetches one register: the leaf goes in bits 32 to 63, the register number in bits
    // 30 and 31, and the value returns in the upper half. A failure midway returns CC_EIO with the
    // earlier registers already overwritten.
    for (uint64_t reg = 0; reg < 4; reg++) {
        const uint64_t response = msr_exchange((uint64_t)request->leaf << 32 | reg << 30 | GHCB_MSR_CPUID_REQUEST);
        if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESPONSE)
            return CC_EIO;
        *registers[reg] = (uint32_t)(response >> 32);
    }
    return 0;
}

void ghcb_register(uint64_t ghcb_physical) {
    const uint64_t frame = ghcb_physical >> 12;
    const uint64_t response = msr_exchange(frame << 12 | GHCB_MSR_REGISTER_REQUEST);
    // The hypervisor has to echo the same frame number; any other answer means the page is not
    // registered, and the guest ends here.
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_REGISTER_RESPONSE || (response >> 12) != frame)
        guest_terminate_request(REASON_SET_BOOT, REASON_REGISTER);
}

int32_t ghcb_exit_info_check(ghcb_page *ghcb, vc_context *context) {
    const uint32_t info1 = (uint32_t)ghcb_get(ghcb, GHCB_SW_EXIT_INFO_1);
    if (info1 == 0)
        return GHCB_RESULT_OK;
    if (info1 == 1) {
        const uint64_t info2 = ghcb_get(ghcb, GHCB_SW_EXIT_INFO_2);
        const uint64_t vector = info2 & 0xff, type = (info2 >> 8) & 7;
        // Exit info 1 equal to 1 asks for an exception, described in info 2: vector in bits 0 to
        // 7, type in bits 8 to 10, error-code flag in bit 11, valid in bit 31. Only #GP (13) and
        // #UD (6) are accepted. For example, 0x80000b0d is a valid #GP whose error code is in the
        // upper half. Anything else counts as a hypervisor error.
        if ((info2 & (1u << 31)) && type == 3 && (vector == 13 || vector == 6)) {
            if (context) {
                context->exception_vector = vector;
                if (info2 & (1u << 11))
                    context->error_code = info2 >> 32;
            }
            return GHCB_RESULT_EXCEPTION;
        }
    }
    return GHCB_RESULT_VMM_ERROR;
}

int32_t ghcb_exit_call(ghcb_page *ghcb, vc_context *context, uint64_t exit_code, uint64_t exit_info_1,
                       uint64_t exit_info_2) {
    const uint32_t usage = 0;
    mem_copy(ghcb->bytes + GHCB_USAGE, &usage, 4);
    mem_copy(ghcb->bytes + GHCB_PROTOCOL_VERSION, &ghcb_protocol_version, 2);
    ghcb_set(ghcb, GHCB_SW_EXIT_CODE, exit_code);
    ghcb_set(ghcb, GHCB_SW_EXIT_INFO_1, exit_info_1);
    ghcb_set(ghcb, GHCB_SW_EXIT_INFO_2, exit_info_2);
    // The pointer itself is used as the physical address, so the page must be identity-mapped. It
    // must also be 4 KiB aligned, because the low 12 bits of the MSR select a protocol request.
    msr_write(MSR_GHCB, (uint64_t)(uintptr_t)ghcb);
    vmgexit();
    return ghcb_exit_info_check(ghcb, context);
}

void ghcb_cpuid_request(void *pair, cpuid_request *request) {
    ghcb_call_pair *p = (ghcb_call_pair *)pair;
    ghcb_page *ghcb = p->ghcb;
    ghcb_set(ghcb, GHCB_RAX, request->leaf);
    ghcb_set(ghcb, GHCB_RCX, request->subleaf);
    ghcb_set(ghcb, GHCB_XCR0, xcr0_for_cpuid());
    // 0x72 is the SVM exit code for CPUID. There is no error return, so a failed exit or a
    // register not marked valid terminates the guest.
    if (ghcb_exit_call(ghcb, p->context, 0x72, 0, 0) != GHCB_RESULT_OK || !ghcb_is_valid(ghcb, GHCB_RAX) ||
        !ghcb_is_valid(ghcb, GHCB_RBX) || !ghcb_is_valid(ghcb, GHCB_RCX) || !ghcb_is_valid(ghcb, GHCB_RDX))
        guest_terminate_request(REASON_SET_BOOT, REASON_CPUID_HV);
    request->eax = (uint32_t)ghcb_get(ghcb, GHCB_RAX);
    request->ebx = (uint32_t)ghcb_get(ghcb, GHCB_RBX);
    request->ecx = (uint32_t)ghcb_get(ghcb, GHCB_RCX);
    request->edx = (uint32_t)ghcb_get(ghcb, GHCB_RDX);
}

// Only CC_EAGAIN leads to another attempt in pvalidate_page; CC_EINVAL is final.
int svsm_result_to_errno(const svsm_call_record *call) {
    switch (call->rax_out) {
    case 0:
        return 0;
    case 0x80000000: // incomplete
    case 0x80000007: // busy
        return CC_EAGAIN;
    default:
        return CC_EINVAL;
    }
}

// The input fields stay as they are and results go to the _out fields, so the same record can be
// submitted again on a retry.
void svsm_call_vmgexit(svsm_call_record *call, uint8_t *pending) {
    const uint64_t in[5] = {call->rax, call->rcx, call->rdx, call->r8, call->r9};
    uint64_t out[5];
    // The caller's byte receives the old pending flag.
    *pending = svsm_vmgexit(in, out, call->calling_area);
    call->rax_out = out[0];
    call->rcx_out = out[1];
    call->rdx_out = out[2];
    call->r8_out = out[3];
    call->r9_out = out[4];
}

int svsm_msr_call(svsm_call_record *call) {
    const uint64_t saved = msr_read(MSR_GHCB);
    msr_write(MSR_GHCB, GHCB_MSR_VMPL_REQUEST); // target VMPL 0
    uint8_t pending = 0;
    svsm_call_vmgexit(call, &pending);
    // Must be read before the saved value goes back, since both use the same register.
    const uint64_t response = msr_read(MSR_GHCB);
    msr_write(MSR_GHCB, saved);
    // RAX is looked at only if the pending flag was cleared, the response is of the VMPL kind and
    // its upper half, the error code, is 0.
    if (pending || (response & GHCB_MSR_INFO_MASK) != GHCB_MSR_VMPL_RESPONSE || (response >> 32))
        return CC_EINVAL;
    return svsm_result_to_errno(call);
}

void pvalidate_page(uint64_t virtual_address, uint64_t physical_address, bool validate, uint8_t *calling_area,
                    uint64_t calling_area_physical) {
    bool ok;
    if (!svsm_vmpl) {
        bool unchanged = false;
        const uint32_t rc = pvalidate(virtual_address, 0, validate ? 1 : 0, &unchanged);
        // Carry set means the page already had the requested state. This counts as failure too,
        // since it hints that the page behind the address is not the expected one.
        ok = rc == 0 && !unchanged;
    } else {
        svsm_call_record call = {};
        // An interrupt handler making its own SVSM call would overwrite the calling area, so
        // interrupts stay off until the last attempt is done.
        const bool interrupts = interrupts_save_disable();
        // The request: one entry, starting with entry 0.
        const uint16_t entries = 1, next = 0;
        const uint32_t reserved = 0;
        // The low bits left 0 select a 4 KiB page, and bit 2 asks for validation: page 0x12345000
        // becomes 0x12345004 to validate and stays 0x12345000 to invalidate.
        const uint64_t entry = (physical_address & ~UINT64_C(0xfff)) | (validate ? 1u << 2 : 0);
        // Byte 0 of the calling area is the pending flag, so the request starts at offset 8: an
        // 8-byte header, then the entry at 16. RCX passes the physical address of that offset.
        mem_copy(calling_area + 8, &entries, 2);
        mem_copy(calling_area + 10, &next, 2);
        mem_copy(calling_area + 12, &reserved, 4);
        mem_copy(calling_area + 16, &entry, 8);
        call.calling_area = calling_area;
        call.rax = 1; // core protocol, PVALIDATE
        call.rcx = calling_area_physical + 8;
        int status = CC_EAGAIN;
        // Repeats only while the answer is incomplete or busy. If the limit runs out, status is
        // still CC_EAGAIN and the guest terminates below.
        for (uint32_t attempt = 0; attempt < SVSM_RETRY_LIMIT && status == CC_EAGAIN; attempt++)
            status = svsm_msr_call(&call);
        interrupts_restore(interrupts);
        ok = status == 0;
    }
    if (!ok)
        guest_terminate_request(REASON_SET_BOOT, REASON_PVALIDATE);
    // Reads the first and last byte of the page. This is limited to validation, because touching a
    // page just made invalid would fault.
    if (validate && touch_after_validate) {
        memory_touch((const volatile uint8_t *)(uintptr_t)virtual_address);
        memory_touch((const volatile uint8_t *)(uintptr_t)(virtual_address + 4095));
    }
}
