// random_long_mix: the hash of the version string and the page, and which hardware source is
// mixed in for each processor.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "boot-params.h"
#include "boot-string.h"
#include "cpu-features.h"
#include "early-console.h"
#include "random.h"

namespace {

// Stands in for the processor and the timer ports. The constructor swaps the global hooks, the
// port table and the feature words; the static callbacks get no context argument, so they reach
// the live object through current(). Two objects must therefore not overlap.
struct FakeRandomCpu {
    int rdrand_failures = 0;  // failures before the first success (-1: always fails)
    uint64_t rdrand_value = 0;
    int rdrand_calls = 0;
    uint64_t tsc = 0;
    int tsc_calls = 0;
    std::deque<uint8_t> timer_reads;   // what port 0x40 returns, in order
    std::vector<std::pair<uint16_t, uint8_t>> port_writes;
    int port_reads = 0;

    static FakeRandomCpu *&current() {
        static FakeRandomCpu *c;
        return c;
    }
    static bool rdrand(uint64_t *v) {
        FakeRandomCpu *c = current();
        c->rdrand_calls++;
        // The call is counted before this test, so 9 failures mean that call 10 is the first to
        // succeed.
        if (c->rdrand_failures < 0 || c->rdrand_calls <= c->rdrand_failures)
            return false;
        *v = c->rdrand_value;
        return true;
    }
    static uint64_t rdtsc() {
        current()->tsc_calls++;
        return current()->tsc;
    }
    static uint8_t read8(uint16_t port) {
        FakeRandomCpu *c = current();
        c->port_reads++;
        // An unscripted read answers 0xff, whether the port is another one or the queue has run
        // dry.
        if (port != 0x40 || c->timer_reads.empty())
            return 0xff;
        uint8_t v = c->timer_reads.front();
        c->timer_reads.pop_front();
        return v;
    }
    static void write8(uint8_t v, uint16_t port) { current()->port_writes.push_back({port, v}); }
    static void write16(uint16_t, uint16_t) {}

    FakeRandomCpu(bool has_rdrand, bool has_tsc) {
        current() = this;
        random_host_hooks = {rdrand, rdtsc};
        saved_ports_ = port_io_table;
        port_io_table = {read8, write8, write16};
        saved_features_ = cpu_feature_words;
        // Start with no features, so that a case sees just the bits set below and none of the
        // host's.
        cpu_feature_words = {};
        cpu_feature_words.loaded = 1;
        if (has_tsc)
            cpu_feature_words.words[0] |= 1u << 4;
        if (has_rdrand)
            cpu_feature_words.words[4] |= 1u << 30;
    }
    ~FakeRandomCpu() {
        random_host_hooks = {};
        port_io_table = saved_ports_;
        cpu_feature_words = saved_features_;
        current() = nullptr;
    }

private:
    port_io_ops saved_ports_;
    cpu_feature_table saved_features_;
};

// The mix as written down: rotate-xor over 20 words of the version text and the page's 512, the
// hardware value, then the folded 128-bit product.
uint64_t expected_mix(const boot_param_page *page, uint64_t hardware) {
    uint64_t h = 0;
    auto fold_in = [&](const void *p, int words) {
        for (int i = 0; i < words; i++) {
            uint64_t w;
            memcpy(&w, (const uint8_t *)p + 8 * i, 8);
            // Rotate right by 7, then xor; h starts at 0, so the first word goes in unchanged.
            h = (h >> 7 | h << 57) ^ w;
        }
    };
    // 20 words cover 160 bytes, so the last 4 of the 164 characters stay out of the hash.
    fold_in(random_version_string, 20);
    fold_in(page, 512);
    h ^= hardware;
    unsigned __int128 p = (unsigned __int128)h * UINT64_C(0x5d6008cbf3848dd3);
    // Adding the halves brings the high part of the product into the result; the sum wraps at 64
    // bits.
    return (uint64_t)p + (uint64_t)(p >> 64);
}

class RandomMix : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < sizeof page; i++)
            ((uint8_t *)&page)[i] = (uint8_t)(i * 7 + 3);
        recorded_boot_page = &page;
    }
    // The page is a member of the fixture, so the global pointer must not outlive it.
    void TearDown() override { recorded_boot_page = nullptr; }
    boot_param_page page;
};

