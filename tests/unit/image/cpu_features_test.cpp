// CPUID feature table: which leaves fill which words, and loading only once.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "cpu-features.h"

namespace {

// Checks the lookup of CPU feature bits against a scripted CPUID instead of the host's. Each test
// builds a FakeCpu, which installs its two hooks and clears the feature words, fills in the
// leaves, and then asks its first question. That question loads the words through the hooks; later
// ones are answered from cpu_feature_words. The query log and the probe counter show which leaves
// were read and how often.
struct Regs {
    uint32_t a, b, c, d;
};

struct FakeCpu {
    std::map<uint32_t, Regs> leaves;
    std::vector<uint32_t> queried;
    bool fpu = false;
    int fpu_probes = 0;

    // The hooks are static functions without an object, so they reach the running test's instance
    // through this pointer.
    static FakeCpu *&current() {
        static FakeCpu *c;
        return c;
    }
    static void cpuid(uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
        FakeCpu *cpu = current();
        cpu->queried.push_back(leaf);
        auto it = cpu->leaves.find(leaf);
        // A leaf the test did not script leaves the caller's four outputs unwritten.
        if (it != cpu->leaves.end()) {
            *a = it->second.a;
            *b = it->second.b;
            *c = it->second.c;
            *d = it->second.d;
        }
    }
    static bool probe() {
        current()->fpu_probes++;
        return current()->fpu;
    }
    FakeCpu() {
        current() = this;
        cpu_host_hooks = {cpuid, probe};
        cpu_feature_words = {};
    }
    ~FakeCpu() {
        cpu_host_hooks = {};
        cpu_feature_words = {};
    }
};

TEST(CpuFeatures, WordsComeFromTheirLeaves) {
    FakeCpu cpu;
    cpu.fpu = true;
    cpu.leaves[0] = {7, 0, 0, 0};
    cpu.leaves[1] = {0, 0, 1u << 30, 1u << 4};
    cpu.leaves[7] = {0, 0, 0xabcd, 0};
    // The maximum extended leaf must reach 0x80000001 for words 1 and 6 to be loaded.
    cpu.leaves[0x80000000] = {0x80000008, 0, 0, 0};
    cpu.leaves[0x80000001] = {0, 0, 0x11, 1u << 29};

    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_TSC));
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_FPU));
    EXPECT_TRUE(cpu_has_feature(1 * 32 + 29));   // long mode
    EXPECT_FALSE(cpu_has_feature(5));
    EXPECT_FALSE(cpu_has_feature(22 * 32));      // beyond the table
    const uint32_t *w = cpu_feature_words.words;
    // Bit 4 comes from leaf 1, while bit 0 can come only from the FPU probe, since leaf 1 leaves
    // it clear.
    EXPECT_EQ(w[0], (1u << 4) | 1u);
    EXPECT_EQ(w[1], 1u << 29);
    EXPECT_EQ(w[4], 1u << 30);
    EXPECT_EQ(w[6], 0x11u);
    EXPECT_EQ(w[16], 0xabcdu);
    for (int i : {2, 3, 5, 7, 15, 17, 21})
        EXPECT_EQ(w[i], 0u) << i;

    // Loaded once: later questions execute no CPUID.
    size_t n = cpu.queried.size();
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_TSC));
    EXPECT_FALSE(cpu_has_feature(3));
    EXPECT_EQ(cpu.queried.size(), n);
    EXPECT_EQ(cpu.fpu_probes, 1);
}

TEST(CpuFeatures, OutOfRangeMaximaLeaveWordsZero) {
    FakeCpu cpu;
    cpu.leaves[0] = {0x10000, 0, 0, 0};              // maximum leaf above 0xffff: leaf 1 untrusted
    cpu.leaves[1] = {0, 0, ~0u, ~0u};
    cpu.leaves[0x80000000] = {0x80010000, 0, 0, 0};  // above 0x8000ffff
    cpu.leaves[0x80000001] = {0, 0, ~0u, ~0u};
    EXPECT_FALSE(cpu_has_feature(CPU_FEATURE_RDRAND));
    // Zero also relies on fpu being false by default, as a successful probe would set bit 0.
    EXPECT_EQ(cpu_feature_words.words[0], 0u);
    EXPECT_EQ(cpu_feature_words.words[1], 0u);
    EXPECT_EQ(cpu_feature_words.words[6], 0u);
    for (uint32_t leaf : cpu.queried)
        EXPECT_TRUE(leaf != 1 && leaf != 0x80000001) << std::hex << leaf;
}

TEST(CpuFeatures, LowMaximumSkipsLeafSeven) {
    FakeCpu cpu;
    // A maximum of 6 still admits leaf 1 but not leaf 7, whose set bits must not reach word 16.
    cpu.leaves[0] = {6, 0, 0, 0};
    cpu.leaves[1] = {0, 0, 0, 1u << 4};
    cpu.leaves[7] = {0, 0, ~0u, 0};
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_TSC));
    EXPECT_EQ(cpu_feature_words.words[16], 0u);
}

} // namespace
