// A simulated confidential-computing platform for host tests: a processor (CPUID, MSRs, RDRAND,
// PVALIDATE with per-page validation state, RMPADJUST, control registers) and a hypervisor that
// answers VMGEXIT with AMD's published GHCB protocol (versions 1 and 2): the MSR protocol and
// full-GHCB calls, with an SVSM behind the SNP run-VMPL request that follows the SVSM core
// protocol's PVALIDATE call. A guest termination request ends the guest: the simulation records
// the reason and jumps back to the test (`run_guest`).
#pragma once

#include <setjmp.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "cc-seams.h"
#include "cpu-features.h"
#include "ghcb.h"
#include "paging-mode.h"
#include "random.h"
#include "sev.h"

// Plays the processor and hypervisor for guest code that runs as ordinary host code. Building a
// `SimPlatform` fills the global hook tables with functions that reach the object through
// `current()`. A test sets the fields to choose answers or failures, runs the guest code inside
// `run_guest`, and then reads what was recorded. The GHCB MSR value is the mailbox: the guest
// writes a request, `exit_to_hypervisor` decodes it and puts the response in the same field.
struct SimCpuidRegs {
    uint32_t eax, ebx, ecx, edx;
};

// Keep one alive at a time: building a second one takes over `current()` and resets the guest's
// globals, and destroying either clears the hooks for both.
struct SimPlatform {
    // ---- processor
    std::map<std::pair<uint32_t, uint32_t>, SimCpuidRegs> cpuid; // (leaf, subleaf)
    std::map<uint32_t, uint64_t> msrs;
    bool rdrand = true;
    uint32_t rdrand_failures = 0; // RDRAND fails this many times before succeeding
    uint64_t rdrand_value = 0x0123456789abcdefull;
    uint32_t rmpadjust_result = 0; // non-zero: not running at VMPL 0
    // Keyed by page address with the low 12 bits cleared, while `pvalidations` keeps each address
    // as it was passed, in call order.
    std::map<uint64_t, bool> validated;
    std::vector<std::pair<uint64_t, bool>> pvalidations;

    // ---- hypervisor
    uint64_t ghcb_msr = 0;
    uint16_t hv_min = 1, hv_max = 2;
    // The response codes are fields so that a test can make the hypervisor answer with the wrong
    // one.
    uint64_t sev_info_code = GHCB_MSR_SEV_INFO_RESPONSE;
    uint64_t hv_features = GHCB_HV_FEATURE_SNP | GHCB_HV_FEATURE_SNP_MULTI_VMPL;
    uint64_t hv_features_code = GHCB_MSR_HV_FEATURES_RESPONSE;
    bool cpuid_msr_fails = false;
    bool refuse_register = false;
    uint64_t registered_frame = 0;
    bool refuse_psc = false;
    std::map<uint64_t, int> page_state; // frame -> 1 private, 2 shared
    std::vector<uint64_t> msr_requests; // every MSR-protocol request code seen
    // Full-GHCB calls other than termination: the handler fills the page like a hypervisor.
    std::function<void(ghcb_page *)> full_ghcb;
    uint32_t full_calls = 0;

    // ---- SVSM
    uint32_t svsm_busy = 0; // answers "busy" this many times first
    uint32_t svsm_calls = 0;
    uint64_t svsm_result = 0;

    // ---- termination
    bool terminated = false;
    uint32_t term_set = 0, term_code = 0;
    bool term_through_ghcb = false;
    uint64_t term_info2 = 0;
    // Valid only while `run_guest` is on the stack, so guest code that may terminate must be run
    // through it.
    jmp_buf exit_point;

    // A static inside the function gives the header one shared pointer without a definition in a
    // source file.
    static SimPlatform *&current() {
        static SimPlatform *p;
        return p;
    }

