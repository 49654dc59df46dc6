// The #VC handlers fed register frames and instruction bytes, against the simulated hypervisor:
// CPUID, every port-I/O form and width, the REP string forms, RDTSC and RDTSCP, checking the
// registers, the saved instruction pointer and the exit information the hypervisor received.
#include <gtest/gtest.h>

#include <vector>

#include "cc-platform-sim.h"
#include "insn-decoder.h"
#include "phys-memory-sim.h"
#include "vc.h"

namespace {

// What the simulated hypervisor saw in one GHCB exit. It is copied out at once because the answers
// are written into the same page and would overwrite the request's RAX and exit information.
struct Exit {
    uint64_t code, info1, info2, rax, scratch;
    bool rax_valid;
};

// One guest with its registers, instruction bytes, memory and hypervisor. The handlers also work
// on globals such as boot_ghcb, boot_ghcb_page and sev_status, which the constructor resets, so a
// second world wipes the page the first one used. Finish checking one world's page before
// constructing the next.
struct VcWorld {
    SimPlatform p;
    SimPhys sim;
    boot_exception_registers regs{};
    alignas(16) uint8_t code[32] = {};
    std::vector<Exit> exits;
    // The hypervisor's answers.
    uint64_t in_value = 0xffffffff1234a542;
    // Byte i of a string IN answer is in_fill + i, so neighbouring elements differ and a test can
    // tell in which order they were stored.
    uint8_t in_fill = 0xa0;
    uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0;
    // The omit flags leave that register without its valid mark in the answer; report_exception
    // makes every exit fail instead of being answered.
    bool omit_rdx = false, omit_rcx = false, report_exception = false;

    VcWorld() {
        x86_decoder_tables_setup();
        memset(&boot_ghcb_page, 0, sizeof boot_ghcb_page);
        boot_ghcb = &boot_ghcb_page;
        ghcb_protocol_version = 2;
        sev_status = 0x3;
        // The string tests keep their buffers between 0x2000 and 0x3388, inside this region;
        // 0x900000 lies outside it.
        sim.add(0x1000, 0x10000);
        // The callback holds this object's address, so a world must stay where it was constructed
        // and not be copied or moved.
        p.full_ghcb = [this](ghcb_page *g) { hypervisor(g); };
    }
    ~VcWorld() { boot_ghcb = nullptr; }

    // Plays the other side of a GHCB exit: record the request, invalidate the page, then set just
    // the registers the answer carries. The recording has to come first, since invalidating would
    // lose the valid mark that rax_valid reports.
    void hypervisor(ghcb_page *g) {
        const uint64_t code = ghcb_get(g, GHCB_SW_EXIT_CODE);
        Exit e{code, ghcb_get(g, GHCB_SW_EXIT_INFO_1), ghcb_get(g, GHCB_SW_EXIT_INFO_2), ghcb_get(g, GHCB_RAX),
               ghcb_get(g, GHCB_SW_SCRATCH), ghcb_is_valid(g, GHCB_RAX)};
        exits.push_back(e);
        ghcb_invalidate(g);
        uint64_t zero = 0;
        // This field still holds the request's exit information, which is nonzero for port I/O. It
        // must read zero for the handler to take the exit as successful; a 1 here announces an
        // exception, with the event in the second field.
        memcpy(g->bytes + GHCB_SW_EXIT_INFO_1, &zero, 8);
        if (report_exception) {
            const uint64_t one = 1, event = 0x8000030d;
            memcpy(g->bytes + GHCB_SW_EXIT_INFO_1, &one, 8);
            memcpy(g->bytes + GHCB_SW_EXIT_INFO_2, &event, 8);
            return;
        }
        switch (code) {
        case VC_EXIT_IOIO:
            if (e.info1 & IOIO_STRING) {
                // The whole 2032-byte buffer is filled whatever count was asked for, so a handler
                // that copies more than its count leaves visible bytes in guest memory.
                if (e.info1 & IOIO_TYPE_IN)
                    for (uint64_t i = 0; i < 2032; i++)
                        g->bytes[GHCB_SHARED_BUFFER + i] = (uint8_t)(in_fill + i);
            } else if (e.info1 & IOIO_TYPE_IN) {
                // All 64 bits are returned even for a one-byte IN, which leaves the narrowing to
                // the handler. An OUT gets no valid RAX back, and the handler has to accept that.
                ghcb_set(g, GHCB_RAX, in_value);
            }
            break;
        case VC_EXIT_CPUID:
        case VC_EXIT_RDTSC:
        case VC_EXIT_RDTSCP:
            // The three exits share one answer with full 64-bit values. RDTSC is therefore also
            // offered an RCX, which it must not load into the guest.
            ghcb_set(g, GHCB_RAX, rax);
            ghcb_set(g, GHCB_RBX, rbx);
            if (!omit_rcx)
                ghcb_set(g, GHCB_RCX, rcx);
            if (!omit_rdx)
                ghcb_set(g, GHCB_RDX, rdx);
            break;
        }
    }

