// The 64-bit #VC handlers (see vc.h).
#include "vc.h"

#include "acpi.h"
#include "boot-string.h"
#include "cc-guest.h"
#include "cc-seams.h"
#include "early-console.h"
#include "insn-decoder.h"
#include "paging-mode.h"
#include "sev.h"

namespace {

// Does not return, so the code after a failed check can rely on that check having held.
[[noreturn]] void vc_terminate() { guest_terminate_request(REASON_SET_GENERAL, REASON_GENERAL); }

// CPUID answers are 32-bit register writes: zero-extended, whatever the hypervisor put above.
void set_cpuid_result(boot_exception_registers *r, const cpuid_request &c) {
    r->rax = c.eax;
    r->rbx = c.ebx;
    r->rcx = c.ecx;
    r->rdx = c.edx;
}

// A #VC arises only in an SEV-ES guest, so a CPUID answer that denies SEV contradicts the
// exception itself. The highest extended leaf must reach 0x8000001f (0x8000001e is refused), and
// that leaf must have bit 1, SEV, set. Other leaves pass unchecked.
bool sev_answer_plausible(uint32_t leaf, uint32_t eax) {
    if (leaf == 0x80000000 && eax <= 0x8000001e)
        return false;
    if (leaf == 0x8000001f && !(eax & 2))
        return false;
    return true;
}

// The exit code comes from outside the instruction stream, so the stage-2 handler compares it with
// the decoded bytes before emulating anything.
bool opcode_is(const decoded_instruction &insn, uint8_t first, uint8_t second) {
    return insn.opcode.count == 2 && insn.opcode.bytes[0] == first && insn.opcode.bytes[1] == second;
}

// The count and index registers of a string instruction are those of its address size.
uint64_t address_mask(uint32_t address_size) {
    return address_size == 2 ? 0xffff : address_size == 4 ? 0xffffffff : ~UINT64_C(0);
}
// A 16-bit update keeps the upper bits: old 0x12345678 with value 0x10000 gives 0x12340000.
uint64_t register_update(uint64_t old, uint64_t value, uint32_t address_size) {
    if (address_size == 2)
        return (old & ~UINT64_C(0xffff)) | (value & 0xffff);
    return value & address_mask(address_size); // a 32-bit write clears the upper half
}

void vc_cpuid(vc_context *context, ghcb_page *ghcb) {
    boot_exception_registers *r = context->registers;
    cpuid_request c = {(uint32_t)r->rax, (uint32_t)r->rcx, 0, 0, 0, 0};
    ghcb_call_pair pair = {ghcb, context};
    // The lookup is tried first and gets the GHCB call for whatever it has to ask the hypervisor.
    // Only CC_EOPNOTSUPP leads on to the plain GHCB exit below; any other failure is final.
    const int status = snp_cpuid_lookup(ghcb_cpuid_request, &pair, &c);
    if (status == 0) {
        set_cpuid_result(r, c);
        return;
    }
    if (status != CC_EOPNOTSUPP)
        vc_terminate();
    ghcb_set(ghcb, GHCB_RAX, r->rax);
    ghcb_set(ghcb, GHCB_RCX, r->rcx);
    // XGETBV faults unless CR4.OSXSAVE (bit 18) is set, so without it the value passed is 1, x87
    // state only. The hypervisor needs XCR0 because some CPUID sizes depend on it.
    ghcb_set(ghcb, GHCB_XCR0, (cr4_read() & (1u << 18)) ? xgetbv(0) : 1);
    // A successful exit does not prove that the registers were filled in, so each must also be
    // marked valid before it is read.
    if (ghcb_exit_call(ghcb, context, VC_EXIT_CPUID, 0, 0) != GHCB_RESULT_OK || !ghcb_is_valid(ghcb, GHCB_RAX) ||
        !ghcb_is_valid(ghcb, GHCB_RBX) || !ghcb_is_valid(ghcb, GHCB_RCX) || !ghcb_is_valid(ghcb, GHCB_RDX))
        vc_terminate();
    c.eax = (uint32_t)ghcb_get(ghcb, GHCB_RAX);
    c.ebx = (uint32_t)ghcb_get(ghcb, GHCB_RBX);
    c.ecx = (uint32_t)ghcb_get(ghcb, GHCB_RCX);
    c.edx = (uint32_t)ghcb_get(ghcb, GHCB_RDX);
    set_cpuid_result(r, c);
}

void vc_rdtsc(vc_context *context, ghcb_page *ghcb, uint64_t exit_code) {
    // With Secure TSC the guest reads its counter without the hypervisor's help, so an intercepted
    // read is not answered.
    if (sev_status & SEV_STATUS_SECURE_TSC)
        vc_terminate();
    const bool rdtscp = exit_code == VC_EXIT_RDTSCP;
    // RCX is required only for RDTSCP, which returns the processor's TSC_AUX value there; RDTSC
    // must leave rcx alone.
    if (ghcb_exit_call(ghcb, context, exit_code, 0, 0) != GHCB_RESULT_OK || !ghcb_is_valid(ghcb, GHCB_RAX) ||
        !ghcb_is_valid(ghcb, GHCB_RDX) || (rdtscp && !ghcb_is_valid(ghcb, GHCB_RCX)))
        vc_terminate();
    boot_exception_registers *r = context->registers;
    r->rax = (uint32_t)ghcb_get(ghcb, GHCB_RAX);
    r->rdx = (uint32_t)ghcb_get(ghcb, GHCB_RDX);
    if (rdtscp)
        r->rcx = (uint32_t)ghcb_get(ghcb, GHCB_RCX);
}

// Returns true when the instruction is complete (rip advances).
bool vc_ioio(vc_context *context, ghcb_page *ghcb) {
    uint64_t info;
    if (!vc_ioio_exit_info(context, &info))
        vc_terminate();
    boot_exception_registers *r = context->registers;
    const uint32_t size = (info & IOIO_DATA_8) ? 1 : (info & IOIO_DATA_16) ? 2 : 4;
    const uint64_t width_mask = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;

    if (!(info & IOIO_STRING)) {
        // The hypervisor gets only the bytes being written, and zero for an IN, so the rest of rax
        // is not disclosed.
        ghcb_set(ghcb, GHCB_RAX, (info & IOIO_TYPE_IN) ? 0 : r->rax & width_mask);
        if (ghcb_exit_call(ghcb, context, VC_EXIT_IOIO, info, 0) != GHCB_RESULT_OK)
            vc_terminate();
        if (info & IOIO_TYPE_IN) {
            if (!ghcb_is_valid(ghcb, GHCB_RAX))
                vc_terminate();
            // As the processor writes the register: AL and AX leave the bits above them, a 32-bit
            // IN clears the upper half.
            const uint64_t kept = size == 4 ? 0 : r->rax & ~width_mask;
            // With rax 0x1122334455667788 and 0xab read, a byte IN gives 0x11223344556677ab and a
            // 32-bit IN gives 0xab.
            r->rax = kept | (ghcb_get(ghcb, GHCB_RAX) & width_mask);
        }
        return true;
    }

    const uint32_t asize = context->insn.address_size;
    const uint64_t amask = address_mask(asize);
    const bool rep = (info & IOIO_REP) != 0;
    const uint64_t counter = r->rcx & amask;
    const uint64_t batch = GHCB_SHARED_BUFFER_SIZE / size;
    // One exit moves at most what the shared buffer holds; a longer rep is finished by running the
    // instruction again.
    const uint64_t count = rep ? (counter < batch ? counter : batch) : 1;
    const bool down = (r->rflags & (1u << 10)) != 0;
    uint8_t *shared = ghcb->bytes + GHCB_SHARED_BUFFER;
    const bool in = (info & IOIO_TYPE_IN) != 0;
    const uint64_t index = (in ? r->rdi : r->rsi) & amask;

    // Addresses wrap at the address size: with 16-bit addressing, index 0xfffe and size 2, element
    // 1 lies at 0.
    auto element = [&](uint64_t i) -> uint8_t * {
        const uint64_t address = (down ? index - i * size : index + i * size) & amask;
        uint8_t *p = (uint8_t *)phys_map(address, size);
        if (!p)
            vc_terminate();
        return p;
    };
    // Data passes through the shared buffer because the hypervisor cannot read the guest's
    // encrypted memory. OUT must fill it before the exit, and IN can empty it only afterwards.
    // Elements lie there in transfer order, even when the direction flag makes the addresses
    // descend.
    if (!in)
        for (uint64_t i = 0; i < count; i++)
            mem_copy(shared + i * size, element(i), size);
    ghcb_set(ghcb, GHCB_SW_SCRATCH, (uint64_t)(uintptr_t)shared);
    if (ghcb_exit_call(ghcb, context, VC_EXIT_IOIO, info, count) != GHCB_RESULT_OK)
        vc_terminate();
    if (in)
        for (uint64_t i = 0; i < count; i++)
            mem_copy(element(i), shared + i * size, size);
    const uint64_t moved = count * size;
    const uint64_t next = down ? index - moved : index + moved;
    if (in)
        r->rdi = register_update(r->rdi, next, asize);
    else
        r->rsi = register_update(r->rsi, next, asize);
    if (!rep)
        return true;
    // Storing the remaining count together with the advanced index makes the instruction
    // resumable. If the buffer held 1000 elements, a count of 2500 would become 1500, 500 and 0
    // over three exceptions, and only the third would return true and let rip advance.
    r->rcx = register_update(r->rcx, counter - count, asize);
    return (counter - count) == 0;
}

} // namespace

