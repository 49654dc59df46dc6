// AMD SEV, SEV-ES and SEV-SNP guest support of the unpacking side: detection, the encryption-bit
// checks, the guest set-up (`sev_setup`), SNP CPUID, page-state changes and the boot GHCB page.
// The entry points the other modules call are declared in cc-guest.h.
#pragma once

#include <stdint.h>

#include "cc-guest.h"
#include "ghcb.h"

struct boot_param_page;

// ---------------------------------------------------------------- state (2.140)
extern uint64_t cbit_probe_slot;
extern uint8_t touch_after_validate;

inline constexpr uint64_t SEV_STATUS_SEV = 1u << 0;
inline constexpr uint64_t SEV_STATUS_ES = 1u << 1;
inline constexpr uint64_t SEV_STATUS_SNP = 1u << 2;
inline constexpr uint64_t SEV_STATUS_SECURE_TSC = 1u << 11;
// SEV_STATUS bits this guest code does not implement.
inline constexpr uint64_t SNP_UNSUPPORTED_FEATURES = UINT64_C(0xFFFFFFFFFF7DB478);
// RDRAND is asked at most this often for one value.
inline constexpr uint32_t RDRAND_RETRY_LIMIT = 64;

uint64_t sev_status_read();
uint64_t snp_missing_features_mask(uint64_t status);
bool sev_es_cpu_gate();
uint64_t sev_cbit_check(uint64_t top_table);

// ---------------------------------------------------------------- SNP set-up (2.142)
struct __attribute__((packed)) cc_blob {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved;
    uint64_t secrets_physical;
    uint32_t secrets_length;
    uint32_t reserved2;
    uint64_t cpuid_physical;
    uint32_t cpuid_length;
    uint32_t reserved3;
};
static_assert(sizeof(cc_blob) == 40);
inline constexpr uint32_t CC_BLOB_MAGIC = 0x45444d41; // "AMDE"

struct snp_cpuid_entry {
    uint32_t leaf, subleaf;
    uint64_t xcr0_in, xss_in;
    uint32_t eax, ebx, ecx, edx;
    uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);
inline constexpr uint32_t SNP_CPUID_ENTRIES_MAX = 64;
struct snp_cpuid_table {
    uint32_t count;
    uint32_t reserved[3];
    snp_cpuid_entry entries[SNP_CPUID_ENTRIES_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 3088);

// The SNP secrets page fields read here.
inline constexpr uint32_t SECRETS_SVSM_SIZE = 0x148, SECRETS_SVSM_CAA = 0x150, SECRETS_SVSM_GUEST_VMPL = 0x15c;

extern const uint8_t cc_blob_table_guid[16];
extern snp_cpuid_table snp_cpuid_copy;
extern uint32_t cpuid_table_std_max, cpuid_table_hyp_max, cpuid_table_ext_max;
// Sets the three maxima from the leaves 0, 0x40000000 and 0x80000000 of snp_cpuid_copy (0 where
// the table lacks one).
void cpuid_table_ranges_record();
extern uint8_t snp_probed;
extern ghcb_page *boot_ghcb;
extern uint8_t boot_ghcb_setting_up; // ghcb_boot_setup is under way
extern ghcb_page boot_ghcb_page;

bool snp_guest_probe();
void snp_accept_range(uint64_t start, uint64_t end);
int snp_cpuid_lookup(void (*callback)(void *context, cpuid_request *request), void *context,
                     cpuid_request *request);
void snp_cpuid_hv_callback(void *context, cpuid_request *request);
// CPUID as it is answered where no GHCB page serves: from the SNP CPUID table, else through the
// MSR protocol (the first-stage #VC handler). 0, or the error of the table or the protocol.
int cpuid_without_ghcb(cpuid_request *request);
// Sets the boot GHCB up once: true when it is (or already was) set up.
bool ghcb_boot_setup();
const snp_cpuid_table *snp_cpuid_table_get();
