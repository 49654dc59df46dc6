// The guest side of the GHCB protocol (guest-hypervisor communication block, protocol versions 1
// and 2) for SEV-ES and SEV-SNP guests: the MSR protocol, guest termination, full-GHCB calls,
// CPUID through either channel, GHCB registration, calls into an SVSM and page validation.
#pragma once

#include <stdint.h>

#include "insn-decoder.h"

// ---------------------------------------------------------------- MSRs and MSR-protocol messages
inline constexpr uint32_t MSR_SEV_STATUS = 0xc0010131;
inline constexpr uint32_t MSR_GHCB = 0xc0010130;
inline constexpr uint32_t MSR_SVSM_CAA = 0xc001f000;

enum : uint64_t {
    GHCB_MSR_INFO_MASK = 0xfff,
    GHCB_MSR_SEV_INFO_RESPONSE = 0x001,
    GHCB_MSR_SEV_INFO_REQUEST = 0x002,
    GHCB_MSR_CPUID_REQUEST = 0x004,
    GHCB_MSR_CPUID_RESPONSE = 0x005,
    GHCB_MSR_REGISTER_REQUEST = 0x012,
    GHCB_MSR_REGISTER_RESPONSE = 0x013,
    GHCB_MSR_PSC_REQUEST = 0x014,
    GHCB_MSR_PSC_RESPONSE = 0x015,
    GHCB_MSR_VMPL_REQUEST = 0x016,
    GHCB_MSR_VMPL_RESPONSE = 0x017,
    GHCB_MSR_HV_FEATURES_REQUEST = 0x080,
    GHCB_MSR_HV_FEATURES_RESPONSE = 0x081,
    GHCB_MSR_TERMINATE_REQUEST = 0x100,
};
inline constexpr uint64_t GHCB_HV_FEATURE_SNP = 1u << 0;
inline constexpr uint64_t GHCB_HV_FEATURE_SNP_MULTI_VMPL = 1u << 5;
inline constexpr uint32_t GHCB_PROTOCOL_MIN = 1, GHCB_PROTOCOL_MAX = 2;

// ---------------------------------------------------------------- termination reasons
enum : uint32_t { REASON_SET_GENERAL = 0, REASON_SET_BOOT = 1 };
enum : uint32_t {
    REASON_GENERAL = 0,          // set 0: unsupported or failed #VC exit
    REASON_PROTOCOL_RANGE = 1,   // set 0: no GHCB protocol version in 1..2
    REASON_SNP_UNSUPPORTED = 2,  // set 0: an SEV-SNP feature this guest needs is missing
};
enum : uint32_t {
    REASON_REGISTER = 0,         // set 1: GHCB registration refused
    REASON_PSC = 1,              // page-state change refused
    REASON_PVALIDATE = 2,        // page validation failed
    REASON_NOT_VMPL0 = 3,        // lower VMPL without hypervisor support
    REASON_CPUID_TABLE = 4,      // SNP CPUID table missing or invalid
    REASON_CPUID_HV = 5,         // hypervisor CPUID request failed
    REASON_SECRETS_PAGE = 6,
    REASON_NO_SVSM = 7,
    REASON_SVSM_VMPL0 = 8,
    REASON_SVSM_CAA = 9,
};

// ---------------------------------------------------------------- the GHCB page
struct ghcb_page {
    alignas(4096) uint8_t bytes[4096];
};
enum : uint32_t {
    GHCB_RAX = 0x1f8,
    GHCB_RCX = 0x308,
    GHCB_RDX = 0x310,
    GHCB_RBX = 0x318,
    GHCB_SW_EXIT_CODE = 0x390,
    GHCB_SW_EXIT_INFO_1 = 0x398,
    GHCB_SW_EXIT_INFO_2 = 0x3a0,
    GHCB_SW_SCRATCH = 0x3a8,
    GHCB_XCR0 = 0x3e8,
    GHCB_VALID_BITMAP = 0x3f0,
    GHCB_SHARED_BUFFER = 0x800,
    GHCB_SHARED_BUFFER_SIZE = 2032,
    GHCB_PROTOCOL_VERSION = 0xffa,
    GHCB_USAGE = 0xffc,
};
inline constexpr uint64_t GHCB_EXIT_TERMINATE = 0x8000fffe;
uint64_t ghcb_get(const ghcb_page *ghcb, uint32_t offset);
void ghcb_set(ghcb_page *ghcb, uint32_t offset, uint64_t value); // also marks the field valid
bool ghcb_is_valid(const ghcb_page *ghcb, uint32_t offset);
void ghcb_mark_valid(ghcb_page *ghcb, uint32_t offset);
// Clears sw_exit_code and the whole valid bitmap.
void ghcb_invalidate(ghcb_page *ghcb);

// ---------------------------------------------------------------- records
struct cpuid_request {
    uint32_t leaf, subleaf;
    uint32_t eax, ebx, ecx, edx;
};

struct boot_exception_registers;
struct vc_context {
    boot_exception_registers *registers;
    decoded_instruction insn;
    uint64_t exception_vector;
    uint64_t error_code;
    uint64_t fault_address;
};

// The GHCB and #VC context that the stage-2 CPUID callback receives.
struct ghcb_call_pair {
    ghcb_page *ghcb;
    vc_context *context;
};

struct svsm_call_record {
    uint8_t *calling_area;
    uint64_t rax, rcx, rdx, r8, r9;
    uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};

// Results of a full-GHCB call.
enum : int32_t { GHCB_RESULT_OK = 0, GHCB_RESULT_VMM_ERROR = 2, GHCB_RESULT_DECODE_FAILED = 3, GHCB_RESULT_EXCEPTION = 4 };

// Error numbers of the 64-bit routines.
inline constexpr int32_t CC_EIO = -5, CC_EAGAIN = -11, CC_EINVAL = -22, CC_EOPNOTSUPP = -95;

// ---------------------------------------------------------------- state
extern uint16_t ghcb_protocol_version; // 0 until negotiated
extern uint8_t svsm_vmpl;              // 0: no SVSM
extern uint64_t svsm_caa_address;

// ---------------------------------------------------------------- routines
[[noreturn]] void guest_terminate_request(uint32_t set, uint32_t code);
bool ghcb_protocol_negotiate();
uint64_t hv_features_query();
int ghcb_msr_cpuid(cpuid_request *request);
void ghcb_register(uint64_t ghcb_physical);
int32_t ghcb_exit_call(ghcb_page *ghcb, vc_context *context, uint64_t exit_code, uint64_t exit_info_1,
                       uint64_t exit_info_2);
int32_t ghcb_exit_info_check(ghcb_page *ghcb, vc_context *context);
void ghcb_cpuid_request(void *pair, cpuid_request *request);
int svsm_msr_call(svsm_call_record *call);
void svsm_call_vmgexit(svsm_call_record *call, uint8_t *pending);
int svsm_result_to_errno(const svsm_call_record *call);
// Validates (true) or rescinds one 4 KiB page; returns only on success.
void pvalidate_page(uint64_t virtual_address, uint64_t physical_address, bool validate, uint8_t *calling_area,
                    uint64_t calling_area_physical);

// Leaves whose answer depends on the subleaf.
bool cpuid_leaf_takes_subleaf(uint32_t leaf);

// An SVSM answering "busy" or "incomplete" is asked again at most this many times.
inline constexpr uint32_t SVSM_RETRY_LIMIT = 1024;