// Built from the decoded instruction and the saved rdx alone. `exit_info` is written only on
// success.
bool vc_ioio_exit_info(const vc_context *context, uint64_t *exit_info) {
    const decoded_instruction &insn = context->insn;
    if (insn.opcode.count != 1)
        return false;
    const uint8_t op = insn.opcode.bytes[0];
    const uint64_t dx_port = (context->registers->rdx & 0xffff) << 16;
    // The port belongs in bits 16 to 31; the mask keeps an immediate above 0x7f from spilling
    // higher if it was sign-extended.
    const uint64_t imm_port = (uint64_t)(insn.immediate1.value & 0xff) << 16;
    uint64_t info;
    switch (op) {
    case 0x6c: case 0x6d: info = dx_port | IOIO_TYPE_IN | IOIO_STRING | IOIO_SEG_ES; break;
    case 0x6e: case 0x6f: info = dx_port | IOIO_STRING | IOIO_SEG_DS; break;
    case 0xe4: case 0xe5: info = imm_port | IOIO_TYPE_IN; break;
    case 0xe6: case 0xe7: info = imm_port; break;
    case 0xec: case 0xed: info = dx_port | IOIO_TYPE_IN; break;
    case 0xee: case 0xef: info = dx_port; break;
    default: return false;
    }
    // Even opcodes move a byte, odd ones a word or doubleword; a 64-bit operand size still means
    // 32 bits. For 0xec with port 0x3f8 and 64-bit addressing the result is 0x03f80211.
    if (!(op & 1))
        info |= IOIO_DATA_8;
    else
        info |= insn.operand_size == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    info |= insn.address_size == 2 ? IOIO_ADDR_16 : insn.address_size == 4 ? IOIO_ADDR_32 : IOIO_ADDR_64;
    decoded_instruction copy = insn;
    if (x86_has_rep_prefix(&copy))
        info |= IOIO_REP;
    *exit_info = info;
    return true;
}

