// Confidential-VM detection against processors played through the CPUID/MSR table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "vmm.h"

namespace {

// A processor: answers of CPUID by (leaf, subleaf), the SEV status register, and a record of
// which leaves and registers were asked for.
struct Cpu {
    // Keyed by leaf and subleaf together, so one leaf can hold several answers; setting the same
    // pair again replaces the earlier one.
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> leaves;
    uint64_t sev_status = 0;
    // Holds leaf numbers without subleaves and keeps growing across detections until the whole Cpu
    // is replaced, so a count of zero means no detection since then asked for that leaf.
    std::set<uint32_t> asked;
    bool msr_read = false;

    void set(uint32_t leaf, cpuid_regs r, uint32_t subleaf = 0) { leaves[{ leaf, subleaf }] = r; }

    // Copies exactly four bytes in memory order, the way CPUID packs text: on x86 "Inte" becomes
    // 0x65746e49. No terminator is needed, but four readable bytes are.
    static uint32_t word(const char *s) {
        uint32_t w;
        memcpy(&w, s, 4);
        return w;
    }
    // Vendor signature of leaf 0: EBX, EDX, ECX.
    void vendor(const char *sig, uint32_t max_leaf) {
        set(0, { max_leaf, word(sig), word(sig + 8), word(sig + 4) });
    }
    // Replaces all of leaf 1, leaving ECX bit 31 as the only bit that can be set.
    void hypervisor_bit(bool on) { set(1, { 0, 0, on ? 0x80000000u : 0u, 0 }); }
    // Hypervisor signature of leaf 0x40000000: EBX, ECX, EDX.
    void hypervisor(const char *sig, uint32_t max_leaf, uint32_t features_ebx, uint32_t isolation_ebx) {
        set(0x40000000, { max_leaf, word(sig), word(sig + 4), word(sig + 8) });
        set(0x40000003, { 0, features_ebx, 0, 0 });
        set(0x4000000c, { 0, isolation_ebx, 0, 0 });
    }
};

// The ops table holds plain function pointers, which can't carry a fixture, so the fakes reach the
// current processor through this global. It must be set before any detection runs.
Cpu *cpu;

// The request is recorded before the lookup, so leaves without an answer count as asked too; those
// read as all zeros.
cpuid_regs fake_cpuid(uint32_t leaf, uint32_t subleaf) {
    cpu->asked.insert(leaf);
    auto it = cpu->leaves.find({ leaf, subleaf });
    return it == cpu->leaves.end() ? cpuid_regs{} : it->second;
}

uint64_t fake_rdmsr(uint32_t msr) {
    EXPECT_EQ(msr, VMM_MSR_AMD64_SEV);
    cpu->msr_read = true;
    return cpu->sev_status;
}

const vmm_cpu_ops_table fake_ops = { fake_cpuid, fake_rdmsr };

class Vmm : public testing::Test {
protected:
    void SetUp() override {
        cpu = &c;
        vmm_cpu_ops = &fake_ops;
    }
    // Without this, code running after the test would still go through the fakes to a destroyed
    // fixture.
    void TearDown() override { vmm_cpu_ops = &vmm_hardware_cpu_ops; }

    // An AMD guest; sev_bit: CPUID 0x8000001F EAX bit 1.
    void amd_guest(uint32_t max_ext, bool sev_bit) {
        c.vendor("AuthenticAMD", 0x10);
        c.hypervisor_bit(true);
        c.set(0x80000000, { max_ext, 0, 0, 0 });
        // Filled in even when max_ext is lower, so a test can tell whether the reported maximum is
        // respected.
        c.set(0x8000001f, { sev_bit ? 0x2u : 0u, 0, 0, 0 });
    }
    void intel_guest(uint32_t max_leaf) {
        c.vendor("GenuineIntel", max_leaf);
        c.hypervisor_bit(true);
    }

    Cpu c;
};

constexpr uint32_t kIsolated = 0x400000; // leaf 0x40000003 EBX: bit 22 set, bit 12 clear

TEST_F(Vmm, BareMetalNeverAsksFurther) {
    for (const char *vendor : { "AuthenticAMD", "GenuineIntel", "HygonGenuine" }) {
        // Assigning in place clears the answers and records but keeps the address, so the global
        // pointer stays valid.
        c = Cpu{};
        c.vendor(vendor, 0x21);
        c.hypervisor_bit(false);
        c.set(0x80000000, { 0x8000001f, 0, 0, 0 });
        c.set(0x8000001f, { 0x2, 0, 0, 0 });
        // Every other source here claims a confidential guest, so a false result can only come
        // from the clear hypervisor bit.
        c.sev_status = 0x7;
        c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 2);
        EXPECT_FALSE(confidential_vm_detect()) << vendor;
        EXPECT_FALSE(c.msr_read);
        EXPECT_EQ(c.asked.count(0x40000000), 0u);
    }
}

TEST_F(Vmm, NoBasicLeaves) {
    // A maximum leaf of 0 puts leaf 1 out of range, so the hypervisor bit set there must not be
    // consulted.
    c.vendor("AuthenticAMD", 0);
    c.hypervisor_bit(true);
    EXPECT_FALSE(confidential_vm_detect());
    EXPECT_EQ(c.asked.count(1), 0u);
}

