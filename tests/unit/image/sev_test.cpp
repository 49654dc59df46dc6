// SEV, SEV-ES and SEV-SNP guest code against the simulated processor and hypervisor: detection and
// the encryption-bit checks, the GHCB MSR protocol and full-GHCB calls, termination, the guest
// set-up, SNP CPUID and page validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "boot-main.h"
#include "boot-params.h"
#include "boot-string.h"
#include "elf64.h"
#include "cc-platform-sim.h"
#include "ident-map.h"
#include "phys-memory-sim.h"
#include "vc.h"

namespace {

struct Termination {
    uint32_t set, code;
};

// ---------------------------------------------------------------- memory-encryption basics

TEST(SevBasics, MissingFeatureMask) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0x0, 0}, {0xfffffffffffffffb, 0}, {0x7, 0}, {0x824b87, 0}, {0x7 | 8, 8}, {0x7 | 0x400, 0x400},
        {0x4 | 1ull << 63, 1ull << 63},
    };
    for (auto [status, mask] : cases)
        EXPECT_EQ(snp_missing_features_mask(status), mask) << std::hex << status;
}

TEST(SevBasics, StatusReadNeedsTheSevLeaves) {
    SimPlatform p;
    p.sev_processor(0x3);
    EXPECT_EQ(sev_status_read(), 0x3u);
    EXPECT_EQ(touch_after_validate, 0); // EBX bit 31 set
    p.cpuid[{0x80000000, 0}].eax = 0x8000001e;
    EXPECT_EQ(sev_status_read(), 0u);
    p.cpuid[{0x80000000, 0}].eax = 0x8000001f;
    p.cpuid[{0x8000001f, 0}].eax = 0;
    EXPECT_EQ(sev_status_read(), 0u);
}

TEST(SevBasics, EncryptionBitCheck) {
    SimPlatform p;
    p.sev_processor(0x1);
    // Nothing to check without encryption: the table comes back untouched.
    EXPECT_EQ(sev_cbit_check(0x1000), 0x1000u);
    EXPECT_EQ(cc_host_hooks.cr4_writes, 0u);

    sev_status = 1;
    memory_encryption_mask = 1ull << 51;
    paging_host_cr4 = 0xb0; // PGE among others
    EXPECT_EQ(sev_cbit_check(0x2000), 0x2000u);
    EXPECT_EQ(cbit_probe_slot, p.rdrand_value);
    EXPECT_EQ(paging_host_cr4, 0xb0u);
    EXPECT_EQ(cc_host_hooks.cr4_writes, 2u);

    // A slow RDRAND within the bound still checks.
    p.rdrand_failures = RDRAND_RETRY_LIMIT - 1;
    EXPECT_EQ(sev_cbit_check(0x2000), 0x2000u);
}

TEST(SevBasicsDeathTest, EncryptionBitCheckFailures) {
    // The value read through the new tables differs; RDRAND never answers; no RDRAND at all.
    EXPECT_DEATH(
        {
            SimPlatform p;
            p.sev_processor(0x1);
            sev_status = 1;
            memory_encryption_mask = 1ull << 51;
            cc_host_hooks.probe_read = [](uint64_t, uint64_t v) { return v ^ 1; };
            sev_cbit_check(0x2000);
        },
        "");
    EXPECT_DEATH(
        {
            SimPlatform p;
            p.sev_processor(0x1);
            sev_status = 1;
            memory_encryption_mask = 1ull << 51;
            p.rdrand_failures = RDRAND_RETRY_LIMIT;
            sev_cbit_check(0x2000);
        },
        "");
    EXPECT_DEATH(
        {
            SimPlatform p;
            p.rdrand = false;
            p.sev_processor(0x1);
            sev_status = 1;
            memory_encryption_mask = 1ull << 51;
            sev_cbit_check(0x2000);
        },
        "");
    EXPECT_DEATH(
        {
            SimPlatform p;
            p.rdrand = false;
            p.sev_processor(0x3);
            sev_es_cpu_gate();
        },
        "");
}

// ---------------------------------------------------------------- the GHCB MSR protocol

TEST(GhcbProtocol, Negotiation) {
    struct Case {
        uint16_t min, max;
        uint64_t code;
        bool ok;
        uint16_t version;
    };
    const Case cases[] = {
        {1, 2, GHCB_MSR_SEV_INFO_RESPONSE, true, 2}, {2, 5, GHCB_MSR_SEV_INFO_RESPONSE, true, 2},
        {1, 1, GHCB_MSR_SEV_INFO_RESPONSE, true, 1}, {3, 5, GHCB_MSR_SEV_INFO_RESPONSE, false, 0},
        {0, 0, GHCB_MSR_SEV_INFO_RESPONSE, false, 0}, {1, 2, 0x003, false, 0},
        // An inverted range: no version lies in it, 1 below its lowest included.
        {2, 1, GHCB_MSR_SEV_INFO_RESPONSE, false, 0},
    };
    for (const Case &c : cases) {
        SimPlatform p;
        p.hv_min = c.min;
        p.hv_max = c.max;
        p.sev_info_code = c.code;
        EXPECT_EQ(ghcb_protocol_negotiate(), c.ok) << c.min << ".." << c.max;
        EXPECT_EQ(ghcb_protocol_version, c.version);
    }
}

TEST(GhcbProtocol, HypervisorFeatures) {
    SimPlatform p;
    p.hv_features = 0x21;
    EXPECT_EQ(hv_features_query(), 0u); // no version negotiated: not asked
    EXPECT_TRUE(p.msr_requests.empty());
    ghcb_protocol_version = 2;
    EXPECT_EQ(hv_features_query(), 0x21u);
    p.hv_features_code = 0x082;
    EXPECT_EQ(hv_features_query(), 0u);
}

TEST(GhcbProtocol, MsrCpuid) {
    SimPlatform p;
    p.cpuid[{7, 0}] = {1, 2, 3, 4};
    p.cpuid[{0x25, 0}] = {5, 6, 7, 8};
    p.cpuid[{3, 0}] = {9, 10, 11, 12};
    cpuid_request r{7, 1};
    EXPECT_EQ(ghcb_msr_cpuid(&r), CC_EINVAL);
    EXPECT_TRUE(p.msr_requests.empty());
    r = {7, 0};
    ASSERT_EQ(ghcb_msr_cpuid(&r), 0);
    EXPECT_EQ(r.eax, 1u);
    EXPECT_EQ(r.edx, 4u);
    EXPECT_EQ(p.msr_requests.size(), 4u);
    r = {0x25, 3};
    ASSERT_EQ(ghcb_msr_cpuid(&r), 0);
    EXPECT_EQ(r.ebx, 6u);
    r = {3, 9};
    ASSERT_EQ(ghcb_msr_cpuid(&r), 0);
    EXPECT_EQ(r.ecx, 11u);
    p.cpuid_msr_fails = true;
    EXPECT_EQ(ghcb_msr_cpuid(&r), CC_EIO);
}