TEST_F(RandomMix, VersionTextIsTheWholeWordsPlusTail) {
    EXPECT_EQ(strlen(random_version_string), 164u);
}

TEST_F(RandomMix, HardwareSources) {
    // T is the bitwise complement of R, so R ^ T is all ones: with both sources present, losing
    // either one changes the expected value.
    const uint64_t R = UINT64_C(0x0123456789abcdef), T = UINT64_C(0xfedcba9876543210);
    struct Case {
        const char *name;
        bool rdrand, tsc;
        int failures;
        uint64_t mixed;
        int rdrand_calls, tsc_calls;
    } cases[] = {
        {"both", true, true, 0, R ^ T, 1, 1},
        {"rdrand after nine failures", true, false, 9, R, 10, 0},
        {"rdrand failing ten times, tsc", true, true, 10, T, 10, 1},
        {"tsc only", false, true, 0, T, 0, 1},
    };
    for (const Case &c : cases) {
        // A new fake for each case starts the call counters at zero again.
        FakeRandomCpu cpu(c.rdrand, c.tsc);
        cpu.rdrand_failures = c.failures;
        cpu.rdrand_value = R;
        cpu.tsc = T;
        // The purpose string has no part in expected_mix, so it must not influence the value.
        EXPECT_EQ(random_long_mix("Physical"), expected_mix(&page, c.mixed)) << c.name;
        EXPECT_EQ(cpu.rdrand_calls, c.rdrand_calls) << c.name;
        EXPECT_EQ(cpu.tsc_calls, c.tsc_calls) << c.name;
        EXPECT_EQ(cpu.port_reads, 0) << c.name;
    }
}

TEST_F(RandomMix, PageContentChangesTheValue) {
    FakeRandomCpu cpu(false, true);
    // The fake counter stays at 0, so the hardware adds the same to both calls and only the page
    // can make them differ.
    const uint64_t a = random_long_mix("x");
    page.e820_records[3].size ^= 1;
    EXPECT_NE(random_long_mix("x"), a);
}

// Reads come in threes: status, low byte, high byte. Status 0x76 has bit 6 (null count) set, so
// that round is dropped, though its two count bytes are still consumed; 0x36 has it clear, and
// 0x34, 0x12 give 0x1234.
TEST_F(RandomMix, TimerFallbackRetriesWhileTheCountIsNull) {
    FakeRandomCpu cpu(true, false);
    cpu.rdrand_failures = -1;
    // First read-back: null count; second: valid status 0x36, count 0x1234.
    cpu.timer_reads = {0x76, 0x00, 0x00, 0x36, 0x34, 0x12};
    EXPECT_EQ(random_long_mix("Virtual"), expected_mix(&page, 0x1234));
    EXPECT_EQ(cpu.rdrand_calls, 10);
    const std::vector<std::pair<uint16_t, uint8_t>> latch_twice = {{0x43, 0xc2}, {0x43, 0xc2}};
    EXPECT_EQ(cpu.port_writes, latch_twice);
    EXPECT_TRUE(cpu.timer_reads.empty());
}

TEST_F(RandomMix, MissingTimerDoesNotHang) {
    FakeRandomCpu cpu(false, false);  // every port read gives 0xff: null count forever
    EXPECT_EQ(random_long_mix("Virtual"), expected_mix(&page, 0xffff));
    // One latch command per attempt: the loop gives up after 1000 and uses the last count read,
    // 0xffff.
    EXPECT_EQ(cpu.port_writes.size(), 1000u);
}

}  // namespace