int32_t vc_fetch_decode(vc_context *context) {
    uint8_t buffer[X86_MAX_INSN_LENGTH];
    // Copies the maximum instruction length however short the instruction is, so that many bytes
    // from rip on must be readable.
    mem_copy(buffer, (const void *)(uintptr_t)context->registers->rip, sizeof buffer);
    return x86_decode_all(&context->insn, buffer, sizeof buffer, 1) == 0 ? 0 : GHCB_RESULT_DECODE_FAILED;
}

extern "C" void vc_stage1_handler(boot_exception_registers *r, uint64_t exit_code) {
    const uint8_t *code = (const uint8_t *)(uintptr_t)r->rip;
    // No GHCB is used at this stage, so CPUID is the one exit handled, and the bytes at rip must
    // confirm it.
    if (exit_code != VC_EXIT_CPUID || code[0] != 0x0f || code[1] != 0xa2)
        vc_terminate();
    cpuid_request c = {(uint32_t)r->rax, (uint32_t)r->rcx, 0, 0, 0, 0};
    if (cpuid_without_ghcb(&c) != 0)
        vc_terminate();
    set_cpuid_result(r, c);
    if (!sev_answer_plausible(c.leaf, c.eax))
        vc_terminate();
    // CPUID is two bytes long; without this step the return would run it again and raise the same
    // exception.
    r->rip += 2;
}

