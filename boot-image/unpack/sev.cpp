// AMD SEV guest support: detection and the encryption-bit checks, the guest set-up, SNP CPUID,
// page-state changes and the boot GHCB page (see sev.h).
#include "sev.h"

#include "acpi.h"
#include "boot-params.h"
#include "boot-string.h"
#include "cc-seams.h"
#include "cpu-features.h"
#include "early-console.h"
#include "paging-mode.h"
#include "ident-map.h"
#include "insn-decoder.h"
#include "precopy.h"
#include "random.h"

// Written by the 32-bit entry and by sev_setup before the image copies itself, and read on by
// the copy (the GHCB protocol's state is in ghcb.cpp).
extern "C" {
PRECOPY_STATE uint64_t sev_status = 0;
PRECOPY_STATE uint64_t memory_encryption_mask = 0;
}
PRECOPY_STATE uint64_t cbit_probe_slot = 0;
PRECOPY_STATE uint8_t touch_after_validate = 0;
PRECOPY_STATE snp_cpuid_table snp_cpuid_copy = {};
PRECOPY_STATE uint32_t cpuid_table_std_max = 0;
PRECOPY_STATE uint32_t cpuid_table_hyp_max = 0;
PRECOPY_STATE uint32_t cpuid_table_ext_max = 0;

// 067b1f5f-cf26-44c5-8554-93d777912d42
const uint8_t cc_blob_table_guid[16] = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                                        0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
uint8_t snp_probed;
ghcb_page *boot_ghcb;
uint8_t boot_ghcb_setting_up;
// Before the copy the page is only the privilege test's operand; the GHCB is set up in the copy.
PRECOPY_SCRATCH ghcb_page boot_ghcb_page;

namespace {

constexpr uint32_t LEAF_EXT_MAX = 0x80000000, LEAF_SEV = 0x8000001f;
constexpr uint32_t SEV_CPUID_SUPPORTED = 1u << 1;
constexpr uint32_t SEV_CPUID_SVSM_PRESENT = 1u << 28;
constexpr uint64_t CR4_PGE = 1u << 7, CR4_OSXSAVE = 1u << 18, CR4_PKE = 1u << 22;
constexpr uint32_t MSR_IA32_XSS = 0xda0;
// The firmware's configuration-table count is read from outside: look at no more than this.
constexpr uint32_t CONFIG_TABLES_MAX = 1024;
constexpr uint32_t EXTRA_DATA_CC_BLOB = 7;
constexpr uint32_t PSC_PRIVATE = 1, PSC_SHARED = 2;
constexpr uint64_t PSC_FRAME_MASK = UINT64_C(0xFFFFFFFFFF000);

// CPUID leaf 0x80000000 at least 0x8000001F and leaf 0x8000001F EAX bit 1. The 64-bit forms also
// set touch_after_validate from EBX bit 31.
bool sev_detect(uint32_t *ebx_out) {
    uint32_t a, b, c, d;
    cpuid_query(LEAF_EXT_MAX, 0, &a, &b, &c, &d);
    if (a < LEAF_SEV)
        return false;
    cpuid_query(LEAF_SEV, 0, &a, &b, &c, &d);
    if (!(a & SEV_CPUID_SUPPORTED))
        return false;
    touch_after_validate = (b & (1u << 31)) == 0;
    if (ebx_out)
        *ebx_out = b;
    return true;
}

// Whether the processor has RDRAND, for the encryption-bit check. Under SEV-ES that check runs
// before CR3 holds the boot tables, where a CPUID would raise a #VC that the boot GHCB cannot
// serve (its page is neither set up nor mapped shared in the tables in use): the bit is asked the
// way the first-stage #VC handler asks.
bool rdrand_present() {
    if (!(sev_status & SEV_STATUS_ES))
        return cpu_has_feature(CPU_FEATURE_RDRAND);
    cpuid_request leaf1 = {1, 0, 0, 0, 0, 0};
    return cpuid_without_ghcb(&leaf1) == 0 && (leaf1.ecx & (1u << 30));
}

// A 64-bit random value for the encryption-bit checks: false without RDRAND, or when it gave
// nothing within the retry limit.
bool rdrand_bounded(uint64_t *value) {
    if (!rdrand_present())
        return false;
    for (uint32_t i = 0; i < RDRAND_RETRY_LIMIT; i++)
        if (rdrand_read(value))
            return true;
    return false;
}

void page_state_change(uint64_t address, uint32_t operation) {
    const uint64_t saved = msr_read(MSR_GHCB);
    msr_write(MSR_GHCB, (address & PSC_FRAME_MASK) | (uint64_t)operation << 52 | GHCB_MSR_PSC_REQUEST);
    vmgexit();
    const uint64_t response = msr_read(MSR_GHCB);
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_PSC_RESPONSE || (response >> 32))
        guest_terminate_request(REASON_SET_BOOT, REASON_PSC);
    msr_write(MSR_GHCB, saved);
}