    // Points rip at the bytes in host memory, where the handler reads them. The rest of the array
    // becomes NOPs so that a decoder reading ahead finds defined bytes; an instruction may be at
    // most 32 bytes long.
    void place(const std::vector<uint8_t> &bytes) {
        memset(code, 0x90, sizeof code);
        memcpy(code, bytes.data(), bytes.size());
        regs.rip = (uint64_t)(uintptr_t)code;
    }
    // True when the handler returned to the guest, false when it terminated the guest.
    bool stage2(uint64_t exit_code) {
        return p.run_guest([&] { vc_stage2_handler(&regs, exit_code); });
    }
    // Bytes rip has moved past the placed instruction; 0 means that the instruction would run
    // again.
    uint64_t advanced() const { return regs.rip - (uint64_t)(uintptr_t)code; }
};

// ---------------------------------------------------------------- port I/O

TEST(VcStage2, PortIoForms) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t rax_before, rdx;
        uint64_t info;
        uint64_t ghcb_rax;  // what the hypervisor was given (OUT)
        uint64_t rax_after;
    };
    constexpr uint64_t A64 = IOIO_ADDR_64;
    // The port sits in bits 16 and up of the exit information, so port 0x71 contributes 0x710000.
    // With DX as the port only its low 16 bits count: RDX 0xffff03f8 gives 0x3f8. A REX prefix
    // does not widen the byte form of OUT.
    const Case cases[] = {
        // IN writes AL and AX as the processor does, keeping the bits above; a 32-bit IN
        // zero-extends. The hypervisor's answer counts only up to the width.
        {"IN AL, imm8", {0xe4, 0x71}, 0x123456789abcdef0, 0, 0x71u << 16 | IOIO_TYPE_IN | IOIO_DATA_8 | A64, 0,
         0x123456789abcde42},
        {"IN AX, imm8", {0x66, 0xe5, 0x71}, 0xfedcba9876543210, 0, 0x71u << 16 | IOIO_TYPE_IN | IOIO_DATA_16 | A64, 0,
         0xfedcba987654a542},
        {"IN EAX, imm8", {0xe5, 0x80}, ~0ull, 0, 0x80u << 16 | IOIO_TYPE_IN | IOIO_DATA_32 | A64, 0, 0x1234a542},
        {"IN AL, DX", {0xec}, 0xff00, 0xffff03f8, 0x3f8u << 16 | IOIO_TYPE_IN | IOIO_DATA_8 | A64, 0, 0xff42},
        {"IN EAX, DX", {0xed}, 0, 0xcf8, 0xcf8u << 16 | IOIO_TYPE_IN | IOIO_DATA_32 | A64, 0, 0x1234a542},
        {"OUT imm8, AL", {0xe6, 0x80}, 0x1234, 0, 0x80u << 16 | IOIO_DATA_8 | A64, 0x34, 0x1234},
        {"OUT imm8, AX", {0x66, 0xe7, 0x80}, 0x12345678, 0, 0x80u << 16 | IOIO_DATA_16 | A64, 0x5678, 0x12345678},
        {"OUT DX, EAX", {0xef}, 0xaabbccdd11223344, 0x3f8, 0x3f8u << 16 | IOIO_DATA_32 | A64, 0x11223344,
         0xaabbccdd11223344},
        {"OUT DX, AL with REX", {0x48, 0xee}, 0x99, 0x80, 0x80u << 16 | IOIO_DATA_8 | A64, 0x99, 0x99},
        {"OUT DX, AX after the skip prefix", {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x66, 0xef}, 0xbeef, 0x70,
         0x70u << 16 | IOIO_DATA_16 | A64, 0xbeef, 0xbeef},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VcWorld w;
        w.place(c.bytes);
        w.regs.rax = c.rax_before;
        w.regs.rdx = c.rdx;
        ASSERT_TRUE(w.stage2(VC_EXIT_IOIO));
        ASSERT_EQ(w.exits.size(), 1u);
        EXPECT_EQ(w.exits[0].code, VC_EXIT_IOIO);
        EXPECT_EQ(w.exits[0].info1, c.info);
        EXPECT_EQ(w.exits[0].info2, 0u);
        EXPECT_TRUE(w.exits[0].rax_valid);
        // For IN the expected value is 0 although the guest's RAX is not, so its contents do not
        // reach the hypervisor. For OUT just the bits of the operand width are passed: 0x1234
        // written through AL arrives as 0x34.
        EXPECT_EQ(w.exits[0].rax, c.ghcb_rax);
        EXPECT_EQ(w.regs.rax, c.rax_after);
        EXPECT_EQ(w.advanced(), c.bytes.size());
    }
}