TEST(GhcbProtocol, TerminationAndRegistration) {
    SimPlatform p;
    EXPECT_FALSE(p.run_guest([] { guest_terminate_request(0x13, 0x1ff); }));
    EXPECT_EQ(p.term_set, 3u);
    EXPECT_EQ(p.term_code, 0xffu);
    EXPECT_FALSE(p.term_through_ghcb);

    EXPECT_TRUE(p.run_guest([] { ghcb_register(0x7654000); }));
    EXPECT_EQ(p.registered_frame, 0x7654u);
    p.refuse_register = true;
    EXPECT_FALSE(p.run_guest([] { ghcb_register(0x7654000); }));
    EXPECT_EQ(p.term_set, 1u);
    EXPECT_EQ(p.term_code, 0u);
}

// ---------------------------------------------------------------- full-GHCB calls

TEST(GhcbCall, ResultJudging) {
    SimPlatform p;
    static ghcb_page page;
    struct Case {
        uint64_t info1, info2;
        int32_t result;
        uint64_t vector, error;
    };
    const Case cases[] = {
        {0, 0, GHCB_RESULT_OK, 0, 0},
        {1, 0x8000030d, GHCB_RESULT_EXCEPTION, 13, 0},
        {1, 0x1234abcd00000b0dull | 0x80000000ull, GHCB_RESULT_EXCEPTION, 13, 0x1234abcd},
        {1, 0x80000306, GHCB_RESULT_EXCEPTION, 6, 0},
        {1, 0x8000080d, GHCB_RESULT_VMM_ERROR, 0, 0}, // event type 0
        {1, 0x8000030e, GHCB_RESULT_VMM_ERROR, 0, 0}, // #PF is not reflected
        {1, 0x0000030d, GHCB_RESULT_VMM_ERROR, 0, 0}, // event not valid
        {2, 0, GHCB_RESULT_VMM_ERROR, 0, 0},
        {0x100000000ull, 0, GHCB_RESULT_OK, 0, 0}, // only the low half counts
    };
    for (const Case &c : cases) {
        p.full_ghcb = [&](ghcb_page *g) {
            EXPECT_EQ(ghcb_get(g, GHCB_SW_EXIT_CODE), 0x7bu);
            EXPECT_TRUE(ghcb_is_valid(g, GHCB_SW_EXIT_CODE) && ghcb_is_valid(g, GHCB_SW_EXIT_INFO_1) &&
                        ghcb_is_valid(g, GHCB_SW_EXIT_INFO_2) && ghcb_is_valid(g, GHCB_RAX));
            memcpy(g->bytes + GHCB_SW_EXIT_INFO_1, &c.info1, 8);
            memcpy(g->bytes + GHCB_SW_EXIT_INFO_2, &c.info2, 8);
        };
        memset(&page, 0, sizeof page);
        ghcb_protocol_version = 2;
        ghcb_set(&page, GHCB_RAX, 1); // a caller's valid bit survives the call
        vc_context context{};
        EXPECT_EQ(ghcb_exit_call(&page, &context, 0x7b, 5, 6), c.result) << std::hex << c.info2;
        EXPECT_EQ(context.exception_vector, c.vector);
        EXPECT_EQ(context.error_code, c.error);
        uint16_t version;
        memcpy(&version, page.bytes + GHCB_PROTOCOL_VERSION, 2);
        EXPECT_EQ(version, 2);
    }
}

TEST(GhcbCall, CpuidNeedsEveryRegisterValid) {
    SimPlatform p;
    static ghcb_page page;
    vc_context context{};
    ghcb_call_pair pair{&page, &context};
    paging_host_cr4 = 1u << 18;
    cc_host_hooks.xcr0 = 0x207;
    uint32_t missing = 0;
    p.full_ghcb = [&](ghcb_page *g) {
        EXPECT_EQ(ghcb_get(g, GHCB_SW_EXIT_CODE), 0x72u);
        EXPECT_EQ(ghcb_get(g, GHCB_XCR0), 0x207u);
        ghcb_invalidate(g);
        const uint32_t regs[4] = {GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX};
        for (uint32_t i = 0; i < 4; i++)
            if (regs[i] != missing)
                ghcb_set(g, regs[i], 0x1111111100000000ull | (i + 1));
        memset(g->bytes + GHCB_SW_EXIT_INFO_1, 0, 8);
    };
    cpuid_request r{0xd, 1};
    ASSERT_TRUE(p.run_guest([&] { ghcb_cpuid_request(&pair, &r); }));
    EXPECT_EQ(r.eax, 1u);
    EXPECT_EQ(r.edx, 4u); // low 32 bits only
    for (uint32_t off : {GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX}) {
        missing = off;
        EXPECT_FALSE(p.run_guest([&] { ghcb_cpuid_request(&pair, &r); }));
        EXPECT_EQ(p.term_set, 1u);
        EXPECT_EQ(p.term_code, 5u);
    }
}

// ---------------------------------------------------------------- page validation

TEST(PageValidation, DirectAndThroughAnSvsm) {
    SimPlatform p;
    touch_after_validate = 1;
    static uint8_t pages[3 * 4096] __attribute__((aligned(4096)));
    const uint64_t a = (uint64_t)(uintptr_t)pages;
    ASSERT_TRUE(p.run_guest([&] { pvalidate_page(a, a, true, nullptr, 0); }));
    EXPECT_TRUE(p.validated[a]);
    // Validating again changes nothing: carry set, the guest ends.
    EXPECT_FALSE(p.run_guest([&] { pvalidate_page(a, a, true, nullptr, 0); }));
    EXPECT_EQ(p.term_set, 1u);
    EXPECT_EQ(p.term_code, 2u);
    ASSERT_TRUE(p.run_guest([&] { pvalidate_page(a, a, false, nullptr, 0); }));
    EXPECT_FALSE(p.validated[a]);

    // Through the SVSM, which is busy three times first; interrupts come back on.
    static uint8_t caa[4096] __attribute__((aligned(4096)));
    svsm_vmpl = 2;
    p.svsm_busy = 3;
    p.ghcb_msr = 0xabc000;
    const uint64_t b = a + 4096;
    ASSERT_TRUE(p.run_guest([&] { pvalidate_page(b, b, true, caa, (uint64_t)(uintptr_t)caa); }));
    EXPECT_EQ(p.svsm_calls, 4u);
    EXPECT_TRUE(p.validated[b]);
    EXPECT_EQ(p.ghcb_msr, 0xabc000u); // the GHCB MSR is put back
    EXPECT_TRUE(cc_host_hooks.interrupts);
    uint16_t count;
    memcpy(&count, caa + 8, 2);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(caa[0], 0); // the pending flag is clear

    // An SVSM that stays busy: the retry is bounded.
    p.svsm_busy = SVSM_RETRY_LIMIT + 10;
    p.svsm_calls = 0;
    EXPECT_FALSE(p.run_guest([&] { pvalidate_page(b + 4096, b + 4096, true, caa, (uint64_t)(uintptr_t)caa); }));
    EXPECT_EQ(p.svsm_calls, SVSM_RETRY_LIMIT);
    EXPECT_EQ(p.term_code, 2u);
    EXPECT_TRUE(cc_host_hooks.interrupts);

    svsm_call_record call{};
    const std::pair<uint64_t, int> results[] = {{0, 0}, {0x80000000, CC_EAGAIN}, {0x80000007, CC_EAGAIN}, {5, CC_EINVAL}};
    for (auto [rax, err] : results) {
        call.rax_out = rax;
        EXPECT_EQ(svsm_result_to_errno(&call), err);
    }
}