extern "C" void vc_stage2_handler(boot_exception_registers *r, uint64_t exit_code) {
    // The GHCB is set up on the first exception that needs it and reused by later ones.
    if (!boot_ghcb && !ghcb_boot_setup())
        vc_terminate();
    ghcb_page *ghcb = boot_ghcb;
    // Clears what the previous exit left valid, so that old fields are not mistaken for part of
    // this request or its answer.
    ghcb_invalidate(ghcb);
    vc_context context;
    mem_fill(&context, 0, sizeof context);
    context.registers = r;
    // These codes stand for intercepted exceptions, not for an instruction to emulate, so they end
    // before anything is decoded.
    if (exit_code >= VC_EXIT_EXCEPTION_FIRST && exit_code <= VC_EXIT_EXCEPTION_LAST)
        vc_terminate();
    if (vc_fetch_decode(&context) != 0)
        vc_terminate();
    const decoded_instruction &insn = context.insn;
    bool complete = true;
    switch (exit_code) {
    case VC_EXIT_CPUID:
        if (!opcode_is(insn, 0x0f, 0xa2))
            vc_terminate();
        vc_cpuid(&context, ghcb);
        break;
    case VC_EXIT_RDTSC:
        if (!opcode_is(insn, 0x0f, 0x31))
            vc_terminate();
        vc_rdtsc(&context, ghcb, exit_code);
        break;
    case VC_EXIT_RDTSCP:
        // 0f 01 is shared by a whole group of instructions; only ModRM 0xf9 makes it RDTSCP.
        if (!opcode_is(insn, 0x0f, 0x01) || insn.modrm.count != 1 || (insn.modrm.value & 0xff) != 0xf9)
            vc_terminate();
        vc_rdtsc(&context, ghcb, exit_code);
        break;
    case VC_EXIT_IOIO:
        // No opcode test is needed here, as vc_ioio ends the guest when vc_ioio_exit_info does not
        // know the opcode.
        complete = vc_ioio(&context, ghcb);
        break;
    default:
        vc_terminate();
    }
    // An unfinished rep leaves rip in place, so returning runs the instruction again with the
    // updated registers.
    if (complete)
        r->rip += insn.length;
}

#if KELVARN_HOST
// The routines of vc-entry.S, inert on the host (tests call the handlers directly).
extern "C" {
uint32_t sev_cbit_position() { return 0; }
void idt_load_32() {}
void sev_cbit_check_32() {}
void vc_stage1_entry_stub() { cpu_halt_forever(); }
void vc_stage2_entry_stub() { cpu_halt_forever(); }
}
#endif