// A long REP string is served one shared buffer at a time: 5000 bytes make 2032 + 2032 + 936.
// Between batches the handler returns with rip unmoved and RCX and RSI updated, so the processor
// would raise the exit again for the remainder; the loop plays that part by calling the handler
// again.
TEST(VcStage2, RepOutsbInBatches) {
    VcWorld w;
    w.place({0xf3, 0x6e});
    uint8_t *src = w.sim.at(0x2000);
    // The values repeat every 256 bytes, yet each batch starts on a different one: 0, then 2032
    // mod 256 = 240, then 4064 mod 256 = 224. The first byte of the buffer thus shows which batch
    // is in it.
    for (int i = 0; i < 5000; i++)
        src[i] = (uint8_t)i;
    w.regs.rsi = 0x2000;
    w.regs.rcx = 5000;
    w.regs.rdx = 0x3f8;
    const uint64_t counts[] = {2032, 2032, 936};
    for (int batch = 0; batch < 3; batch++) {
        ASSERT_TRUE(w.stage2(VC_EXIT_IOIO));
        EXPECT_EQ(w.exits.back().info2, counts[batch]);
        EXPECT_EQ(w.exits.back().info1, 0x3f8u << 16 | IOIO_STRING | IOIO_REP | IOIO_SEG_DS | IOIO_DATA_8 | IOIO_ADDR_64);
        // The hypervisor finds the data through the scratch field, which must point at the shared
        // buffer inside the GHCB page.
        EXPECT_EQ(w.exits.back().scratch, (uint64_t)(uintptr_t)(boot_ghcb_page.bytes + GHCB_SHARED_BUFFER));
        EXPECT_EQ(w.advanced(), batch == 2 ? 2u : 0u);
    }
    EXPECT_EQ(w.regs.rcx, 0u);
    EXPECT_EQ(w.regs.rsi, 0x2000u + 5000);
    // The last batch's bytes reached the shared buffer.
    EXPECT_EQ(boot_ghcb_page.bytes[GHCB_SHARED_BUFFER], (uint8_t)4064);
}

