// The setup program's processor check, A20 switching and the way into protected mode.
#include <gtest/gtest.h>

#include "fake-machine.h"

namespace {

// Ten feature bits of CPUID leaf 1 EDX: 0, 3, 5, 6, 8, 13, 15, 24, 25 and 26, one for each name in
// the longest message below. Tests clear single bits from it to make one feature go missing.
constexpr uint32_t REQUIRED_EDX = 0x0700a169;
constexpr uint32_t LM = 1u << 29;

// CPUID returns the vendor string in EBX, EDX, ECX order while each table row is EAX, EBX, ECX,
// EDX, hence v[0], v[2], v[1]. The vendor must have at least 12 characters. Leaf 0x80000000
// reports 0x80000008 as the highest extended leaf, which puts 0x80000001, the one carrying LM, in
// range.
void processor(FakeMachine &m, const char *vendor, uint32_t signature, uint32_t edx, uint32_t ext_edx) {
    uint32_t v[3];
    std::memcpy(v, vendor, 12);
    m.cpuid[0] = { 0xd, v[0], v[2], v[1] };
    m.cpuid[1] = { signature, 0, 0, edx };
    m.cpuid[0x80000000] = { 0x80000008, 0, 0, 0 };
    m.cpuid[0x80000001] = { 0, 0, 0, ext_edx };
}

TEST(SetupCpu, Messages) {
    // The family sits in bits 8-11 of the signature: 0x0480 gives 4 and is reported as i486, while
    // 0x0f41 gives 15 and still reads i686. The i486 row also lacks features, yet only the CPU
    // level message is expected, so the level outranks the feature list.
    struct Case {
        const char *vendor;
        uint32_t signature, edx, ext_edx;
        int result;
        const char *text;
    } cases[] = {
        { "GenuineIntel", 0x0663, REQUIRED_EDX, LM, 0, "" },
        { "GenuineIntel", 0x0663, REQUIRED_EDX, 0,
          -1, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n" },
        { "GenuineIntel", 0x0f41, REQUIRED_EDX, 0,
          -1, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n" },
        { "GenuineIntel", 0x0480, 0x1, 0, -1, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n" },
        { "AuthenticAMD", 0x0f48, REQUIRED_EDX & ~((1u << 13) | (1u << 15)), LM,
          -1, "This kernel requires the following features not present on the CPU:\r\npge cmov \r\n" },
        { "GenuineIntel", 0x0663, 0, LM, -1,
          "This kernel requires the following features not present on the CPU:\r\n"
          "fpu pse msr pae cx8 pge cmov fxsr sse sse2 \r\n" },
    };
    for (const Case &c : cases) {
        FakeMachine m;
        m.fpu = false;
        processor(m, c.vendor, c.signature, c.edx, c.ext_edx);
        EXPECT_EQ(cpu_requirement_check(), c.result) << c.text;
        EXPECT_EQ(m.screen, c.text);
    }
}

TEST(SetupCpu, NoExtendedLeavesAboveTheRange) {
    FakeMachine m;
    processor(m, "GenuineIntel", 0x0663, REQUIRED_EDX, LM);
    // Leaf 0x80000001 still holds LM in the table, but this maximum is not a plausible extended
    // range, so the leaf must be ignored and word 1 stay 0.
    m.cpuid[0x80000000] = { 0x80010000, 0, 0, 0 };
    EXPECT_EQ(cpu_requirement_check(), -1);
    EXPECT_EQ(setup_cpu.words[1], 0u);
}

TEST(SetupCpu, VendorFixups) {
    // AMD: sse and sse2 switched off through MSR 0xc0010015 bit 15.
    {
        FakeMachine m;
        processor(m, "AuthenticAMD", 0x0f48, REQUIRED_EDX & ~(3u << 25), LM);
        // Bit 4 is there to show that the fix-up clears bit 15 alone and writes the rest back.
        m.msrs[0xc0010015] = 0x8000 | 0x10;
        // Leaf 1 shows sse and sse2 only once bit 15 is clear, so a result of 0 needs CPUID to be
        // queried again after the MSR write. Returning false falls back to the table.
        m.cpuid_override = [&](uint32_t leaf, uint32_t *out) {
            if (leaf != 1 || (m.msrs[0xc0010015] & 0x8000))
                return false;
            out[0] = 0x0f48, out[1] = out[2] = 0, out[3] = REQUIRED_EDX;
            return true;
        };
        EXPECT_EQ(cpu_requirement_check(), 0);
        EXPECT_EQ(m.msrs[0xc0010015], 0x10u);
        EXPECT_EQ(m.screen, "");
    }
    // Centaur model 6 or above: cx8 through MSR 0x1107.
    for (uint32_t model : { 6u, 5u }) {
        FakeMachine m;
        // Model 6 gives signature 0x0660, model 5 gives 0x0650. No override is set, so CPUID keeps
        // reporting cx8 absent even after the MSR write.
        processor(m, "CentaurHauls", 0x0600 | model << 4, REQUIRED_EDX & ~(1u << 8), LM);
        EXPECT_EQ(cpu_requirement_check(), model >= 6 ? 0 : -1);
        EXPECT_EQ(m.msrs[0x1107], model >= 6 ? 0x82u : 0u);
    }
    // Transmeta: the feature mask MSR opened for one CPUID, then restored.
    {
        FakeMachine m;
        processor(m, "GenuineTMx86", 0x0543, REQUIRED_EDX & ~(1u << 15), LM);
        m.msrs[0x80860004] = 0x1234567800008000ull;
        uint64_t seen = 0;
        m.cpuid_override = [&](uint32_t leaf, uint32_t *out) {
            // Full features appear only while the low half of the MSR is all ones and the high
            // half is unchanged; `seen` stays 0 if leaf 1 is never queried in that state.
            if (leaf != 1 || m.msrs[0x80860004] != 0x12345678ffffffffull)
                return false;
            seen = m.msrs[0x80860004];
            out[0] = 0x0543, out[1] = out[2] = 0, out[3] = REQUIRED_EDX;
            return true;
        };
        EXPECT_EQ(cpu_requirement_check(), 0);
        EXPECT_EQ(seen, 0x12345678ffffffffull);
        EXPECT_EQ(m.msrs[0x80860004], 0x1234567800008000ull);
    }
    // A fix-up is tried only when word 0 alone misses bits.
    {
        FakeMachine m;
        processor(m, "AuthenticAMD", 0x0f48, REQUIRED_EDX & ~(3u << 25), 0);
        EXPECT_EQ(cpu_requirement_check(), -1);
        // count() does not insert, whereas msr_read and msr_write both create the entry, so 0
        // proves the MSR was neither read nor written.
        EXPECT_EQ(m.msrs.count(0xc0010015), 0u);
    }
}

TEST(SetupA20, KeyboardControllerNeverAnswers) {
    FakeMachine m;
    m.a20 = false;
    uint32_t status_reads = 0;
    m.port_read = [&](uint16_t port) {
        status_reads += port == 0x64;
        return port == 0x92 ? uint8_t(0x01) : uint8_t(0xff);
    };
    m.port_written = [&](uint16_t port, uint16_t value) {
        if (port == 0x92 && (value & 2))
            m.a20 = true;
    };
    EXPECT_EQ(kbc_drain(), -1);
    // Checked before a20_enable, whose own polling could add to the count. A status stuck at 0xff
    // ends the wait after 32 reads.
    EXPECT_EQ(status_reads, 32u);
    EXPECT_EQ(a20_enable(), 0);
    for (auto [port, value] : m.port_writes)
        EXPECT_TRUE(port != 0x64 && port != 0x60) << "wrote to the absent controller";
    bool fast_gate = false;
    for (auto [port, value] : m.port_writes)
        fast_gate |= port == 0x92 && value == 0x02;  // bit 0 (reset) cleared, bit 1 set
    EXPECT_TRUE(fast_gate);
    // With no BIOS handler the call returns carry and A20 stays off, leaving port 0x92 as the way
    // that works.
    EXPECT_EQ(m.count_calls(0x15, 0x2401), 1u);
}

TEST(SetupA20, KeyboardControllerSwitchesIt) {
    FakeMachine m;
    m.a20 = false;
    uint8_t last_command = 0;
    // Status 0 means both controller buffers are empty, so draining need not wait.
    m.port_read = [](uint16_t port) { return uint8_t(port == 0x64 ? 0x00 : 0xff); };
    m.port_written = [&](uint16_t port, uint16_t value) {
        if (port == 0x64)
            last_command = uint8_t(value);
        // The gate opens only for data 0xdf on port 0x60 directly after command 0xd1 on port 0x64.
        if (port == 0x60 && last_command == 0xd1 && value == 0xdf)
            m.a20 = true;
    };
    // The constructor zeroes memory, so a non-zero pattern tells a restored word from a cleared
    // one.
    std::memcpy(m.linear(0x200), "\x11\x22\x33\x44", 4);
    EXPECT_EQ(a20_enable(), 0);
    for (auto [port, value] : m.port_writes)
        EXPECT_NE(port, 0x92);
    EXPECT_EQ(std::memcmp(m.linear(0x200), "\x11\x22\x33\x44", 4), 0);  // the test word is restored
}

TEST(SetupProtectedMode, MasksAndJumps) {
    FakeMachine m;
    m.port_read = [](uint16_t) { return uint8_t(0); };
    setup_page.header.protected_mode_entry = 0x100000;
    // The fake protected_mode_jump throws, since the real jump does not come back; the exception
    // carries its arguments.
    try {
        enter_protected_mode();
        FAIL() << "returned";
    } catch (const SetupJumped &j) {
        EXPECT_EQ(j.entry, 0x100000u);
        // The page is passed as a linear address: segment 0x1000 times 16, plus the offset within
        // it.
        EXPECT_EQ(j.page, 0x10000u + setup_offset(&setup_page));
    }
    std::vector<std::pair<uint16_t, uint16_t>> wanted = { { 0x70, 0x80 }, { 0xf0, 0 }, { 0xf1, 0 }, { 0xa1, 0xff }, { 0x21, 0xfb } };
    size_t next = 0;
    // Matches `wanted` as a subsequence: other writes may come between, but the five must appear
    // in this order. 0xfb leaves only IRQ 2, the cascade, unmasked.
    for (auto w : m.port_writes)
        if (next < wanted.size() && w == wanted[next])
            next++;
    EXPECT_EQ(next, wanted.size()) << "NMI, coprocessor and interrupt-controller writes in order";
}

}  // namespace