TEST(PageValidation, PageStateChangesAndAcceptance) {
    SimPlatform p;
    static uint8_t pages[4 * 4096] __attribute__((aligned(4096)));
    const uint64_t a = (uint64_t)(uintptr_t)pages;
    p.ghcb_msr = 0x5000;
    // Not an SNP guest: nothing happens.
    snp_page_to_private(a);
    EXPECT_TRUE(p.page_state.empty());

    sev_status = 0x7;
    ASSERT_TRUE(p.run_guest([&] { snp_page_to_private(a); }));
    EXPECT_EQ(p.page_state[a >> 12], 1);
    EXPECT_TRUE(p.validated[a]);
    EXPECT_EQ(p.ghcb_msr, 0x5000u);
    ASSERT_TRUE(p.run_guest([&] { snp_page_to_shared(a); }));
    EXPECT_EQ(p.page_state[a >> 12], 2);
    EXPECT_FALSE(p.validated[a]);
    // Rescind first, then share.
    EXPECT_EQ(p.pvalidations.back(), std::make_pair(a, false));

    p.pvalidations.clear();
    ASSERT_TRUE(p.run_guest([&] { snp_accept_range(a + 4096, a + 4096); }));
    EXPECT_TRUE(p.pvalidations.empty());
    ASSERT_TRUE(p.run_guest([&] { snp_accept_range(a + 4096, a + 4 * 4096 - 1); }));
    EXPECT_EQ(p.pvalidations.size(), 3u);

    p.refuse_psc = true;
    EXPECT_FALSE(p.run_guest([&] { snp_page_to_private(a); }));
    EXPECT_EQ(p.term_set, 1u);
    EXPECT_EQ(p.term_code, 1u);
}

// ---------------------------------------------------------------- the guest set-up

constexpr uint64_t BLOB = 0x10000, CPUID_PAGE = 0x11000, SECRETS = 0x12000, NODE = 0x13000;

struct SetupWorld {
    SimPlatform p;
    SimPhys sim;
    boot_param_page page{};
    snp_cpuid_table *table = nullptr;
    cc_blob *blob = nullptr;
    uint8_t *secrets = nullptr;

    SetupWorld() {
        sim.add(0x10000, 0x10000);
        blob = (cc_blob *)sim.at(BLOB);
        table = (snp_cpuid_table *)sim.at(CPUID_PAGE);
        secrets = sim.at(SECRETS);
        *blob = {CC_BLOB_MAGIC, 2, 0, SECRETS, 4096, 0, CPUID_PAGE, 4096, 0};
        add_entry(0, 0, 0xd, 0, 0, 0);
        add_entry(0x8000001f, 0, 0x1000f, 51, 0, 0);
    }
    void add_entry(uint32_t leaf, uint32_t sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        snp_cpuid_entry &e = table->entries[table->count++];
        e = {};
        e.leaf = leaf;
        e.subleaf = sub;
        e.eax = a, e.ebx = b, e.ecx = c, e.edx = d;
    }
    // A type-7 extra-data node pointing at `address`.
    void blob_node(uint64_t address) {
        uint8_t node[20] = {};
        node[8] = 7;
        node[12] = 4;
        memcpy(node + 16, &address, 4);
        sim.put(NODE, node, sizeof node);
        page.header.extra_data = NODE;
    }
    bool setup() {
        return p.run_guest([&] { sev_setup(&page); });
    }
    void expect_terminated(uint32_t set, uint32_t code) {
        EXPECT_TRUE(p.terminated);
        EXPECT_EQ(p.term_set, set);
        EXPECT_EQ(p.term_code, code);
    }
};
struct SetupFixture : ::testing::Test, SetupWorld {};