void make_private(uint64_t address) {
    page_state_change(address, PSC_PRIVATE);
    pvalidate_page(address, address, true, (uint8_t *)(uintptr_t)svsm_caa_address, svsm_caa_address);
}

// The blob's physical address: the firmware's configuration table first, else the first type-7
// extra-data node. Both lists come from outside and are walked within bounds.
uint64_t cc_blob_find(boot_param_page *page) {
    uint64_t tables = 0;
    uint32_t count = 0;
    if (firmware_info_config_tables(page, &tables, &count) == 0) {
        if (count > CONFIG_TABLES_MAX)
            count = CONFIG_TABLES_MAX;
        const uint64_t blob = firmware_table_lookup(page, tables, count, cc_blob_table_guid);
        if (blob)
            return blob;
    }
    extra_data_cursor cursor = extra_data_begin(page);
    uint64_t address;
    while (const extra_data_node *node = extra_data_step(&cursor, &address)) {
        if (extra_data_type(node) != EXTRA_DATA_CC_BLOB)
            continue;
        const void *word = extra_data_len(node) >= 4 ? phys_map(address + 16, 4) : nullptr;
        return word ? load_unaligned<uint32_t>(word) : 0;
    }
    return 0;
}

void cpuid_table_copy(const cc_blob *blob) {
    const snp_cpuid_table *table = blob->cpuid_physical && blob->cpuid_length >= 4096
                                       ? (const snp_cpuid_table *)phys_map(blob->cpuid_physical, sizeof(snp_cpuid_table))
                                       : nullptr;
    if (!table || table->count < 1 || table->count > SNP_CPUID_ENTRIES_MAX)
        guest_terminate_request(REASON_SET_BOOT, REASON_CPUID_TABLE);
    mem_copy(&snp_cpuid_copy, table, sizeof snp_cpuid_copy);
    cpuid_table_ranges_record();
}

void svsm_checks(const cc_blob *blob) {
    const uint8_t *secrets = blob->secrets_physical && blob->secrets_length == 4096
                                 ? (const uint8_t *)phys_map(blob->secrets_physical, 4096)
                                 : nullptr;
    if (!secrets)
        guest_terminate_request(REASON_SET_BOOT, REASON_SECRETS_PAGE);
    uint64_t area_size, caa;
    mem_copy(&area_size, secrets + SECRETS_SVSM_SIZE, 8);
    mem_copy(&caa, secrets + SECRETS_SVSM_CAA, 8);
    const uint8_t vmpl = secrets[SECRETS_SVSM_GUEST_VMPL];
    if (!area_size)
        guest_terminate_request(REASON_SET_BOOT, REASON_NO_SVSM);
    if (!vmpl)
        guest_terminate_request(REASON_SET_BOOT, REASON_SVSM_VMPL0);
    svsm_vmpl = vmpl;
    if (caa & 0xfff)
        guest_terminate_request(REASON_SET_BOOT, REASON_SVSM_CAA);
    svsm_caa_address = caa;
    for (uint32_t i = 0; i < snp_cpuid_copy.count; i++)
        if (snp_cpuid_copy.entries[i].leaf == LEAF_SEV)
            snp_cpuid_copy.entries[i].eax |= SEV_CPUID_SVSM_PRESENT;
}

bool entry_matches(const snp_cpuid_entry &e, const cpuid_request *r) {
    if (e.leaf != r->leaf)
        return false;
    if ((r->leaf == 0x8000001d || (r->leaf >= 4 && r->leaf <= 0x24 && cpuid_leaf_takes_subleaf(r->leaf))) &&
        e.subleaf != r->subleaf)
        return false;
    if (r->leaf == 0xd && (e.subleaf == 0 || e.subleaf == 1) && ((e.xcr0_in != 1 && e.xcr0_in != 3) || e.xss_in))
        return false;
    return true;
}