TEST_F(Vmm, AmdSevStatusBits) {
    struct {
        uint64_t status;
        bool expected;
    } cases[] = { { 0, false }, { 1, true }, { 2, true }, { 4, true }, { 0x8, false }, { 0x7, true } };
    for (auto &t : cases) {
        c = Cpu{};
        amd_guest(0x8000001f, true);
        c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 2);
        c.sev_status = t.status;
        // Any of the low three bits is enough; 0x8 alone is not, even though the hypervisor leaves
        // report type 2.
        EXPECT_EQ(confidential_vm_detect(), t.expected) << t.status;
        EXPECT_TRUE(c.msr_read);
        // With SEV announced the status register alone decides.
        EXPECT_EQ(c.asked.count(0x40000000), 0u);
    }
}

TEST_F(Vmm, AmdWithoutSevLeafReadsNoRegister) {
    // One below 0x8000001f: the SEV bit is present in the table but lies beyond the reported
    // maximum.
    amd_guest(0x8000001e, true);
    c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 2);
    c.sev_status = 0x4;
    EXPECT_FALSE(confidential_vm_detect());
    EXPECT_FALSE(c.msr_read);
    EXPECT_EQ(c.asked.count(0x40000000), 0u);
}

TEST_F(Vmm, AmdWithoutSevBitAsksHypervisorForType2) {
    amd_guest(0x8000001f, false);
    c.sev_status = 0x4;
    c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 2);
    EXPECT_TRUE(confidential_vm_detect());
    EXPECT_FALSE(c.msr_read);

    // Only the hypervisor leaves change; type 3 does not count on an AMD processor.
    c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 3);
    EXPECT_FALSE(confidential_vm_detect());
}

TEST_F(Vmm, IntelTdx) {
    intel_guest(0x21);
    // The registers are listed as EAX, EBX, ECX, EDX but the signature reads EBX, EDX, ECX, giving
    // "IntelTDX" and four spaces.
    c.set(0x21, { 0, Cpu::word("Inte"), Cpu::word("    "), Cpu::word("lTDX") });
    EXPECT_TRUE(confidential_vm_detect());
    EXPECT_FALSE(c.msr_read);

    // Another signature in leaf 0x21: the hypervisor decides with type 3.
    c.set(0x21, { 0, Cpu::word("Inte"), Cpu::word("    "), Cpu::word("lTDY") });
    // No hypervisor leaves are set yet, so they read as zeros and the fallback finds nothing.
    EXPECT_FALSE(confidential_vm_detect());
    c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 3);
    EXPECT_TRUE(confidential_vm_detect());
}

TEST_F(Vmm, IntelBelowLeaf21DoesNotReadIt) {
    // One below 0x21, so the valid TDX signature set next must go unnoticed and the isolation type
    // decides alone.
    intel_guest(0x20);
    c.set(0x21, { 0, Cpu::word("Inte"), Cpu::word("    "), Cpu::word("lTDX") });
    c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 3);
    EXPECT_TRUE(confidential_vm_detect());
    EXPECT_EQ(c.asked.count(0x21), 0u);

    c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 2);
    EXPECT_FALSE(confidential_vm_detect());
}

TEST_F(Vmm, OtherVendorUnderHypervisor) {
    c.vendor("HygonGenuine", 0x21);
    c.hypervisor_bit(true);
    // The same answers make an AMD guest without the SEV bit confidential; here the vendor rules
    // it out.
    c.hypervisor("Microsoft Hv", 0x4000000c, kIsolated, 2);
    EXPECT_FALSE(confidential_vm_detect());
}

TEST_F(Vmm, HypervisorIsolationChecks) {
    struct {
        const char *sig;
        // The isolation column is what leaf 0x4000000c reports in EBX, while type is what the
        // caller asks about: 0xf2 masked to its low four bits is 2, which matches.
        uint32_t max_leaf, features, isolation, type;
        bool expected;
    } cases[] = {
        { "Microsoft Hv", 0x40000005, kIsolated, 2, 2, true },
        { "Microsoft Hv", 0x4000ffff, kIsolated, 0xf2, 2, true },   // only bits 0-3 count
        { "Microsoft Hv", 0x40000004, kIsolated, 2, 2, false },     // too few leaves
        { "Microsoft Hv", 0x40010000, kIsolated, 2, 2, false },     // out of the range
        { "KVMKVMKVM\0\0\0", 0x4000000c, kIsolated, 2, 2, false },
        { "Microsoft Hv", 0x4000000c, kIsolated | 0x1000, 2, 2, false }, // bit 12 set
        { "Microsoft Hv", 0x4000000c, 0, 2, 2, false },                // bit 22 clear
        { "Microsoft Hv", 0x4000000c, kIsolated, 3, 2, false },
    };
    for (auto &t : cases) {
        // Vendor and hypervisor bit stay unset, because this check is called directly and its
        // result rests on the hypervisor leaves.
        c = Cpu{};
        c.hypervisor(t.sig, t.max_leaf, t.features, t.isolation);
        EXPECT_EQ(hyperv_isolation_is(t.type), t.expected) << t.sig << " " << std::hex << t.max_leaf;
    }
}

} // namespace