TEST_F(SetupFixture, GuestKindsReachTheirEncryptionMask) {
    struct Case {
        const char *what;
        uint64_t status;
        bool with_blob;
        uint64_t mask;
    };
    const Case cases[] = {
        {"no SEV", 0, false, 0},
        {"SEV", 0x1, false, 1ull << 47},
        {"SEV-ES", 0x3, false, 1ull << 47},
        {"SEV-SNP", 0x7, true, 1ull << 47},
        {"blob but SEV_STATUS bit 0 clear", 0x0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimPlatform::reset_guest_state();
        p.sev_processor(c.status, 47);
        page.header.extra_data = 0;
        if (c.with_blob)
            blob_node(BLOB);
        ASSERT_TRUE(setup());
        EXPECT_EQ(memory_encryption_mask, c.mask);
        EXPECT_EQ(sev_status, c.status);
        EXPECT_EQ(page.cc_blob_location, c.with_blob ? BLOB : 0);
        EXPECT_EQ(ghcb_protocol_version, (c.status & 2) ? 2 : 0);
        if (c.with_blob) {
            EXPECT_EQ(snp_cpuid_copy.count, 2u);
            EXPECT_EQ(cpuid_table_std_max, 0xdu);
        }
    }
}

TEST_F(SetupFixture, WithoutAPageOrSevSupport) {
    p.sev_processor(0x3, 40);
    ASSERT_TRUE(p.run_guest([] { sev_setup(nullptr); }));
    EXPECT_EQ(memory_encryption_mask, 1ull << 40);
    SimPlatform::reset_guest_state();
    p.cpuid[{0x80000000, 0}].eax = 0x8000001e;
    page.cc_blob_location = 0x1234;
    ASSERT_TRUE(setup());
    EXPECT_EQ(page.cc_blob_location, 0u);
    EXPECT_EQ(sev_status, 0u);
}

TEST(SevSetup, Terminations) {
    struct Case {
        const char *what;
        std::function<void(SetupWorld &)> arrange;
        uint32_t set, code;
    };
    const Case cases[] = {
        {"hypervisor versions 3..5", [](SetupWorld &f) { f.p.hv_min = 3, f.p.hv_max = 5; }, 0, 1},
        {"hypervisor versions 0..0", [](SetupWorld &f) { f.p.hv_min = 0, f.p.hv_max = 0; }, 0, 1},
        {"hypervisor versions 2..1", [](SetupWorld &f) { f.p.hv_min = 2, f.p.hv_max = 1; }, 0, 1},
        {"wrong information response", [](SetupWorld &f) { f.p.sev_info_code = 0x7; }, 0, 1},
        {"SNP with protocol version 1", [](SetupWorld &f) { f.p.hv_min = f.p.hv_max = 1; }, 0, 2},
        {"features without SNP", [](SetupWorld &f) { f.p.hv_features = 0x20; }, 0, 2},
        {"wrong features response", [](SetupWorld &f) { f.p.hv_features_code = 0x80; }, 0, 2},
        {"blob magic", [](SetupWorld &f) { f.blob->magic ^= 1; }, 0, 2},
        {"blob above 4 GiB (firmware table)",
         [](SetupWorld &f) {
             const uint64_t high = 0x100000000ull, systab = 0x14000, tables = 0x15000;
             f.sim.add(high, 4096);
             f.sim.put(high, f.blob, sizeof(cc_blob));
             f.sim.put_value<uint32_t>(systab + 0x68, 1);
             f.sim.put_value<uint64_t>(systab + 0x70, tables);
             f.sim.put(tables, cc_blob_table_guid, 16);
             f.sim.put_value<uint64_t>(tables + 16, high);
             memcpy(f.page.firmware.signature, "EL64", 4);
             f.page.firmware.system_table_low = (uint32_t)systab;
         }, 0, 2},
        {"CPUID table of 0 entries", [](SetupWorld &f) { f.table->count = 0; }, 1, 4},
        {"CPUID table of 65 entries", [](SetupWorld &f) { f.table->count = 65; }, 1, 4},
        {"CPUID page length 4095", [](SetupWorld &f) { f.blob->cpuid_length = 4095; }, 1, 4},
        {"CPUID page address 0", [](SetupWorld &f) { f.blob->cpuid_physical = 0; }, 1, 4},
        {"SVSM: no secrets page", [](SetupWorld &f) { f.p.rmpadjust_result = 1; f.blob->secrets_physical = 0; }, 1, 6},
        {"SVSM: secrets length", [](SetupWorld &f) { f.p.rmpadjust_result = 1; f.blob->secrets_length = 4095; }, 1, 6},
        {"SVSM: none described", [](SetupWorld &f) { f.p.rmpadjust_result = 1; }, 1, 7},
        {"SVSM: guest VMPL 0",
         [](SetupWorld &f) { f.p.rmpadjust_result = 1; f.secrets[SECRETS_SVSM_SIZE] = 1; }, 1, 8},
        {"SVSM: calling area misaligned",
         [](SetupWorld &f) {
             f.p.rmpadjust_result = 1;
             f.secrets[SECRETS_SVSM_SIZE] = 1;
             f.secrets[SECRETS_SVSM_GUEST_VMPL] = 2;
             f.secrets[SECRETS_SVSM_CAA] = 0x10;
         }, 1, 9},
        {"SVSM without the hypervisor's VMPL feature",
         [](SetupWorld &f) {
             f.p.rmpadjust_result = 1;
             f.secrets[SECRETS_SVSM_SIZE] = 1;
             f.secrets[SECRETS_SVSM_GUEST_VMPL] = 2;
             f.p.hv_features = GHCB_HV_FEATURE_SNP;
         }, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetupWorld f;
        f.p.sev_processor(0x7);
        f.blob_node(BLOB);
        c.arrange(f);
        EXPECT_FALSE(f.setup());
        f.expect_terminated(c.set, c.code);
    }
}

TEST_F(SetupFixture, SvsmDescribedBySecretsPage) {
    p.sev_processor(0x7);
    blob_node(BLOB);
    p.rmpadjust_result = 1;
    secrets[SECRETS_SVSM_SIZE] = 1;
    secrets[SECRETS_SVSM_GUEST_VMPL] = 2;
    const uint64_t caa = 0x7000000;
    memcpy(secrets + SECRETS_SVSM_CAA, &caa, 8);
    ASSERT_TRUE(setup());
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_caa_address, caa);
    EXPECT_TRUE(snp_cpuid_copy.entries[1].eax & (1u << 28));
    EXPECT_EQ(memory_encryption_mask, 1ull << 51);
}

// What sev_setup settles before the image copies itself lies where the copy reads it on: in the
// image's initialised data, in the one region set apart for it. The copy, whose zero-initialised
// data starts cleared, then validates pages through the SVSM, calls the hypervisor with the
// negotiated protocol version and answers CPUID from the table.
TEST_F(SetupFixture, StateSurvivesTheSelfCopy) {
    p.sev_processor(0x7);
    p.cpuid[{0x8000001f, 0}].ebx &= ~(1u << 31);  // pages are touched after validation
    blob_node(BLOB);
    p.rmpadjust_result = 1;                        // below VMPL 0, under an SVSM
    secrets[SECRETS_SVSM_SIZE] = 1;
    secrets[SECRETS_SVSM_GUEST_VMPL] = 2;
    alignas(4096) static uint8_t calling_area[4096];
    const uint64_t caa = (uint64_t)(uintptr_t)calling_area;
    memcpy(secrets + SECRETS_SVSM_CAA, &caa, 8);
    ASSERT_TRUE(setup());

    std::string err;
    auto pm = tovan::elf_file::load(TOVAN_TEST_PM_ELF, &err);
    ASSERT_TRUE(pm) << err << " (build the tovan-image target first)";
    const uint64_t kept_start = pm->symbol_value("_precopy_data_start").value_or(1);
    const uint64_t kept_end = pm->symbol_value("_precopy_data_end").value_or(0);
    const uint64_t bss_start = pm->symbol_value("_image_bss_start").value_or(0);
    ASSERT_LE(kept_end, bss_start);
    struct Variable {
        const char *name;
        void *host;
        size_t size;
        uint64_t set_to;  // what sev_setup gave it (its first 8 bytes)
    } variables[] = {
        {"sev_status", &sev_status, sizeof sev_status, 0x7},
        {"memory_encryption_mask", &memory_encryption_mask, sizeof memory_encryption_mask, 1ull << 51},
        {"ghcb_protocol_version", &ghcb_protocol_version, sizeof ghcb_protocol_version, 2},
        {"svsm_vmpl", &svsm_vmpl, sizeof svsm_vmpl, 2},
        {"svsm_caa_address", &svsm_caa_address, sizeof svsm_caa_address, caa},
        {"touch_after_validate", &touch_after_validate, sizeof touch_after_validate, 1},
        {"snp_cpuid_copy", &snp_cpuid_copy, sizeof snp_cpuid_copy, 2},  // the entry count
        {"cpuid_table_std_max", &cpuid_table_std_max, sizeof cpuid_table_std_max, 0xd},
    };
    for (const Variable &v : variables) {
        SCOPED_TRACE(v.name);
        uint64_t value = 0;
        memcpy(&value, v.host, v.size < 8 ? v.size : 8);
        EXPECT_EQ(value, v.set_to);
        const auto address = pm->symbol_value(v.name);
        ASSERT_TRUE(address);
        EXPECT_TRUE(*address >= kept_start && *address + v.size <= kept_end)
            << "at " << std::hex << *address << ", outside the kept state " << kept_start << ".." << kept_end;
        // The copy as relocated_continue leaves it.
        if (*address >= bss_start)
            memset(v.host, 0, v.size);
    }

    static uint8_t page_to_accept[4096] __attribute__((aligned(4096)));
    const uint64_t a = (uint64_t)(uintptr_t)page_to_accept;
    ASSERT_TRUE(p.run_guest([&] { snp_page_to_private(a); }));
    EXPECT_EQ(p.svsm_calls, 1u);  // validated by the SVSM, not by the guest's own PVALIDATE
    EXPECT_TRUE(p.validated[a]);

    static ghcb_page ghcb;
    uint16_t version = 0;
    p.full_ghcb = [&](ghcb_page *g) { memcpy(&version, g->bytes + GHCB_PROTOCOL_VERSION, 2); };
    vc_context context{};
    ASSERT_TRUE(p.run_guest([&] { (void)ghcb_exit_call(&ghcb, &context, 0x7b, 0, 0); }));
    EXPECT_EQ(version, 2);

    cpuid_request r{0, 0};
    ASSERT_EQ(snp_cpuid_lookup(snp_cpuid_hv_callback, nullptr, &r), 0);
    EXPECT_EQ(r.eax, 0xdu);
}

TEST_F(SetupFixture, BlobLookup) {
    // The first type-7 node counts, even when its address is 0 and a later one has the blob.
    p.sev_processor(0x3);
    uint8_t nodes[48] = {};
    const uint64_t second = NODE + 24;
    memcpy(nodes, &second, 8);
    nodes[8] = 7;
    nodes[12] = 4;
    nodes[24 + 8] = 7;
    nodes[24 + 12] = 4;
    const uint32_t b = BLOB;
    memcpy(nodes + 24 + 16, &b, 4);
    sim.put(NODE, nodes, sizeof nodes);
    page.header.extra_data = NODE;
    ASSERT_TRUE(setup());
    EXPECT_EQ(page.cc_blob_location, 0u);
    EXPECT_EQ(snp_cpuid_copy.count, 0u);
}

TEST_F(SetupFixture, BlobFromTheFirmwareTableWins) {
    p.sev_processor(0x7);
    blob_node(0x1); // would be a wrong blob
    // System table with one configuration table: the blob GUID.
    const uint64_t systab = 0x14000, tables = 0x15000;
    sim.put_value<uint32_t>(systab + 0x68, 1);
    sim.put_value<uint64_t>(systab + 0x70, tables);
    sim.put(tables, cc_blob_table_guid, 16);
    sim.put_value<uint64_t>(tables + 16, BLOB);
    memcpy(page.firmware.signature, "EL64", 4);
    page.firmware.system_table_low = (uint32_t)systab;
    ASSERT_TRUE(setup());
    EXPECT_EQ(page.cc_blob_location, BLOB);
}

TEST_F(SetupFixture, FirmwareAddressesOutOfReachAreNotFollowed) {
    // Before the copy the loader's map is in use: a system- or configuration-table address that is
    // not canonical, or lies beyond the processor's width, would fault there. The early exception
    // table's set-up bounds the reads; the blob named through such an address is never taken.
    const uint64_t systab = 0x14000;
    struct Case {
        const char *what;
        uint32_t width;        // CPUID 0x80000008 EAX
        uint64_t tables;       // the configuration tables' address
        uint64_t systab_high;  // the system table's high half
    } cases[] = {
        {"a configuration-table address that is not canonical", 48, UINT64_C(1) << 47 | 0x5000, 0},
        {"a configuration-table address beyond the width", 40, UINT64_C(1) << 41, 0},
        {"a system table beyond the width", 40, 0x15000, 0x200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimPlatform::reset_guest_state();
        p.sev_processor(0x7);
        p.cpuid[{0x80000008, 0}] = {c.width, 0, 0, 0};
        paging_host_cr4 = 0;  // the loader's 4-level paging: canonical below 2^47
        for (uint64_t at : {c.tables, c.systab_high << 32 | systab}) {
            if (!sim.map(at, 0x100))
                sim.add(at, 0x100);
        }
        const uint64_t st = c.systab_high << 32 | systab;
        sim.put_value<uint32_t>(st + 0x68, 1);
        sim.put_value<uint64_t>(st + 0x70, c.tables);
        sim.put(c.tables, cc_blob_table_guid, 16);
        sim.put_value<uint64_t>(c.tables + 16, BLOB);
        memcpy(page.firmware.signature, "EL64", 4);
        page.firmware.system_table_low = (uint32_t)systab;
        page.firmware.system_table_high = (uint32_t)c.systab_high;
        page.header.extra_data = 0;
        ASSERT_TRUE(p.run_guest([&] {
            boot_idt_early_install(&page);
            sev_setup(&page);
        }));
        EXPECT_EQ(page.cc_blob_location, 0u);
        EXPECT_EQ(snp_cpuid_copy.count, 0u);
        // Reachable, the same table gives the blob.
        phys_reach_end = 0;
        SimPlatform::reset_guest_state();
        p.sev_processor(0x7);
        ASSERT_TRUE(setup());
        EXPECT_EQ(page.cc_blob_location, BLOB);
    }
    phys_reach_end = 0;
    recorded_boot_page = nullptr;
}

TEST_F(SetupFixture, BlobWithoutSnpIsFatal) {
    EXPECT_DEATH(
        {
            p.sev_processor(0x3);
            blob_node(BLOB);
            setup();
        },
        "");
}

// ---------------------------------------------------------------- SNP CPUID

struct CpuidFixture : SetupFixture {
    uint32_t callbacks = 0;
    static void callback(void *ctx, cpuid_request *r) {
        CpuidFixture *f = (CpuidFixture *)ctx;
        f->callbacks++;
        r->eax = 0xaaaaaaaa;
        r->ebx = 0xbbbbbbbb;
        r->ecx = 0xcccccccc;
        r->edx = 0xdddddddd;
    }
    int lookup(cpuid_request *r) { return snp_cpuid_lookup(callback, this, r); }
    void install() {
        p.sev_processor(0x7);
        blob_node(BLOB);
        ASSERT_TRUE(setup());
    }
};

TEST_F(CpuidFixture, TableSizes) {
    // 1 and 64 entries are taken; an empty copy means no table.
    cpuid_request r{0, 0};
    EXPECT_EQ(lookup(&r), CC_EOPNOTSUPP);
    table->count = 1;
    install();
    EXPECT_EQ(snp_cpuid_copy.count, 1u);
    SimPlatform::reset_guest_state();
    table->count = 2;
    while (table->count < 64)
        add_entry(0x80000000 + table->count, 0, table->count, 0, 0, 0);
    install();
    EXPECT_EQ(snp_cpuid_copy.count, 64u);
    r = {0x8000003f, 0};
    EXPECT_EQ(lookup(&r), 0);
    EXPECT_EQ(r.eax, 63u);
}

TEST_F(CpuidFixture, LookupRules) {
    add_entry(0x40000000, 0, 0x40000010, 0, 0, 0);
    add_entry(0x80000000, 0, 0x80000021, 0, 0, 0);
    add_entry(0x80000000, 0, 0x8000001f, 0, 0, 0); // duplicate: the last counts for the maximum
    add_entry(7, 0, 1, 2, 0x10, 4);
    add_entry(7, 1, 5, 6, 0, 8);
    add_entry(1, 0, 0x11, 0x00112233, 0x22, 0x200);
    add_entry(3, 0, 0x33, 0, 0, 0);
    add_entry(3, 0, 0x34, 0, 0, 0); // duplicate leaf: the first matches
    add_entry(0xd, 2, 256, 576, 0, 0);
    add_entry(0xd, 0, 0x7, 0, 0, 0);
    snp_cpuid_entry &d0 = table->entries[table->count - 1];
    d0.xcr0_in = 1;
    add_entry(0xd, 1, 0x2, 0, 0, 0);
    table->entries[table->count - 1].xcr0_in = 3;
    install();
    EXPECT_EQ(cpuid_table_ext_max, 0x8000001fu);
    EXPECT_EQ(cpuid_table_hyp_max, 0x40000010u);

    cpuid_request r{3, 9};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(r.eax, 0x33u); // subleaf ignored, first duplicate
    r = {7, 1};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(r.eax, 5u);
    EXPECT_EQ(r.ecx, 0u); // OSPKE follows CR4.PKE (clear)
    paging_host_cr4 = 1u << 22;
    r = {7, 0};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(r.ecx, 0x10u);

    // Leaf 1: APIC ID and APIC bit from the hypervisor, OSXSAVE from CR4.
    paging_host_cr4 = 1u << 18;
    cc_host_hooks.xcr0 = 0x7;
    r = {1, 0};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(callbacks, 1u);
    EXPECT_EQ(r.ebx, 0xbb112233u);
    EXPECT_EQ(r.edx, 0u); // the table's APIC bit, cleared by the hypervisor's answer
    EXPECT_EQ(r.ecx, 0x22u | 1u << 27);

    // Leaf 0xD: the XSAVE size recomputed from the enabled components.
    r = {0xd, 0};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(r.ebx, 832u);
    cc_host_hooks.xcr0 = 0x207;
    r = {0xd, 0};
    EXPECT_EQ(lookup(&r), CC_EINVAL);
    cc_host_hooks.xcr0 = 0x7;
    r = {0xd, 1};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(r.ebx, 576u + 256u);

    // A missing leaf above the table's maximum: zeros, no callback.
    callbacks = 0;
    r = {0x20, 0};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
    EXPECT_EQ(callbacks, 0u);
    r = {0x40000005, 0};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(callbacks, 0u);
    // A missing leaf within it: zeros, then the fix-ups (leaf 0xB takes EDX from the hypervisor).
    r = {0xb, 1};
    ASSERT_EQ(lookup(&r), 0);
    EXPECT_EQ(callbacks, 1u);
    EXPECT_EQ(r.edx, 0xddddddddu);
    EXPECT_EQ(r.eax, 0u);
}

TEST_F(CpuidFixture, XsaveSizeThatWouldWrapIsRefused) {
    add_entry(0xd, 0, 0x7, 0, 0, 0);
    table->entries[table->count - 1].xcr0_in = 1;
    add_entry(0xd, 1, 0x2, 0, 0, 0);
    table->entries[table->count - 1].xcr0_in = 3;
    // Component 2 at offset 0x240 with a size that takes the end past 4 GiB, to 0x40 in 32 bits.
    add_entry(0xd, 2, 0xfffffe00, 0x240, 0, 0);
    install();
    paging_host_cr4 = 1u << 18;
    cc_host_hooks.xcr0 = 0x7;
    for (uint32_t subleaf : {0u, 1u}) {  // standard (offset + size) and compacted (576 + size)
        cpuid_request r{0xd, subleaf};
        EXPECT_EQ(lookup(&r), CC_EINVAL) << subleaf << ": EBX " << r.ebx;
    }
}

TEST_F(CpuidFixture, HypervisorCallbackFailureTerminates) {
    SimPlatform &q = p;
    q.cpuid_msr_fails = true;
    cpuid_request r{1, 0};
    EXPECT_FALSE(q.run_guest([&] { snp_cpuid_hv_callback(nullptr, &r); }));
    expect_terminated(1, 5);
}

// ---------------------------------------------------------------- unsupported features

TEST(SnpFeatures, EnforceTerminates) {
    SimPlatform p;
    // Nothing missing: returns.
    sev_status = 0x7;
    EXPECT_TRUE(p.run_guest([] { snp_features_enforce(); }));
    // Missing bits with protocol version 1: MSR-protocol termination.
    sev_status = 0x7 | 8;
    ghcb_protocol_version = 1;
    EXPECT_FALSE(p.run_guest([] { snp_features_enforce(); }));
    EXPECT_FALSE(p.term_through_ghcb);
    EXPECT_EQ(p.term_set, 0u);
    EXPECT_EQ(p.term_code, 2u);
    // Version 2 with a GHCB: the termination exit carries the bits.
    static ghcb_page page;
    boot_ghcb = &page;
    ghcb_protocol_version = 2;
    EXPECT_FALSE(p.run_guest([] { snp_features_enforce(); }));
    EXPECT_TRUE(p.term_through_ghcb);
    EXPECT_EQ(p.term_code, 2u);
    EXPECT_EQ(p.term_info2, 8u);
}

TEST(SnpFeatures, BootGhcbPageRange) {
    const uint64_t a = (uint64_t)(uintptr_t)&boot_ghcb_page;
    EXPECT_TRUE(is_boot_ghcb_page(a));
    EXPECT_TRUE(is_boot_ghcb_page(a + 4095));
    EXPECT_FALSE(is_boot_ghcb_page(a + 4096));
    EXPECT_FALSE(is_boot_ghcb_page(a - 1));
    // No GHCB: the shutdown does nothing.
    SimPlatform p;
    ghcb_boot_shutdown();
    EXPECT_EQ(boot_ghcb, nullptr);
}

} // namespace

namespace {

// ---------------------------------------------------------------- the boot GHCB page's mapping

struct alignas(4096) TablePages {
    uint8_t bytes[16 * 4096];
};

// The 4 KiB entry that maps `address` in the boot map (4-level), or 0.
uint64_t pte_of(uint64_t address) {
    const uint64_t mask = paging_phys_mask & ~0xfffull;
    uint64_t e = ((uint64_t *)(uintptr_t)boot_top_table)[(address >> 39) & 511];
    for (int shift = 30; shift >= 12; shift -= 9) {
        if (!(e & 1))
            return 0;
        e = ((uint64_t *)(uintptr_t)(e & mask))[(address >> shift) & 511];
        if (shift == 21 && (e & PTE_LARGE))
            return 0;
    }
    return e;
}

TEST(BootGhcb, SetUpSharedRegisteredAndRemovedAgain) {
    SimPlatform p;
    p.sev_processor(0x7);
    auto pages = std::make_unique<TablePages>();
    memset(pages.get(), 0, sizeof *pages);
    paging_5level = 0;
    paging_top_shift = 39;
    paging_p4d_entries = 1;
    const uint64_t cbit = 1ull << 47;
    paging_phys_mask = ((1ull << 52) - 1) & ~cbit;
    boot_pgtable_pool = {(uint64_t)(uintptr_t)pages->bytes, sizeof pages->bytes, 0};
    boot_mapping = {};
    boot_mapping.alloc_page = pgtable_page_take;
    boot_mapping.context = &boot_pgtable_pool;
    boot_mapping.leaf_flags = IDENT_LEAF_FLAGS | cbit;
    boot_mapping.table_flags = IDENT_TABLE_FLAGS | cbit;
    uint64_t *top = (uint64_t *)pgtable_page_take(&boot_pgtable_pool);
    boot_top_table = (uint64_t)(uintptr_t)top;
    const uint64_t ghcb = (uint64_t)(uintptr_t)&boot_ghcb_page;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping, top, ghcb & ~(PAGE_2M - 1), (ghcb & ~(PAGE_2M - 1)) + PAGE_2M), 0);
    sev_status = 0x7;
    memory_encryption_mask = cbit;
    boot_ghcb_page.bytes[100] = 0x55;
    p.validated[ghcb] = true; // a private page, as the guest's memory starts

    ASSERT_TRUE(p.run_guest([] { EXPECT_TRUE(ghcb_boot_setup()); }));
    EXPECT_EQ(boot_ghcb, &boot_ghcb_page);
    EXPECT_EQ(boot_ghcb_page.bytes[100], 0); // zeroed
    EXPECT_EQ(pte_of(ghcb) & (cbit | PTE_PRESENT), PTE_PRESENT); // shared with the hypervisor
    EXPECT_EQ(p.registered_frame, ghcb >> 12);
    EXPECT_EQ(p.page_state[ghcb >> 12], 2); // shared, after its validation was rescinded
    EXPECT_FALSE(p.validated[ghcb]);
    // The decoder's tables are ready for the first #VC.
    EXPECT_NE(x86_primary_attribute(0x0f), 0u);

    ASSERT_TRUE(p.run_guest([] { ghcb_boot_shutdown(); }));
    EXPECT_EQ(boot_ghcb, nullptr);
    EXPECT_EQ(p.page_state[ghcb >> 12], 1);
    EXPECT_TRUE(p.validated[ghcb]);
    EXPECT_EQ(pte_of(ghcb) & (cbit | PTE_PRESENT), cbit); // encrypted again, and unmapped
    boot_top_table = 0;
    boot_mapping = {};
    paging_phys_mask = 0;
}

} // namespace