int xsave_size(cpuid_request *r) {
    uint64_t enabled = (cr4_read() & CR4_OSXSAVE) ? xgetbv(0) : 1;
    const bool compacted = r->subleaf == 1;
    if (compacted) {
        if (r->eax & (1u << 3))
            enabled |= msr_read(MSR_IA32_XSS);
        else if (!(r->eax & (1u << 1)))
            return CC_EINVAL;
    }
    // The sizes come from the table: summed in 64 bits, so that no entry can wrap the total
    // round to a small area; a size that does not fit the register is refused.
    uint64_t counted = 0;
    uint64_t size = 576;
    const uint32_t count = snp_cpuid_copy.count < SNP_CPUID_ENTRIES_MAX ? snp_cpuid_copy.count : SNP_CPUID_ENTRIES_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const snp_cpuid_entry &e = snp_cpuid_copy.entries[i];
        if (e.leaf != 0xd || e.subleaf < 2 || e.subleaf > 63)
            continue;
        const uint64_t bit = UINT64_C(1) << e.subleaf;
        if (!(enabled & bit) || (counted & bit))
            continue;
        counted |= bit;
        const uint64_t end = (uint64_t)e.eax + e.ebx;
        if (compacted)
            size += e.eax;
        else if (end > size)
            size = end;
    }
    if ((enabled & ~UINT64_C(3)) != counted || size > UINT32_MAX)
        return CC_EINVAL;
    r->ebx = (uint32_t)size;
    return 0;
}

} // namespace

void cpuid_table_ranges_record() {
    cpuid_table_std_max = cpuid_table_hyp_max = cpuid_table_ext_max = 0;
    for (uint32_t i = 0; i < snp_cpuid_copy.count; i++) {
        const snp_cpuid_entry &e = snp_cpuid_copy.entries[i];
        if (e.leaf == 0)
            cpuid_table_std_max = e.eax;
        else if (e.leaf == 0x40000000)
            cpuid_table_hyp_max = e.eax;
        else if (e.leaf == LEAF_EXT_MAX)
            cpuid_table_ext_max = e.eax;
    }
}

// ---------------------------------------------------------------- memory-encryption basics

uint64_t sev_status_read() { return sev_detect(nullptr) ? msr_read(MSR_SEV_STATUS) : 0; }

uint64_t snp_missing_features_mask(uint64_t status) {
    return (status & SEV_STATUS_SNP) ? status & SNP_UNSUPPORTED_FEATURES : 0;
}