    SimPlatform() {
        current() = this;
        cc_host_hooks = {};
        cc_host_hooks.msr_read = [](uint32_t msr) { return current()->read_msr(msr); };
        cc_host_hooks.msr_write = [](uint32_t msr, uint64_t v) { current()->write_msr(msr, v); };
        cc_host_hooks.vmgexit = [] { current()->exit_to_hypervisor(); };
        cc_host_hooks.pvalidate = [](uint64_t a, uint32_t, uint32_t v, bool *unchanged) {
            return current()->do_pvalidate(a, v != 0, unchanged);
        };
        cc_host_hooks.rmpadjust = [](uint64_t, uint32_t, uint64_t) { return current()->rmpadjust_result; };
        cc_host_hooks.svsm_call = [](const uint64_t in[5], uint64_t out[5], uint8_t *pending) {
            current()->svsm(in, out, pending);
        };
        cc_host_hooks.interrupts = true;
        paging_host_cr4 = 0;
        cpu_host_hooks = {};
        cpu_host_hooks.cpuid = [](uint32_t leaf, uint32_t sub, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
            const SimCpuidRegs r = current()->query(leaf, sub);
            *a = r.eax, *b = r.ebx, *c = r.ecx, *d = r.edx;
        };
        cpu_feature_words = {};
        random_host_hooks = {};
        random_host_hooks.rdrand = [](uint64_t *v) {
            SimPlatform *p = current();
            // With `rdrand_failures` at 2, two reads return false and leave the output alone, and
            // the third delivers the value.
            if (p->rdrand_failures) {
                p->rdrand_failures--;
                return false;
            }
            *v = p->rdrand_value;
            return true;
        };
        reset_guest_state();
    }
    ~SimPlatform() {
        cc_host_hooks = {};
        paging_host_cr4 = 0;
        cpu_host_hooks = {};
        random_host_hooks = {};
        cpu_feature_words = {};
        reset_guest_state();
        current() = nullptr;
    }

    // Guest code keeps its findings in globals. They are cleared before and after each platform so
    // that one test's results do not pass for another's.
    static void reset_guest_state() {
        sev_status = 0;
        memory_encryption_mask = 0;
        ghcb_protocol_version = 0;
        svsm_vmpl = 0;
        svsm_caa_address = 0;
        snp_probed = 0;
        boot_ghcb = nullptr;
        boot_ghcb_setting_up = 0;
        touch_after_validate = 0;
        memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
        cpuid_table_std_max = cpuid_table_hyp_max = cpuid_table_ext_max = 0;
    }

    // A processor with SEV support (encryption bit `cbit`) and the given SEV_STATUS.
    void sev_processor(uint64_t status, uint32_t cbit = 51) {
        cpuid[{0, 0}] = {0xd, 0, 0, 0};
        cpuid[{0x80000000, 0}] = {0x80000021, 0, 0, 0};
        // The encryption bit position is in the low six bits of EBX. Bit 31 is set beside it, so
        // the guest has to mask the register before using it as a bit number.
        cpuid[{0x8000001f, 0}] = {0x1000f, cbit | (1u << 31), 0, 0};
        // Bit 30 of ECX announces RDRAND. `rdrand` is read at this moment, so a test must change
        // it before calling `sev_processor`.
        cpuid[{1, 0}] = {0, 0, rdrand ? 1u << 30 : 0, 0};
        msrs[MSR_SEV_STATUS] = status;
    }

    SimCpuidRegs query(uint32_t leaf, uint32_t sub) const {
        auto it = cpuid.find({leaf, sub});
        // An unlisted subleaf falls back to subleaf 0, and an unlisted leaf reads as zeros.
        if (it == cpuid.end())
            it = cpuid.find({leaf, 0});
        return it == cpuid.end() ? SimCpuidRegs{} : it->second;
    }
    uint64_t read_msr(uint32_t msr) {
        if (msr == MSR_GHCB)
            return ghcb_msr;
        auto it = msrs.find(msr);
        return it == msrs.end() ? 0 : it->second;
    }
    void write_msr(uint32_t msr, uint64_t v) {
        if (msr == MSR_GHCB)
            ghcb_msr = v;
        else
            msrs[msr] = v;
    }
    uint32_t do_pvalidate(uint64_t address, bool validate, bool *unchanged) {
        pvalidations.push_back({address, validate});
        // A page seen for the first time starts as not validated. Validating it twice therefore
        // reports a change first and `unchanged` the second time, which is why the comparison
        // comes before the update.
        bool &state = validated[address & ~0xfffull];
        *unchanged = state == validate;
        state = validate;
        return 0;
    }

    [[noreturn]] void terminate(uint32_t set, uint32_t code, bool through_ghcb, uint64_t info2) {
        terminated = true;
        term_set = set;
        term_code = code;
        term_through_ghcb = through_ghcb;
        term_info2 = info2;
        // The jump does not unwind the guest's frames, so objects there that need their
        // destructors must not be live at this point.
        longjmp(exit_point, 1);
    }