TEST(VcStage2, StringForms) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t rcx, rsi, rdi;
        bool down;
        uint64_t count;            // elements the hypervisor was asked for
        uint64_t rcx_after, rsi_after, rdi_after;
        bool advanced;
        uint64_t addr_bit;
    };
    // The counter of 0x100000000 has a zero low half, so cutting it to 32 bits would ask for no
    // elements and skip the instruction. For RCX 1000 with doublewords, 2032 / 4 = 508 go in the
    // first batch, 492 remain and RSI moves by 508 * 4 = 2032.
    const Case cases[] = {
        {"REP INSD with ECX 0", {0xf3, 0x6d}, 0, 0, 0x3000, false, 0, 0, 0, 0x3000, true, IOIO_ADDR_64},
        {"OUTSW without REP leaves RCX", {0x66, 0x6f}, 77, 0x2000, 0, false, 1, 77, 0x2002, 0, true, IOIO_ADDR_64},
        {"REP INSB downwards", {0xf3, 0x6c}, 3, 0, 0x3010, true, 3, 0, 0, 0x300d, true, IOIO_ADDR_64},
        // 32-bit address size: ECX and EDI count, the upper halves do not.
        {"REP INSB, 32-bit addresses, ECX 0 under high RCX bits", {0x67, 0xf3, 0x6c}, 0xffffffff00000000ull, 0,
         0x3000, false, 0, 0, 0, 0x3000, true, IOIO_ADDR_32},
        {"REP OUTSD, 32-bit addresses", {0x67, 0xf3, 0x6f}, 0x1200000002ull, 0xab00002000ull, 0, false, 2, 0,
         0x2008, 0, true, IOIO_ADDR_32},
        {"REP INSB, 64-bit counter above 32 bits", {0xf3, 0x6c}, 0x100000000ull, 0, 0x3000, false, 2032,
         0x100000000ull - 2032, 0, 0x3000 + 2032, false, IOIO_ADDR_64},
        // A batch is the shared buffer's 2032 bytes, in elements: 508 doublewords.
        {"REP OUTSD with RCX 1000", {0xf3, 0x6f}, 1000, 0x2000, 0, false, 508, 492, 0x2000 + 2032, 0, false,
         IOIO_ADDR_64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VcWorld w;
        w.place(c.bytes);
        w.regs.rcx = c.rcx;
        w.regs.rsi = c.rsi;
        w.regs.rdi = c.rdi;
        w.regs.rdx = 0x60;
        // 0x400 is the direction flag, which makes string instructions walk towards lower
        // addresses.
        w.regs.rflags = c.down ? 0x400 : 0;
        uint8_t *out = w.sim.at(0x2000);
        for (int i = 0; i < 16; i++)
            out[i] = (uint8_t)(0x10 + i);
        ASSERT_TRUE(w.stage2(VC_EXIT_IOIO));
        // A REP with a zero counter still makes one exit, with a count of 0, and then steps past
        // the instruction.
        ASSERT_EQ(w.exits.size(), 1u);
        EXPECT_EQ(w.exits[0].info2, c.count);
        EXPECT_EQ(w.exits[0].info1 & (IOIO_ADDR_16 | IOIO_ADDR_32 | IOIO_ADDR_64), c.addr_bit);
        EXPECT_EQ(w.regs.rcx, c.rcx_after);
        EXPECT_EQ(w.regs.rsi, c.rsi_after);
        EXPECT_EQ(w.regs.rdi, c.rdi_after);
        EXPECT_EQ(w.advanced(), c.advanced ? c.bytes.size() : 0u);
    }
    // Downwards INS puts the elements at rdi, rdi - 1, rdi - 2.
    VcWorld w;
    w.place({0xf3, 0x6c});
    w.regs.rcx = 3;
    w.regs.rdi = 0x3010;
    w.regs.rflags = 0x400;
    ASSERT_TRUE(w.stage2(VC_EXIT_IOIO));
    EXPECT_EQ(*w.sim.at(0x3010), 0xa0);
    EXPECT_EQ(*w.sim.at(0x300f), 0xa1);
    EXPECT_EQ(*w.sim.at(0x300e), 0xa2);
    // A fourth element would have stored 0xa3 here; the hypervisor did put it in the buffer, but
    // the counter was 3.
    EXPECT_EQ(*w.sim.at(0x300d), 0);
    // OUTSW copied its element.
    VcWorld o;
    o.place({0x66, 0x6f});
    o.regs.rsi = 0x2000;
    *(uint16_t *)o.sim.at(0x2000) = 0xbeef;
    ASSERT_TRUE(o.stage2(VC_EXIT_IOIO));
    EXPECT_EQ(*(uint16_t *)(boot_ghcb_page.bytes + GHCB_SHARED_BUFFER), 0xbeef);
    // A string element outside memory ends the guest.
    VcWorld bad;
    bad.place({0x6e});
    bad.regs.rsi = 0x900000;
    EXPECT_FALSE(bad.stage2(VC_EXIT_IOIO));
}

// Calls the exit-information step directly on a hand-made context. The 0x67 prefix yields 32-bit
// addresses in the stage 2 cases above, so 16-bit ones need the decoder run with its last argument
// 0.
TEST(VcStage2, AddressSizeBitsOfOtherModes) {
    // The exit information follows the decoded address size, 16-bit included.
    x86_decoder_tables_setup();
    boot_exception_registers regs{};
    regs.rdx = 0x70;
    vc_context context{};
    context.registers = &regs;
    const uint8_t rep_insb16[] = {0x67, 0xf3, 0x6c};
    ASSERT_EQ(x86_decode_all(&context.insn, rep_insb16, sizeof rep_insb16, 0), 0);
    uint64_t info = 0;
    ASSERT_TRUE(vc_ioio_exit_info(&context, &info));
    EXPECT_EQ(info, 0x70u << 16 | IOIO_TYPE_IN | IOIO_STRING | IOIO_REP | IOIO_DATA_8 | IOIO_ADDR_16);
    const uint8_t nop[] = {0x90};
    ASSERT_EQ(x86_decode_all(&context.insn, nop, sizeof nop, 1), 0);
    // An instruction that is not port I/O is refused, even though the context still has a valid
    // port in RDX.
    EXPECT_FALSE(vc_ioio_exit_info(&context, &info));
}