void snp_features_enforce() {
    const uint64_t missing = snp_missing_features_mask(sev_status);
    if (!missing)
        return;
    if (ghcb_protocol_version <= 1)
        guest_terminate_request(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
    if (!boot_ghcb && !ghcb_boot_setup())
        guest_terminate_request(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
    ghcb_invalidate(boot_ghcb);
    ghcb_set(boot_ghcb, GHCB_SW_EXIT_CODE, GHCB_EXIT_TERMINATE);
    ghcb_set(boot_ghcb, GHCB_SW_EXIT_INFO_1, (uint64_t)REASON_SET_GENERAL | (uint64_t)REASON_SNP_UNSUPPORTED << 4);
    ghcb_set(boot_ghcb, GHCB_SW_EXIT_INFO_2, missing);
    msr_write(MSR_GHCB, (uint64_t)(uintptr_t)boot_ghcb);
    vmgexit();
    cpu_halt_forever();
}

bool sev_es_cpu_gate() {
    if (!cpu_has_feature(CPU_FEATURE_RDRAND))
        boot_fatal("RDRAND instruction not supported - no trusted source of randomness available\n");
    return true;
}

uint64_t sev_cbit_check(uint64_t top_table) {
    if (!memory_encryption_mask || !sev_status)
        return top_table;
    const uint64_t cr4 = cr4_read();
    cr4_write(cr4 & ~CR4_PGE);
    uint64_t value = 0;
    // Without a random value the check cannot tell the mappings apart: it fails like a mismatch.
    bool same = rdrand_bounded(&value);
    if (same) {
        *(volatile uint64_t *)&cbit_probe_slot = value;
        same = cbit_probe_through(top_table, &cbit_probe_slot, value);
    }
    cr4_write(cr4);
    if (!same)
        halt_with_stack_moved();
    return top_table;
}

// ---------------------------------------------------------------- SNP set-up

void sev_setup(boot_param_page *page) {
    uint32_t ebx = 0;
    bool blob_seen = false;
    if (page) {
        page->cc_blob_location = 0;
        if (!sev_detect(&ebx))
            return;
        const uint64_t address = cc_blob_find(page);
        if (!address) {
            if (!sev_detect(&ebx))
                return;
        } else {
            // The blob's address is handed on in 32 bits: one above 4 GiB cannot be passed.
            const cc_blob *blob = address < UINT64_C(0x100000000) ? (const cc_blob *)phys_map(address, sizeof(cc_blob))
                                                                  : nullptr;
            if (!blob || blob->magic != CC_BLOB_MAGIC)
                guest_terminate_request(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
            cpuid_table_copy(blob);
            if (rmpadjust((uint64_t)(uintptr_t)&boot_ghcb_page, 0, 1) != 0)
                svsm_checks(blob);
            page->cc_blob_location = (uint32_t)address;
            if (!sev_detect(&ebx))
                boot_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
            blob_seen = true;
        }
    } else if (!sev_detect(&ebx)) {
        return;
    }

    sev_status = msr_read(MSR_SEV_STATUS);
    if (!(sev_status & SEV_STATUS_SEV))
        return;
    if ((sev_status & SEV_STATUS_ES) && !ghcb_protocol_negotiate())
        guest_terminate_request(REASON_SET_GENERAL, REASON_PROTOCOL_RANGE);
    if (sev_status & SEV_STATUS_SNP) {
        if (ghcb_protocol_version <= 1)
            guest_terminate_request(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
        msr_write(MSR_GHCB, GHCB_MSR_HV_FEATURES_REQUEST);
        vmgexit();
        const uint64_t response = msr_read(MSR_GHCB);
        const uint64_t features = response >> 12;
        if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FEATURES_RESPONSE || !(features & GHCB_HV_FEATURE_SNP))
            guest_terminate_request(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
        if (svsm_vmpl && !(features & GHCB_HV_FEATURE_SNP_MULTI_VMPL))
            guest_terminate_request(REASON_SET_BOOT, REASON_NOT_VMPL0);
    } else if (blob_seen) {
        boot_fatal("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    }
    memory_encryption_mask = UINT64_C(1) << (ebx & 0x3f);
}

bool snp_guest_probe() {
    if (snp_probed)
        return true;
    if (!sev_detect(nullptr) || !(msr_read(MSR_SEV_STATUS) & SEV_STATUS_SNP))
        return false;
    snp_probed = 1;
    uint32_t a, b, c, d;
    cpuid_query(LEAF_SEV, 0, &a, &b, &c, &d);
    if (!svsm_vmpl && (a & SEV_CPUID_SVSM_PRESENT)) {
        svsm_caa_address = msr_read(MSR_SVSM_CAA);
        svsm_vmpl = 0xff;
    }
    return true;
}

void snp_accept_range(uint64_t start, uint64_t end) {
    for (uint64_t a = start; a < end; a += 4096) {
        make_private(a);
        if (a + 4096 < a)
            break;
    }
}

void snp_page_to_private(uint64_t address) {
    if (sev_status & SEV_STATUS_SNP)
        make_private(address);
}

void snp_page_to_shared(uint64_t address) {
    if (!(sev_status & SEV_STATUS_SNP))
        return;
    pvalidate_page(address, address, false, (uint8_t *)(uintptr_t)svsm_caa_address, svsm_caa_address);
    page_state_change(address, PSC_SHARED);
}

uint64_t sev_prepare_ident_maps(uint64_t top_table) {
    if ((sev_status & SEV_STATUS_SNP) && recorded_boot_page && recorded_boot_page->cc_blob_location) {
        const uint64_t address = recorded_boot_page->cc_blob_location;
        ident_map_add(address, address + sizeof(cc_blob));
        const cc_blob *blob = (const cc_blob *)phys_map(address, sizeof(cc_blob));
        // The one CPUID page the copy was taken from, whatever length the blob gives.
        if (blob && blob->cpuid_physical)
            ident_map_add(blob->cpuid_physical, blob->cpuid_physical + 4096);
    }
    return sev_cbit_check(top_table);
}

int snp_cpuid_lookup(void (*callback)(void *context, cpuid_request *request), void *context,
                     cpuid_request *request) {
    if (!snp_cpuid_copy.count)
        return CC_EOPNOTSUPP;
    const uint32_t count = snp_cpuid_copy.count < SNP_CPUID_ENTRIES_MAX ? snp_cpuid_copy.count : SNP_CPUID_ENTRIES_MAX;
    bool found = false;
    for (uint32_t i = 0; i < count && !found; i++) {
        const snp_cpuid_entry &e = snp_cpuid_copy.entries[i];
        if (entry_matches(e, request)) {
            request->eax = e.eax;
            request->ebx = e.ebx;
            request->ecx = e.ecx;
            request->edx = e.edx;
            found = true;
        }
    }
    const uint32_t leaf = request->leaf;
    if (!found) {
        request->eax = request->ebx = request->ecx = request->edx = 0;
        if (!(leaf <= cpuid_table_std_max || (leaf == 0x8000001e && leaf <= cpuid_table_ext_max)))
            return 0;
    }
    cpuid_request hv = *request;
    switch (leaf) {
    case 1:
        callback(context, &hv);
        request->ebx = (request->ebx & 0x00ffffff) | (hv.ebx & 0xff000000);
        request->edx = (request->edx & ~0x200u) | (hv.edx & 0x200u);
        if (cr4_read() & CR4_OSXSAVE)
            request->ecx |= 1u << 27;
        break;
    case 7:
        request->ecx = (request->ecx & ~0x10u) | ((cr4_read() & CR4_PKE) ? 0x10u : 0);
        break;
    case 0xb:
        hv.subleaf = 0;
        callback(context, &hv);
        request->edx = hv.edx;
        break;
    case 0xd:
        if (request->subleaf <= 1)
            return xsave_size(request);
        break;
    case 0x8000001e:
        callback(context, &hv);
        request->eax = hv.eax;
        request->ebx = (request->ebx & ~0xffu) | (hv.ebx & 0xff);
        request->ecx = (request->ecx & ~0xffu) | (hv.ecx & 0xff);
        break;
    default:
        break;
    }
    return 0;
}

void snp_cpuid_hv_callback(void *, cpuid_request *request) {
    if (ghcb_msr_cpuid(request) != 0)
        guest_terminate_request(REASON_SET_BOOT, REASON_CPUID_HV);
}

int cpuid_without_ghcb(cpuid_request *request) {
    const int status = snp_cpuid_lookup(snp_cpuid_hv_callback, nullptr, request);
    return status == CC_EOPNOTSUPP ? ghcb_msr_cpuid(request) : status;
}

bool ghcb_boot_setup() {
    // Set up once. A call made from inside the set-up (a #VC that it raised) finds no GHCB to
    // serve it with and fails; the page is named only once it is shared and registered.
    if (boot_ghcb)
        return true;
    if (boot_ghcb_setting_up)
        return false;
    boot_ghcb_setting_up = 1;
    const uint64_t address = (uint64_t)(uintptr_t)&boot_ghcb_page;
    if (mapping_clear_cbit(address) != 0) {
        boot_ghcb_setting_up = 0;
        return false;
    }
    mem_fill(&boot_ghcb_page, 0, sizeof boot_ghcb_page);
    x86_decoder_tables_setup();
    if (sev_status & SEV_STATUS_SNP)
        ghcb_register(address);
    boot_ghcb = &boot_ghcb_page;
    boot_ghcb_setting_up = 0;
    return true;
}

void ghcb_boot_shutdown() {
    if (!boot_ghcb)
        return;
    sev_es_cpu_gate();
    boot_ghcb = nullptr;
    const uint64_t address = (uint64_t)(uintptr_t)&boot_ghcb_page;
    if (mapping_set_cbit(address) != 0)
        boot_fatal("Can't map GHCB page encrypted");
    if (mapping_clear_present(address) != 0)
        boot_fatal("Can't unmap GHCB page");
}

bool is_boot_ghcb_page(uint64_t address) {
    const uint64_t page = (uint64_t)(uintptr_t)&boot_ghcb_page;
    return address >= page && address < page + sizeof boot_ghcb_page;
}

const snp_cpuid_table *snp_cpuid_table_get() { return &snp_cpuid_copy; }