namespace {

// The directory entry that maps `address` in the boot map (4-level), or 0.
uint64_t pmd_of(uint64_t address) {
    const uint64_t mask = paging_phys_mask & ~0xfffull;
    uint64_t e = ((uint64_t *)(uintptr_t)boot_top_table)[(address >> 39) & 511];
    if (!(e & 1))
        return 0;
    e = ((uint64_t *)(uintptr_t)(e & mask))[(address >> 30) & 511];
    if (!(e & 1))
        return 0;
    return ((uint64_t *)(uintptr_t)(e & mask))[(address >> 21) & 511];
}

TEST(SevIdentMaps, BlobAndCpuidPageMappedOnlyForSnpWithABlob) {
    SimPlatform p;
    p.sev_processor(0x7);
    SimPhys sim;
    sim.add(0x10000, 0x1000);
    const uint64_t cpuid_page = 0x7f000000;
    cc_blob *blob = (cc_blob *)sim.at(0x10000);
    *blob = {CC_BLOB_MAGIC, 2, 0, 0, 0, 0, cpuid_page, 0x10000000, 0}; // a length far beyond one page
    auto pages = std::make_unique<TablePages>();
    memset(pages.get(), 0, sizeof *pages);
    paging_5level = 0;
    paging_top_shift = 39;
    paging_p4d_entries = 1;
    paging_phys_mask = ((1ull << 52) - 1) & ~(1ull << 51); // without the encryption bit
    boot_pgtable_pool = {(uint64_t)(uintptr_t)pages->bytes, sizeof pages->bytes, 0};
    boot_mapping = {};
    boot_mapping.alloc_page = pgtable_page_take;
    boot_mapping.context = &boot_pgtable_pool;
    boot_mapping.leaf_flags = IDENT_LEAF_FLAGS;
    boot_top_table = (uint64_t)(uintptr_t)pgtable_page_take(&boot_pgtable_pool);
    boot_param_page page{};
    recorded_boot_page = &page;

    // No blob location: nothing mapped.
    sev_status = 0x7;
    EXPECT_EQ(sev_prepare_ident_maps(boot_top_table), boot_top_table);
    EXPECT_EQ(pmd_of(0x10000), 0u);
    // Not SNP: nothing mapped either.
    page.cc_blob_location = 0x10000;
    sev_status = 0x3;
    sev_prepare_ident_maps(boot_top_table);
    EXPECT_EQ(pmd_of(0x10000), 0u);
    // SNP with a blob: the blob and exactly the CPUID page, whatever length the blob gives.
    sev_status = 0x7;
    memory_encryption_mask = 1ull << 51;
    EXPECT_EQ(sev_prepare_ident_maps(boot_top_table), boot_top_table);
    EXPECT_NE(pmd_of(0x10000) & PTE_PRESENT, 0u);
    EXPECT_NE(pmd_of(cpuid_page) & PTE_PRESENT, 0u);
    EXPECT_EQ(pmd_of(cpuid_page + PAGE_2M), 0u);
    EXPECT_EQ(cbit_probe_slot, p.rdrand_value); // the encryption-bit check ran on the new map

    recorded_boot_page = nullptr;
    boot_top_table = 0;
    boot_mapping = {};
    paging_phys_mask = 0;
}

} // namespace