// ---------------------------------------------------------------- CPUID, RDTSC, RDTSCP

TEST(VcStage2, CpuidThroughTheGhcb) {
    // The second encoding carries an operand-size prefix, so rip must advance by the decoded
    // length, 3 instead of 2.
    for (const std::vector<uint8_t> &bytes : {std::vector<uint8_t>{0x0f, 0xa2}, std::vector<uint8_t>{0x66, 0x0f, 0xa2}}) {
        VcWorld w;
        w.place(bytes);
        w.regs.rax = 0xffffffff00000007ull;
        w.regs.rcx = 0x0000000100000000ull;
        w.rax = 0x1111111100000001ull, w.rbx = 2, w.rcx = 3, w.rdx = 0xffffffff00000004ull;
        ASSERT_TRUE(w.stage2(VC_EXIT_CPUID));
        ASSERT_EQ(w.exits.size(), 1u);
        EXPECT_EQ(w.exits[0].rax, 0xffffffff00000007ull); // the whole saved rax is passed
        EXPECT_EQ(w.regs.rax, 1u);                       // answers are zero-extended
        EXPECT_EQ(w.regs.rbx, 2u);
        EXPECT_EQ(w.regs.rcx, 3u);
        EXPECT_EQ(w.regs.rdx, 4u);
        EXPECT_EQ(w.advanced(), bytes.size());
    }
    // A register the hypervisor did not mark valid ends the guest.
    VcWorld w;
    w.place({0x0f, 0xa2});
    w.omit_rdx = true;
    EXPECT_FALSE(w.stage2(VC_EXIT_CPUID));
    EXPECT_EQ(w.p.term_set, 0u);
    EXPECT_EQ(w.p.term_code, 0u);
}

TEST(VcStage2, CpuidFromTheSnpTable) {
    VcWorld w;
    // A nonzero count makes the handler answer from this table, and the empty exit list below
    // proves that the hypervisor was not asked.
    snp_cpuid_copy.count = 1;
    snp_cpuid_copy.entries[0] = {};
    snp_cpuid_copy.entries[0].leaf = 0x80000008;
    snp_cpuid_copy.entries[0].eax = 0x3030;
    w.place({0x0f, 0xa2});
    w.regs.rax = 0x80000008;
    ASSERT_TRUE(w.stage2(VC_EXIT_CPUID));
    EXPECT_TRUE(w.exits.empty());
    EXPECT_EQ(w.regs.rax, 0x3030u);
    // The table is a global that VcWorld does not reset; left filled, it would take over CPUID in
    // later tests.
    memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
}

TEST(VcStage2, Timestamps) {
    VcWorld w;
    w.place({0x0f, 0x31});
    w.rax = 0xdead000012345678ull, w.rdx = 0xbeef000000000009ull, w.rcx = 0x77;
    w.regs.rcx = 5;
    ASSERT_TRUE(w.stage2(VC_EXIT_RDTSC));
    EXPECT_EQ(w.regs.rax, 0x12345678u);
    EXPECT_EQ(w.regs.rdx, 9u);
    // The hypervisor offered 0x77 for RCX, but RDTSC defines only EAX and EDX, so the guest keeps
    // its 5.
    EXPECT_EQ(w.regs.rcx, 5u);
    EXPECT_EQ(w.advanced(), 2u);

    VcWorld x;
    x.place({0x0f, 0x01, 0xf9});
    x.rax = 1, x.rdx = 2, x.rcx = 0x100000003ull;
    ASSERT_TRUE(x.stage2(VC_EXIT_RDTSCP));
    EXPECT_EQ(x.regs.rcx, 3u);
    EXPECT_EQ(x.advanced(), 3u);
    EXPECT_EQ(x.exits[0].code, VC_EXIT_RDTSCP);

    VcWorld y;
    y.place({0x0f, 0x01, 0xf9});
    // RDTSCP also returns a value in ECX, so an answer without RCX is incomplete and ends the
    // guest.
    y.omit_rcx = true;
    EXPECT_FALSE(y.stage2(VC_EXIT_RDTSCP));
}