    void exit_to_hypervisor() {
        // The low 12 bits select the protocol. When they are zero the rest is the address of a
        // page-aligned GHCB, which on the host is an ordinary pointer.
        const uint64_t info = ghcb_msr & GHCB_MSR_INFO_MASK;
        if (info == 0 && ghcb_msr) {
            ghcb_page *ghcb = (ghcb_page *)(uintptr_t)ghcb_msr;
            full_calls++;
            if (ghcb_get(ghcb, GHCB_SW_EXIT_CODE) == GHCB_EXIT_TERMINATE) {
                // The low four bits are the reason set and the next eight the code: 0x21 means set
                // 1, code 2.
                const uint64_t i1 = ghcb_get(ghcb, GHCB_SW_EXIT_INFO_1);
                terminate(i1 & 0xf, (i1 >> 4) & 0xff, true, ghcb_get(ghcb, GHCB_SW_EXIT_INFO_2));
            }
            if (full_ghcb)
                full_ghcb(ghcb);
            return;
        }
        msr_requests.push_back(info);
        switch (info) {
        case GHCB_MSR_SEV_INFO_REQUEST:
            ghcb_msr = (uint64_t)hv_max << 48 | (uint64_t)hv_min << 32 | sev_info_code;
            break;
        case GHCB_MSR_CPUID_REQUEST: {
            // The leaf is in the upper half and bits 30 and 31 pick the register, 0 for EAX up to
            // 3 for EDX. One exit returns one register, so a full leaf takes four. The request has
            // no room for a subleaf, hence the 0.
            const SimCpuidRegs r = query((uint32_t)(ghcb_msr >> 32), 0);
            const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
            ghcb_msr = (uint64_t)regs[(ghcb_msr >> 30) & 3] << 32 |
                       (cpuid_msr_fails ? GHCB_MSR_CPUID_REQUEST : GHCB_MSR_CPUID_RESPONSE);
            break;
        }
        case GHCB_MSR_REGISTER_REQUEST:
            registered_frame = ghcb_msr >> 12;
            // A refusal still carries the normal response code but names another frame, so the
            // guest must compare the frame as well.
            ghcb_msr = refuse_register ? GHCB_MSR_REGISTER_RESPONSE | ((registered_frame + 1) << 12)
                                       : GHCB_MSR_REGISTER_RESPONSE | (registered_frame << 12);
            break;
        case GHCB_MSR_PSC_REQUEST: {
            // The frame number fills bits 12 to 51 and the operation starts at bit 52.
            const uint64_t frame = (ghcb_msr >> 12) & ((1ull << 40) - 1);
            const int op = (int)((ghcb_msr >> 52) & 0xf);
            if (!refuse_psc)
                page_state[frame] = op;
            // The upper half is the error code, and any non-zero value there means the change was
            // refused.
            ghcb_msr = GHCB_MSR_PSC_RESPONSE | (refuse_psc ? 1ull << 32 : 0);
            break;
        }
        case GHCB_MSR_HV_FEATURES_REQUEST:
            ghcb_msr = hv_features << 12 | hv_features_code;
            break;
        case GHCB_MSR_TERMINATE_REQUEST:
            // `terminate` does not return, so this case cannot run on into the default.
            terminate((ghcb_msr >> 12) & 0xf, (ghcb_msr >> 16) & 0xff, false, 0);
        default:
            ghcb_msr = 0xfff; // unknown request
        }
    }

    // The SVSM's core-protocol PVALIDATE (call 1): the request in the calling area at rcx.
    void svsm(const uint64_t in[5], uint64_t out[5], uint8_t *pending) {
        svsm_calls++;
        // The guest must have written the run-VMPL request to the MSR before the call. Otherwise
        // `out` and `pending` stay untouched, and the pending flag shows that the call was not
        // taken.
        if ((ghcb_msr & GHCB_MSR_INFO_MASK) != GHCB_MSR_VMPL_REQUEST) {
            ghcb_msr = 0xfff;
            return;
        }
        ghcb_msr = GHCB_MSR_VMPL_RESPONSE;
        if (svsm_busy) {
            svsm_busy--;
            out[0] = 0x80000007;
            *pending = 0;
            return;
        }
        if (in[0] == 1) {
            const uint8_t *req = (const uint8_t *)(uintptr_t)in[1];
            uint64_t entry;
            // The first entry follows an 8-byte header, and it is the only one handled. Its low 12
            // bits are flags, with bit 2 asking for validation: 0x5004 validates the page at
            // 0x5000.
            memcpy(&entry, req + 8, 8);
            bool unchanged;
            do_pvalidate(entry & ~0xfffull, (entry >> 2) & 1, &unchanged);
            // An unchanged page takes precedence over `svsm_result`. A failure set there is
            // returned after the simulated state has already been updated.
            out[0] = unchanged ? 0x80001010 : svsm_result;
        } else {
            out[0] = 0x80000002;
        }
        *pending = 0;
    }

    // Runs the guest code; true when it finished, false when it asked to be terminated.
    template <typename F> bool run_guest(F &&f) {
        // Just this flag is reset; counters and recorded requests add up over several runs on one
        // platform.
        terminated = false;
        // setjmp returns 0 when first called and 1 when `terminate` jumps back, which leads to the
        // false below.
        if (setjmp(exit_point) == 0) {
            f();
            return true;
        }
        return false;
    }
};