namespace {

// ---------------------------------------------------------------- no #VC before the boot tables

// The 64-bit entry's identity map built under a loader's tables in an SEV-ES guest. Every CPUID
// the guest executes is a #VC, modelled by handing it to the stage-2 handler; what the handler does
// before CR3 holds the new tables would use the GHCB through a mapping that is not yet live.
struct UnloadedTablesWorld {
    static constexpr uint64_t LOADER_CR3 = 0x5000;
    static UnloadedTablesWorld *&current() {
        static UnloadedTablesWorld *w;
        return w;
    }
    struct alignas(4096) ImagePageTables {
        uint8_t bytes[33 * 4096];
    };
    SimPlatform p;
    std::unique_ptr<ImagePageTables> area = std::make_unique<ImagePageTables>();
    boot_param_page page{};
    alignas(16) uint8_t cpuid_instruction[16] = {0x0f, 0xa2};
    uint32_t vc_before_load = 0, ghcb_calls_before_load = 0, vcs = 0;

    UnloadedTablesWorld() {
        current() = this;
        p.sev_processor(0x3);
        sev_status = 0x3;
        memory_encryption_mask = 1ull << 51;
        ghcb_protocol_version = 2;
        memset(area.get(), 0, sizeof *area);
        paging_5level = 0;
        paging_top_shift = 39;
        paging_p4d_entries = 1;
        paging_phys_mask = (1ull << 52) - 1;
        ident_host = {};
        ident_host.cr3 = LOADER_CR3;
        // The image as the tables see it: the 2 MiB around the boot GHCB page.
        const uint64_t ghcb = (uint64_t)(uintptr_t)&boot_ghcb_page & ~(PAGE_2M - 1);
        boot_image_bounds_host = {ghcb, ghcb + PAGE_2M, (uint64_t)(uintptr_t)area->bytes};
        cpu_host_hooks.cpuid = [](uint32_t leaf, uint32_t sub, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
            current()->cpuid_vc(leaf, sub, a, b, c, d);
        };
        p.full_ghcb = [](ghcb_page *g) { current()->hypervisor_cpuid(g); };
    }
    ~UnloadedTablesWorld() {
        boot_top_table = 0;
        boot_mapping = {};
        paging_phys_mask = (1ull << 52) - 1;
        boot_image_bounds_host = {};
        recorded_boot_page = nullptr;
        ident_host = {};
        current() = nullptr;
    }
    bool loaded() const { return ident_host.cr3 != LOADER_CR3; }
    void cpuid_vc(uint32_t leaf, uint32_t sub, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
        vcs++;
        vc_before_load += !loaded();
        boot_exception_registers r{};
        r.rax = leaf;
        r.rcx = sub;
        r.rip = (uint64_t)(uintptr_t)cpuid_instruction;
        vc_stage2_handler(&r, 0x72);
        *a = (uint32_t)r.rax, *b = (uint32_t)r.rbx, *c = (uint32_t)r.rcx, *d = (uint32_t)r.rdx;
    }
    void hypervisor_cpuid(ghcb_page *g) {
        ghcb_calls_before_load += !loaded();
        const SimCpuidRegs r = p.query((uint32_t)ghcb_get(g, GHCB_RAX), (uint32_t)ghcb_get(g, GHCB_RCX));
        ghcb_set(g, GHCB_RAX, r.eax);
        ghcb_set(g, GHCB_RBX, r.ebx);
        ghcb_set(g, GHCB_RCX, r.ecx);
        ghcb_set(g, GHCB_RDX, r.edx);
        memset(g->bytes + GHCB_SW_EXIT_INFO_1, 0, 8);
    }
};

TEST(SevIdentMaps, NoVcBeforeTheBootTablesAreLoaded) {
    UnloadedTablesWorld w;
    ASSERT_TRUE(w.p.run_guest([&] { ident_maps_setup(&w.page); }));
    EXPECT_EQ(ident_host.cr3, boot_top_table);
    EXPECT_NE(boot_top_table, UnloadedTablesWorld::LOADER_CR3);
    EXPECT_EQ(w.vc_before_load, 0u);
    EXPECT_EQ(w.ghcb_calls_before_load, 0u);
    EXPECT_EQ(boot_ghcb, nullptr);  // nothing set the GHCB up, nor edited a table for it
    EXPECT_EQ(cbit_probe_slot, w.p.rdrand_value);  // the encryption bit was checked, RDRAND asked over MSRs
    EXPECT_NE(std::count(w.p.msr_requests.begin(), w.p.msr_requests.end(), GHCB_MSR_CPUID_REQUEST), 0);
}

// The boot GHCB is set up once: a second call finds it, and a call from inside the set-up (a #VC
// the set-up raised, here while the page's validation is rescinded) fails, so the handler ends
// the guest rather than use a page that is only half shared.
TEST(BootGhcb, EnteredTwiceSetsUpOnce) {
    UnloadedTablesWorld w;
    w.p.sev_processor(0x7);
    sev_status = 0x7;
    ASSERT_TRUE(w.p.run_guest([&] { ident_maps_setup(&w.page); }));
    const uint64_t ghcb = (uint64_t)(uintptr_t)&boot_ghcb_page;
    w.p.validated[ghcb] = true;

    static bool nested_result;
    static uint32_t nested_calls;
    nested_calls = 0;
    cc_host_hooks.pvalidate = [](uint64_t a, uint32_t, uint32_t v, bool *unchanged) {
        if (nested_calls++ == 0)
            nested_result = ghcb_boot_setup();
        return SimPlatform::current()->do_pvalidate(a, v != 0, unchanged);
    };
    bool first = false;
    ASSERT_TRUE(w.p.run_guest([&] { first = ghcb_boot_setup(); }));
    EXPECT_TRUE(first);
    EXPECT_FALSE(nested_result);
    EXPECT_EQ(boot_ghcb, &boot_ghcb_page);

    const auto registrations = [&] {
        return std::count(w.p.msr_requests.begin(), w.p.msr_requests.end(), GHCB_MSR_REGISTER_REQUEST);
    };
    EXPECT_EQ(registrations(), 1);
    const size_t validations = w.p.pvalidations.size();
    bool second = false;
    ASSERT_TRUE(w.p.run_guest([&] { second = ghcb_boot_setup(); }));
    EXPECT_TRUE(second);
    EXPECT_EQ(registrations(), 1);
    EXPECT_EQ(w.p.pvalidations.size(), validations);  // no second rescind, which would end the guest

    // A #VC during the set-up ends the guest (reason set 0, code 0).
    boot_ghcb = nullptr;
    boot_ghcb_setting_up = 1;
    boot_exception_registers r{};
    r.rip = (uint64_t)(uintptr_t)w.cpuid_instruction;
    EXPECT_FALSE(w.p.run_guest([&] { vc_stage2_handler(&r, 0x72); }));
    EXPECT_EQ(w.p.term_set, 0u);
    EXPECT_EQ(w.p.term_code, 0u);
}

} // namespace