TEST(VcStage2, Terminations) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
        uint64_t status;
        bool exception;
    };
    // The exit code and the decoded instruction must agree: a valid CPUID under the port I/O exit
    // is as fatal as bytes that do not decode.
    const Case cases[] = {
        {"RDTSC under Secure TSC", {0x0f, 0x31}, VC_EXIT_RDTSC, 0x3 | SEV_STATUS_SECURE_TSC, false},
        {"CPUID reached through the IOIO exit", {0x0f, 0xa2}, VC_EXIT_IOIO, 0x3, false},
        {"IN reached through the CPUID exit", {0xe4, 0x10}, VC_EXIT_CPUID, 0x3, false},
        {"RDTSCP with another ModRM", {0x0f, 0x01, 0xf8}, VC_EXIT_RDTSCP, 0x3, false},
        {"MSR exit", {0x0f, 0x32}, 0x7c, 0x3, false},
        {"undecodable bytes", {0xc4, 0xe1, 0x78, 0xa2}, VC_EXIT_CPUID, 0x3, false},
        {"the hypervisor reports an exception", {0xec}, VC_EXIT_IOIO, 0x3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VcWorld w;
        w.place(c.bytes);
        // Set after the world is constructed, because the constructor writes its own status.
        sev_status = c.status;
        w.report_exception = c.exception;
        EXPECT_FALSE(w.stage2(c.exit_code));
        EXPECT_EQ(w.p.term_set, 0u);
        EXPECT_EQ(w.p.term_code, 0u);
        EXPECT_EQ(w.advanced(), 0u);
    }
    // An exception exit terminates without reading the instruction (rip points nowhere).
    VcWorld w;
    // Reading an instruction at address 0 would crash the test itself, so a clean termination
    // shows that the exit code is judged first.
    w.regs.rip = 0;
    EXPECT_FALSE(w.stage2(0x41));
}

// ---------------------------------------------------------------- stage 1

TEST(VcStage1, CpuidThroughTheMsrProtocol) {
    VcWorld w;
    w.place({0x0f, 0xa2});
    // The simulated answers are keyed by leaf and subleaf. The reported highest extended leaf,
    // 0x80000021, covers the SEV leaf 0x8000001f, so this CPUID passes.
    w.p.cpuid[{0x80000000, 0}] = {0x80000021, 1, 2, 3};
    // Only EAX selects the leaf; the set upper half must not disturb the lookup.
    w.regs.rax = 0xffffffff80000000ull;
    ASSERT_TRUE(w.p.run_guest([&] { vc_stage1_handler(&w.regs, VC_EXIT_CPUID); }));
    EXPECT_EQ(w.regs.rax, 0x80000021u);
    EXPECT_EQ(w.regs.rdx, 3u);
    EXPECT_EQ(w.advanced(), 2u);
    // The MSR protocol returns one register per request, so a single CPUID takes four.
    EXPECT_EQ(w.p.msr_requests.size(), 4u);

    // A hypervisor hiding the SEV leaf, other instruction bytes, another exit code: terminate.
    w.p.cpuid[{0x80000000, 0}] = {0x8000001e, 0, 0, 0};
    // The successful run moved rip past the instruction, so it has to be placed again.
    w.place({0x0f, 0xa2});
    w.regs.rax = 0x80000000;
    EXPECT_FALSE(w.p.run_guest([&] { vc_stage1_handler(&w.regs, VC_EXIT_CPUID); }));
    // Here the SEV leaf itself is queried and comes back all zero, without the bit that says SEV
    // is active.
    w.p.cpuid[{0x8000001f, 0}] = {0, 0, 0, 0};
    w.regs.rax = 0x8000001f;
    EXPECT_FALSE(w.p.run_guest([&] { vc_stage1_handler(&w.regs, VC_EXIT_CPUID); }));
    w.place({0x0f, 0x31});
    EXPECT_FALSE(w.p.run_guest([&] { vc_stage1_handler(&w.regs, VC_EXIT_CPUID); }));
    w.place({0x0f, 0xa2});
    w.regs.rax = 1;
    EXPECT_FALSE(w.p.run_guest([&] { vc_stage1_handler(&w.regs, VC_EXIT_IOIO); }));
    // The MSR protocol failing.
    w.p.cpuid_msr_fails = true;
    EXPECT_FALSE(w.p.run_guest([&] { vc_stage1_handler(&w.regs, VC_EXIT_CPUID); }));
}

} // namespace
