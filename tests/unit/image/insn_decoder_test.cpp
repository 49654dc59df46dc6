// The instruction decoder: hand vectors for the decoding rules, encodings the system's LLVM
// disassembler does not know (REX2, EVEX map 4), a generated corpus checked against
// `llvm-mc --disassemble`, and the image's own code checked against `llvm-objdump -d`.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "insn-decoder.h"

using namespace insn_attr;

namespace {

using Bytes = std::vector<uint8_t>;

// One decode outcome: the status code and the decoder's record. They stay together because a
// refused instruction still has fields the tests check, such as the parts read before the refusal.
struct Decoded {
    int result;
    decoded_instruction insn;
};

// Sets the tables up on each call, so a test works alone and in whatever order the tests run. The
// result is 0, X86_ENODATA when the bytes end too early, or X86_EINVAL for an encoding the tables
// refuse.
Decoded decode(const Bytes &b, int mode) {
    x86_decoder_tables_setup();
    Decoded d{};
    d.result = x86_decode_all(&d.insn, b.data(), (uint32_t)b.size(), mode);
    return d;
}

// ---------------------------------------------------------------- decoding rules

struct Vector {
    // Printed through SCOPED_TRACE, so it is what identifies the row when a check fails.
    const char *what;
    Bytes bytes;
    int mode; // 0: 32-bit, 1: 64-bit
    int result;
    // Whole instruction in bytes; the rows that expect a failure expect 0 here.
    int length;
    // Bytes each part took. On a failure they hold what was read up to that point: the lone 0F
    // expects one opcode byte although its length is 0.
    int prefix_count, rex_count, vex_count, opcode_count, modrm_count, sib_count, disp_count;
    // An 8-byte immediate is held as two halves of 4, and so is a 64-bit moffs address. ENTER
    // splits into 2 and 1, a far call with 66 into offset 2 and selector 2.
    int imm1_count, imm2_count;
    // Both in bytes, after prefixes and mode are applied: 66 in 32-bit mode gives operand size 2,
    // 67 in 64-bit mode gives address size 4.
    int operand_size, address_size;
};

// The columns are positional, in the order of the fields of Vector. In a row that decodes, the
// part counts add up to the length, so a new row can be checked by hand: REX.W mov imm64 is 1 + 1
// + 4 + 4 = 10. The skip-prefix row is the exception: its five leading bytes count in the length
// of 7 but in no part, which leaves the 2 opcode bytes of CPUID.
const Vector rule_vectors[] = {
    {"repeated 66 counts twice, toggles once", {0x66, 0x66, 0x90}, 0, 0, 3, 2, 0, 0, 1, 0, 0, 0, 0, 0, 2, 4},
    {"REX.W mov imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 10, 0, 1, 0, 1, 0, 0, 0, 4, 4, 8, 8},
    {"C4 in 32-bit mode with mod != 11 is LES", {0xc4, 0x00}, 0, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4, 4},
    {"8F C0 is POP (reg field 0)", {0x8f, 0xc0}, 1, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 8, 8},
    {"A0 moffs in 64-bit mode", {0xa0, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 9, 0, 0, 0, 1, 0, 0, 0, 4, 4, 4, 8},
    {"A0 moffs with 67", {0x67, 0xa0, 1, 2, 3, 4}, 1, 0, 6, 1, 0, 0, 1, 0, 0, 0, 4, 0, 4, 4},
    {"06 in 64-bit mode decodes", {0x06}, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 8},
    {"0F at the buffer end", {0x0f}, 1, X86_ENODATA, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 8},
    {"skip prefix then CPUID", {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2}, 1, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 4, 8},
    {"five distinct prefixes: the fifth is the opcode",
     {0x66, 0x67, 0x2e, 0xf3, 0x3e}, 1, 0, 5, 4, 0, 0, 1, 0, 0, 0, 0, 0, 2, 4},
    {"16-bit addressing: mod 00 r/m 110 takes disp16",
     {0x67, 0x8b, 0x06, 0x34, 0x12}, 0, 0, 5, 1, 0, 0, 1, 1, 0, 2, 0, 0, 4, 2},
    {"SIB with base 101 and mod 00 takes disp32",
     {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 1, 0, 7, 0, 0, 0, 1, 1, 1, 4, 0, 0, 4, 8},
    {"ENTER Iw, Ib", {0xc8, 0x10, 0x00, 0x01}, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 1, 4, 8},
    {"far call Ap with 66 in 32-bit mode", {0x66, 0x9a, 1, 2, 3, 4}, 0, 0, 6, 1, 0, 0, 1, 0, 0, 0, 2, 2, 2, 4},
    {"push imm with 66 in 64-bit mode is 16-bit", {0x66, 0x68, 1, 2}, 1, 0, 4, 1, 0, 0, 1, 0, 0, 0, 2, 0, 2, 8},
    {"Jcc rel32 forces a 64-bit operand", {0x0f, 0x84, 1, 2, 3, 4}, 1, 0, 6, 0, 0, 0, 2, 0, 0, 0, 4, 0, 8, 8},
    {"group 6: TEST takes Ib, NOT none", {0xf6, 0xc0, 0x7f}, 1, 0, 3, 0, 0, 0, 1, 1, 0, 0, 1, 0, 4, 8},
    {"group 6 /2 has no immediate", {0xf6, 0xd0}, 1, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4, 8},
    {"group 7: TEST with 66 takes Iw", {0x66, 0xf7, 0xc0, 1, 2}, 1, 0, 5, 1, 0, 0, 1, 1, 0, 0, 2, 0, 2, 8},
    {"VEX2 vzeroupper", {0xc5, 0xf8, 0x77}, 1, 0, 3, 0, 0, 2, 1, 0, 0, 0, 0, 0, 4, 8},
    {"VEX3 map 3 with Ib", {0xc4, 0xe3, 0x79, 0x0f, 0xc1, 0x05}, 1, 0, 6, 0, 0, 3, 1, 1, 0, 0, 1, 0, 4, 8},
    {"VEX3 with an opcode that has no VEX form", {0xc4, 0xe1, 0x78, 0xa2}, 1, X86_EINVAL, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 4, 8},
    {"VEX-only opcode without VEX (0F 38 F3)", {0x0f, 0x38, 0xf3, 0xc8}, 1, X86_EINVAL, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 4, 8},
    {"EVEX-only F2 0F 6F under VEX", {0xc5, 0xfb, 0x6f, 0xc1}, 1, X86_EINVAL, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 4, 8},
    {"EVEX F2 0F 6F", {0x62, 0xf1, 0x7f, 0x08, 0x6f, 0xc1}, 1, 0, 6, 0, 0, 4, 1, 1, 0, 0, 0, 0, 4, 8},
    {"XOP map 8 with Ib", {0x8f, 0xe8, 0x78, 0xc0, 0xc1, 0x03}, 1, 0, 6, 0, 0, 3, 1, 1, 0, 0, 1, 0, 4, 8},
    {"XOP map 10 BEXTR Id", {0x8f, 0xea, 0x78, 0x10, 0xc1, 1, 2, 3, 4}, 1, 0, 9, 0, 0, 3, 1, 1, 0, 0, 4, 0, 4, 8},
    // Encodings the system's disassembler predates.
    {"REX2 add", {0xd5, 0x10, 0x01, 0xc8}, 1, 0, 4, 0, 2, 0, 1, 1, 0, 0, 0, 0, 4, 8},
    {"REX2.W mov imm64", {0xd5, 0x18, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 11, 0, 2, 0, 1, 0, 0, 0, 4, 4, 8, 8},
    {"REX2 map 1 (M0) Jcc rel32", {0xd5, 0x80, 0x84, 1, 2, 3, 4}, 1, 0, 7, 0, 2, 0, 1, 0, 0, 0, 4, 0, 8, 8},
    {"REX2 map 1 variant by 66 (movdqa)", {0x66, 0xd5, 0x80, 0x6f, 0xc1}, 1, 0, 5, 1, 2, 0, 1, 1, 0, 0, 0, 0, 2, 8},
    {"D5 in 32-bit mode is AAD Ib", {0xd5, 0x0a}, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 4},
    {"EVEX map 4 ADD", {0x62, 0xf4, 0x7c, 0x18, 0x01, 0xc8}, 1, 0, 6, 0, 0, 4, 1, 1, 0, 0, 0, 0, 4, 8},
    {"EVEX map 4 group 1 with 66, W0: 16-bit Iz",
     {0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 1, 2}, 1, 0, 8, 0, 0, 4, 1, 1, 0, 0, 2, 0, 2, 8},
    {"EVEX map 4 group 1 with W1: Iz of 4 bytes",
     {0x62, 0xf4, 0xfc, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, 1, 0, 10, 0, 0, 4, 1, 1, 0, 0, 4, 0, 8, 8},
    {"EVEX map 4 SHLD Ib with disp8", {0x62, 0xf4, 0x7c, 0x18, 0x24, 0x40, 0x10, 0x03}, 1, 0, 8, 0, 0, 4, 1, 1, 0, 1, 1, 0, 4, 8},
    {"EVEX map 4 group 3 shift by Ib", {0x62, 0xf4, 0x7c, 0x18, 0xc1, 0xe0, 0x05}, 1, 0, 7, 0, 0, 4, 1, 1, 0, 0, 1, 0, 4, 8},
    {"EVEX map 4 opcode without entry", {0x62, 0xf4, 0x7c, 0x18, 0x90, 0xc0}, 1, X86_EINVAL, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 4, 8},
};

// The checks are EXPECTs, so one wrong field does not hide the others of the same row, and the
// rows after it still run.
TEST(InsnDecoder, RuleVectors) {
    for (const Vector &v : rule_vectors) {
        SCOPED_TRACE(v.what);
        const Decoded d = decode(v.bytes, v.mode);
        EXPECT_EQ(d.result, v.result);
        EXPECT_EQ(d.insn.length, v.length);
        EXPECT_EQ(d.insn.prefixes.count, v.prefix_count);
        EXPECT_EQ(d.insn.rex.count, v.rex_count);
        EXPECT_EQ(d.insn.vex.count, v.vex_count);
        EXPECT_EQ(d.insn.opcode.count, v.opcode_count);
        EXPECT_EQ(d.insn.modrm.count, v.modrm_count);
        EXPECT_EQ(d.insn.sib.count, v.sib_count);
        EXPECT_EQ(d.insn.displacement.count, v.disp_count);
        EXPECT_EQ(d.insn.immediate1.count, v.imm1_count);
        EXPECT_EQ(d.insn.immediate2.count, v.imm2_count);
        EXPECT_EQ(d.insn.operand_size, v.operand_size);
        EXPECT_EQ(d.insn.address_size, v.address_size);
        // A refused encoding must not leave a table word behind for a caller to act on. Running
        // out of bytes makes no such promise here, so X86_ENODATA is not checked.
        if (v.result == X86_EINVAL)
            EXPECT_EQ(d.insn.attribute, 0u);
    }
}

// Byte 3 of the prefix slots has a double role: it is the fourth slot and also the place where the
// last prefix is found. The variant tables are chosen from it.
TEST(InsnDecoder, LastPrefixSelectsTheVariantTable) {
    const Decoded d = decode({0xf3, 0x66, 0xf2, 0x0f, 0x10, 0xc1}, 1);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.insn.prefixes.bytes[0], 0xf3);
    EXPECT_EQ(d.insn.prefixes.bytes[1], 0x66);
    EXPECT_EQ(d.insn.prefixes.bytes[2], 0xf2);
    // Three prefixes were read, yet byte 3 is filled too: the last one, F2, is copied there so
    // that the lookup need not know how many there were.
    EXPECT_EQ(d.insn.prefixes.bytes[3], 0xf2);
    EXPECT_EQ(x86_last_prefix_id(d.insn.prefixes.bytes[3]), PFX_REPNE);
    EXPECT_EQ(d.insn.attribute, x86_escape_attribute(0x10, PFX_REPNE, ESC_0F));
    EXPECT_TRUE(x86_has_rep_prefix(const_cast<decoded_instruction *>(&d.insn)));

    // A repeat of an earlier prefix moves it to byte 3 and the old byte 3 into its slot.
    const Decoded r = decode({0x66, 0xf3, 0x2e, 0x3e, 0x66, 0x90}, 1);
    // After four bytes the slots hold 66 F3 2E 3E. The second 66 matches slot 0, so slots 0 and 3
    // trade places and the result is 3E F3 2E 66.
    EXPECT_EQ(r.insn.prefixes.bytes[0], 0x3e);
    EXPECT_EQ(r.insn.prefixes.bytes[1], 0xf3);
    EXPECT_EQ(r.insn.prefixes.bytes[2], 0x2e);
    EXPECT_EQ(r.insn.prefixes.bytes[3], 0x66);
    // The count includes the repeat although there are four slots, because the length depends on
    // it: 5 prefix bytes and the opcode 90 make 6.
    EXPECT_EQ(r.insn.prefixes.count, 5);
    // Two 66 bytes still mean 16-bit operands; toggling on each would have brought the size back
    // to 4.
    EXPECT_EQ(r.insn.operand_size, 2);
    EXPECT_EQ(r.insn.length, 6);
}

// REP in whichever of the four prefix slots it lands: the #VC handler repeats a string
// instruction only when it sees it, and otherwise moves one element and steps past it.
TEST(InsnDecoder, RepPrefixIsSeenInEachOfTheFourSlots) {
    // The opcodes 6D and A7 are string instructions without ModRM or immediate, so each row ends
    // at its opcode. In the repeated case the slots go from F3 66 67 2E to 2E 66 67 F3, which
    // leaves REP in the last slot alone.
    const struct {
        const char *what;
        Bytes bytes;
        bool rep;
    } cases[] = {
        {"REP alone", {0xf3, 0x6d}, true},
        {"REPNE as the third prefix", {0x66, 0x67, 0xf2, 0xa7}, true},
        {"REP as the fourth distinct prefix", {0x66, 0x67, 0x2e, 0xf3, 0x6d}, true},
        {"REP repeated: moved into the fourth slot", {0xf3, 0x66, 0x67, 0x2e, 0xf3, 0x6d}, true},
        {"four prefixes, none a repeat", {0x66, 0x67, 0x2e, 0x3e, 0x6d}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // None of these prefixes or opcodes changes its length between 32-bit and 64-bit mode, so
        // one expectation serves both.
        for (int mode : {0, 1}) {
            Decoded d = decode(c.bytes, mode);
            ASSERT_EQ(d.result, 0);
            // A fourth prefix taken for the opcode would stop the decode early, so the full length
            // shows that the string opcode itself was reached.
            EXPECT_EQ(d.insn.length, (int)c.bytes.size());
            EXPECT_EQ(x86_has_rep_prefix(&d.insn), c.rep) << "mode " << mode;
        }
    }
}

// Pins single table words to literal values, so a slip in the table set-up shows at its opcode and
// not first as a wrong length somewhere else.
TEST(InsnDecoder, TellingTableValues) {
    x86_decoder_tables_setup();
    const std::pair<uint32_t, uint32_t> primary[] = {
        {0x00, 0x8000}, {0x04, 0x1000}, {0x05, 0x6000}, {0x06, 0x4000000}, {0x0f, 0x20}, {0x26, 0x7},
        {0x66, 0x1}, {0x67, 0xb}, {0x40, 0xc}, {0x57, 0x10000}, {0x62, 0x800f}, {0xc4, 0x800e},
        {0xc5, 0x800d}, {0x80, 0x9080}, {0x8f, 0x18111}, {0x9a, 0x4005000}, {0xa0, 0x840000},
        {0xb8, 0x7000}, {0xc8, 0x22000}, {0xd5, 0x1010}, {0xe8, 0x816000}, {0xf0, 0x4}, {0xf2, 0x3},
        {0xf3, 0x2}, {0xff, 0x8480}, {0x68, 0x6000}, {0x6a, 0x11000}, {0xc2, 0x12000}, {0xea, 0x4805000},
    };
    for (auto [op, word] : primary)
        EXPECT_EQ(x86_primary_attribute((uint8_t)op), word) << std::hex << op;
    EXPECT_EQ(x86_escape_attribute(0x01, 0, ESC_0F), 0x8580u);
    EXPECT_EQ(x86_escape_attribute(0x38, 0, ESC_0F), 0x40u);
    EXPECT_EQ(x86_escape_attribute(0x3a, 0, ESC_0F), 0x60u);
    // The next four checks look up one opcode under each prefix id. No prefix has a word of its
    // own, 66 and F3 share one, and F2 differs from both.
    EXPECT_EQ(x86_escape_attribute(0x6f, 0, ESC_0F), 0x88000u);
    EXPECT_EQ(x86_escape_attribute(0x6f, PFX_OPSIZE, ESC_0F), 0x108000u);
    EXPECT_EQ(x86_escape_attribute(0x6f, PFX_REP, ESC_0F), 0x108000u);
    // The rule vectors meet this entry twice: C5 FB 6F is refused and 62 F1 7F 08 6F is taken,
    // since the F2 form exists under EVEX but not under VEX.
    EXPECT_EQ(x86_escape_attribute(0x6f, PFX_REPNE, ESC_0F), 0x508000u);
    // A zero word does not make a legacy opcode invalid: CPUID decodes in the rule vectors. Under
    // a VEX prefix the same opcode is refused.
    EXPECT_EQ(x86_escape_attribute(0xa2, 0, ESC_0F), 0u);
    const uint32_t ff = x86_primary_attribute(0xff);
    const uint32_t group9[8] = {0x8000, 0x8000, 0x18000, 0x8000, 0x18000, 0x8000, 0x18000, 0};
    // The register number goes into bits 3 to 5 of a ModRM byte, so 2 becomes 0x10. Bit 0x8000 is
    // masked off on both sides, which makes the entries 0x8000 and 0 compare alike; what is really
    // told apart is 0x10000 for /2, /4 and /6.
    for (uint32_t reg = 0; reg < 8; reg++)
        EXPECT_EQ(x86_group_attribute((uint8_t)(reg << 3), 0, ff) & ~(uint32_t)0x8000, group9[reg] & ~0x8000u)
            << reg;
    // No tables beyond the ones the maps define.
    EXPECT_EQ(x86_vex_attribute(0x10, 8, 0), 0u);
    // XOP maps run from 8 to 10, so 7 and 11 are the nearest numbers outside. The lookup must
    // answer 0 for them.
    EXPECT_EQ(x86_xop_attribute(0x10, 11), 0u);
    EXPECT_EQ(x86_xop_attribute(0x10, 7), 0u);
}

TEST(InsnDecoder, StagesRunTheirPredecessorsAndStopAtTheBufferEnd) {
    x86_decoder_tables_setup();
    // One instruction with nearly every part: prefix 66, opcode 0F 3A 0F, ModRM 44, SIB 24,
    // displacement 10, immediate 05. Cutting it at each length from 0 to 7 therefore ends the
    // buffer inside a different part.
    const uint8_t code[] = {0x66, 0x0f, 0x3a, 0x0f, 0x44, 0x24, 0x10, 0x05};
    for (uint32_t n = 0; n < sizeof code; n++) {
        decoded_instruction insn;
        EXPECT_EQ(x86_decode_all(&insn, code, n, 1), X86_ENODATA) << n;
    }
    decoded_instruction insn;
    x86_decoder_init(&insn, code, sizeof code, 1);
    // Asks for a late stage straight after the init; the stage has to run prefixes, opcode and
    // ModRM itself, and must not go on to the displacement.
    ASSERT_EQ(x86_decode_sib(&insn), 0);
    EXPECT_TRUE(insn.prefixes.got && insn.opcode.got && insn.modrm.got);
    EXPECT_FALSE(insn.displacement.got);
    EXPECT_FALSE(x86_is_rip_relative(&insn));
    // Continues from the SIB stage on the same record and finishes the parts that are left.
    ASSERT_EQ(x86_decode_length(&insn), 0);
    EXPECT_EQ(insn.length, 8);
    EXPECT_EQ(insn.displacement.value, 0x10u);
    EXPECT_EQ(insn.immediate1.value, 5u);

    // ModRM 05 is mod 00 with r/m 101, which is RIP-relative in 64-bit mode and a plain disp32 in
    // 32-bit mode. The same bytes are decoded in both modes below.
    const uint8_t rip[] = {0x8b, 0x05, 0xfc, 0xff, 0xff, 0xff};
    ASSERT_EQ(x86_decode_all(&insn, rip, sizeof rip, 1), 0);
    EXPECT_TRUE(x86_is_rip_relative(&insn));
    EXPECT_EQ(insn.displacement.signed_value, -4);
    ASSERT_EQ(x86_decode_all(&insn, rip, sizeof rip, 0), 0);
    EXPECT_FALSE(x86_is_rip_relative(&insn));
    // Only the first 15 bytes of a longer buffer count.
    const uint8_t many[20] = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                              0x66, 0x66, 0x66, 0x66, 0x66, 0x90};
    // Fifteen 66 bytes use up the limit, so the 90 at index 15 is never reached and the result is
    // the same as for a buffer that ends there.
    EXPECT_EQ(x86_decode_all(&insn, many, sizeof many, 1), X86_ENODATA);
}

// ---------------------------------------------------------------- the outside oracle

std::string find_tool(const char *name) {
    for (const std::string candidate : {std::string(name), std::string(name) + "-14", std::string(name) + "-15",
                                        std::string(name) + "-16"}) {
        // "command -v" looks the name up without running the tool, so the tool's own exit status
        // plays no part.
        const std::string probe = "command -v " + candidate + " >/dev/null 2>&1";
        if (system(probe.c_str()) == 0)
            return candidate;
    }
    return "";
}

// The process id keeps test processes that run side by side apart. Within one process a tag gives
// the same path each time, so a caller must be done with its file before the tag is used again. An
// empty TMPDIR counts as unset.
std::string temp_path(const std::string &tag) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/insn-oracle-" + std::to_string(getpid()) + "-" + tag;
}

// A file that cannot be opened reads as empty. The callers notice through their later checks: the
// number of segments in one, the number of instructions checked in the other.
std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

struct Case {
    Bytes bytes;          // the instruction bytes, padded with filler to 15
    int prefix_count;     // legacy prefix bytes the generator put in front
    const char *family;
};

// Filler after the opcode: displacement and immediate bytes that no prefix, and no part of the
// markers, resembles.
const uint8_t filler[15] = {0x12, 0x25, 0x38, 0x4b, 0x5e, 0x71, 0x84, 0x97, 0xaa, 0xbd, 0xd0, 0xe3, 0xf6, 0x09, 0x1c};
// After each case: a marker instruction (LEA with a distinctive disp32) that must follow the
// first instruction directly, and a delimiter group of its own.
const Bytes marker = {0x8d, 0x80, 0x78, 0x56, 0x34, 0x12};
// Like the marker it is 6 bytes long in both modes, with mod 10 and no SIB. ModRM and displacement
// differ, so the two encodings cannot be mistaken for each other in the output.
const Bytes delimiter = {0x8d, 0x81, 0x21, 0x43, 0x65, 0x87};

// Pads to 15 bytes, the longest an x86 instruction may be. The filler starts at its first byte
// whatever the tail's length: a front of 0F 6F with the tail C1 is followed by 12 25 38 and so on.
void add_case(std::vector<Case> &out, const Bytes &front, int prefix_count, const Bytes &tail, const char *family) {
    Case c{front, prefix_count, family};
    for (uint8_t b : tail)
        c.bytes.push_back(b);
    for (size_t i = 0; c.bytes.size() < 15; i++)
        c.bytes.push_back(filler[i]);
    out.push_back(c);
}

// ModRM forms: register, plain memory, r/m 101, r/m 110, SIB with disp8, SIB with disp32, SIB base
// 101, disp32.
const std::vector<Bytes> modrm_tails = {{0xc1}, {0x00}, {0x05}, {0x06}, {0x44, 0x24}, {0x84, 0x24}, {0x04, 0x25}, {0x80}};
// Used for the three-byte maps; it leaves out r/m 101, r/m 110, SIB base 101 and the plain disp32,
// which the one-byte and two-byte maps go through.
const std::vector<Bytes> short_tails = {{0xc1}, {0x00}, {0x44, 0x24}, {0x84, 0x24}};

// Builds the corpus for one mode. The opcode loops run over all 256 values, undefined ones
// included; run_oracle later leaves out what the disassembler rejects.
std::vector<Case> generate(int mode) {
    std::vector<Case> out;
    std::vector<Bytes> prefixes = {{}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0x66, 0x67}, {0xf3, 0x66}, {0x2e}};
    // The empty entry stands for "no REX" and must stay first, since the legacy loop treats index
    // 0 as such.
    std::vector<Bytes> rex = {{}};
    // In 32-bit mode 48 and 41 are DEC and INC, complete instructions, so REX cases are added for
    // 64-bit mode alone.
    if (mode) {
        rex.push_back({0x48});
        rex.push_back({0x41});
    }
    // Legacy maps.
    const std::vector<Bytes> escapes = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
    for (size_t e = 0; e < escapes.size(); e++) {
        const bool three = e >= 2;
        for (size_t p = 0; p < prefixes.size(); p++) {
            // Stops the three-byte maps after 66 67; the pair F3 66 and the segment prefix 2E are
            // not combined with them.
            if (three && p > 5)
                continue;
            for (size_t r = 0; r < rex.size(); r++) {
                // REX is combined with no prefix and with 66, the pair where operand-size rules
                // meet.
                if (r && p > 1)
                    continue;
                for (uint32_t op = 0; op < 256; op++) {
                    // The order matters: legacy prefixes, then REX, then the escape bytes. A REX
                    // byte that does not stand directly before the opcode or its escape has no
                    // effect.
                    Bytes front = prefixes[p];
                    front.insert(front.end(), rex[r].begin(), rex[r].end());
                    front.insert(front.end(), escapes[e].begin(), escapes[e].end());
                    front.push_back((uint8_t)op);
                    for (const Bytes &t : three ? short_tails : modrm_tails)
                        add_case(out, front, (int)prefixes[p].size(), t, "legacy");
                }
            }
        }
    }
    // VEX3 maps 1-3 and VEX2.
    for (uint32_t m = 1; m <= 3; m++)
        for (uint32_t pp = 0; pp < 4; pp++)
            for (uint32_t wl : {0u, 1u})
                for (uint32_t op = 0; op < 256; op++) {
                    // The byte holds W, the inverted vvvv (0x78, no extra register), L and pp. W
                    // and L are switched together: with wl set and pp 1 it is 0xFD, without wl
                    // 0x79. The byte before it starts with bits 11, which 32-bit mode needs to
                    // read C4 as VEX and not as LES.
                    const uint8_t b2 = (uint8_t)((wl ? 0x80 : 0) | 0x78 | (wl ? 4 : 0) | pp);
                    for (const Bytes &t : {Bytes{0xc1}, Bytes{0x00}, Bytes{0x44, 0x24}})
                        add_case(out, {0xc4, (uint8_t)(0xe0 | m), b2, (uint8_t)op}, 0, t, "vex3");
                }
    // The two-byte form has no map or W field; it implies map 1, so L, pp and the opcode are all
    // that vary.
    for (uint32_t pp = 0; pp < 4; pp++)
        for (uint32_t l : {0u, 4u})
            for (uint32_t op = 0; op < 256; op++)
                for (const Bytes &t : {Bytes{0xc1}, Bytes{0x00}, Bytes{0x44, 0x24}})
                    add_case(out, {0xc5, (uint8_t)(0xf8 | l | pp), (uint8_t)op}, 0, t, "vex2");
    // EVEX maps 1, 2, 3, 5 and 6.
    for (uint32_t m : {1u, 2u, 3u, 5u, 6u})
        for (uint32_t pp = 0; pp < 4; pp++)
            for (uint32_t w : {0u, 1u})
                for (uint32_t op = 0; op < 256; op++) {
                    // W, the inverted vvvv, a bit that is fixed at 1, and pp. W set with pp 0
                    // gives 0xFC.
                    const uint8_t p1 = (uint8_t)((w << 7) | 0x78 | 0x04 | pp);
                    // The vector length goes along with W: 128 bits for W0 (0x08) and 512 bits for
                    // W1 (0x48). Masking, broadcast and zeroing stay off.
                    const uint8_t p2 = (uint8_t)((w ? 0x40 : 0x00) | 0x08);
                    for (const Bytes &t : {Bytes{0xc1}, Bytes{0x44, 0x24}})
                        add_case(out, {0x62, (uint8_t)(0xf0 | m), p1, p2, (uint8_t)op}, 0, t, "evex");
                }
    // XOP maps 8-10.
    for (uint32_t m = 8; m <= 10; m++)
        for (uint32_t w : {0u, 1u})
            for (uint32_t op = 0; op < 256; op++)
                for (const Bytes &t : {Bytes{0xc1}, Bytes{0x00}, Bytes{0x44, 0x24}})
                    add_case(out, {0x8f, (uint8_t)(0xe0 | m), (uint8_t)((w << 7) | 0x78), (uint8_t)op}, 0, t, "xop");
    return out;
}

// Writes the input form of llvm-mc. The brackets make the bytes one group, decoded apart from the
// lines around it.
std::string hex_group(const uint8_t *b, size_t n) {
    std::string s = "[";
    char t[8];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%s0x%02x", i ? " " : "", b[i]);
        s += t;
    }
    return s + "]";
}

// Mnemonics that the disassembler prints as an instruction of their own for a prefix it found
// without effect; they belong to the instruction that follows.
const std::set<std::string> prefix_words = {"lock", "rep", "repne", "repe", "xacquire", "xrelease", "data16",
                                            "data32", "addr32", "addr16", "rex64", "rex", "cs", "ds", "es",
                                            "fs", "gs", "ss", "notrack", "bnd"};

struct Item {
    std::string mnemonic;
    std::string encoding;
};

// Lines without an encoding comment, such as directives and blank lines, are passed over. What is
// kept is the first word and the text between the brackets.
std::vector<Item> parse_items(const std::string &text) {
    std::vector<Item> items;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t enc = line.find("# encoding: [");
        if (enc == std::string::npos)
            continue;
        size_t s = line.find_first_not_of(" \t");
        size_t e = line.find_first_of(" \t", s);
        Item it;
        it.mnemonic = line.substr(s, e - s);
        const size_t close = line.find(']', enc);
        // 13 is the length of "# encoding: [", so the copy starts at the first byte's 0x and stops
        // before the closing bracket.
        it.encoding = line.substr(enc + 13, close - enc - 13);
        items.push_back(it);
    }
    return items;
}

// Has to match the disassembler's own spelling, commas without spaces, because segments are split
// by comparing these strings for equality.
std::string encoding_of(const Bytes &b) {
    std::string s;
    char t[8];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof t, "%s0x%02x", i ? "," : "", b[i]);
        s += t;
    }
    return s;
}

// Where the two decoders are known to differ; the corpus lists how often each was met.
struct Known {
    const char *what;
    // Looked at after a disagreement, and the first entry that applies takes the count. A plain
    // function pointer, so the lambdas must not capture.
    bool (*applies)(const Case &c, const decoded_instruction &ours, int mode);
};

// The last opcode byte: 84 for 0F 84, and the byte itself for a one-byte opcode. At least one
// opcode byte must have been read.
uint8_t opcode_after_escape(const decoded_instruction &d) { return d.opcode.bytes[d.opcode.count - 1]; }

const Known known_differences[] = {
    {"EVEX 66/F2 0F 78 (VCVTT...2U...) share the table entry of SSE4a EXTRQ/INSERTQ, whose two "
     "immediates the legacy form takes",
     [](const Case &, const decoded_instruction &d, int) {
         // Under a VEX-type prefix the record holds no escape bytes, so the opcode is at index 0.
         return d.vex.count && d.opcode.bytes[0] == 0x78;
     }},
    {"near branches with 66: in 64-bit mode the tables force a 64-bit operand (rel32) where the "
     "disassembler takes a 16-bit displacement; with F2/F3 also present it keeps rel32 where the "
     "tables take the 66",
     [](const Case &, const decoded_instruction &d, int mode) {
         // The relative branches meant are E8, E9 and 0F 80 to 0F 8F. The count of 2 keeps the
         // one-byte opcodes 80 to 8F out.
         const uint8_t op = opcode_after_escape(d);
         const bool branch = !d.vex.count && (d.attribute & FORCE64) && (d.attribute & IMM_MASK) == IZ &&
                             (op == 0xe8 || op == 0xe9 || (d.opcode.count == 2 && op >= 0x80 && op <= 0x8f));
         // All four slots are searched, since a 66 followed by another prefix is no longer in the
         // last one.
         bool has66 = false;
         for (int i = 0; i < 4; i++)
             has66 |= d.prefixes.bytes[i] == 0x66;
         return branch && has66;
     }},
    {"a mandatory prefix that is not the last prefix, or 66 with REX.W: the tables select the "
     "variant by the last prefix alone, the disassembler by any 66/F2/F3 (seen where the variants "
     "differ in length, 0F 78)",
     [](const Case &, const decoded_instruction &d, int) {
         return !d.vex.count && d.opcode.count == 2 && d.opcode.bytes[0] == 0x0f && d.opcode.bytes[1] == 0x78 &&
                d.prefixes.count;
     }},
};

// Legacy prefix bytes at the start, counted the way the manuals define them (at most four
// distinct ones; a fifth distinct byte is the opcode).
int leading_prefixes(const Bytes &b) {
    static const std::set<uint8_t> legacy = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3};
    std::set<uint8_t> seen;
    int n = 0;
    for (uint8_t x : b) {
        // A repeat of a byte already seen goes on counting even after four distinct ones: 66 67 2E
        // F3 66 gives 5, while 66 67 2E F3 3E gives 4.
        if (!legacy.count(x) || (!seen.count(x) && seen.size() == 4))
            break;
        seen.insert(x);
        n++;
    }
    return n;
}

// Every accepted case ends in one of three places, so accepted is the sum of agreed, the known
// counts and unexplained. The failure texts are capped, while unexplained counts all of them.
struct OracleReport {
    size_t cases = 0, accepted = 0, agreed = 0, unexplained = 0;
    std::map<std::string, size_t> known;
    std::vector<std::string> failures;
};

// Decodes the corpus with both decoders and compares instruction boundaries. It returns void with
// the report as a parameter because the ASSERT macros can leave no other kind of function; the
// caller has to check for a fatal failure.
void run_oracle(int mode, OracleReport &report) {
    const std::string mc = find_tool("llvm-mc");
    ASSERT_FALSE(mc.empty()) << "llvm-mc is not installed";
    const std::vector<Case> cases = generate(mode);
    std::vector<Decoded> ours(cases.size());
    std::string input;
    // A case line has at most 21 bytes, 106 characters, and the delimiter line has 31. With two
    // newlines that is 139, so the string does not have to grow.
    input.reserve(cases.size() * 140);
    for (size_t i = 0; i < cases.size(); i++) {
        ours[i] = decode(cases[i].bytes, mode);
        Bytes group;
        // Cuts the case at our length and puts the marker there. If our length is too long,
        // another instruction shows before the marker; if it is too short, the disassembler eats
        // into the marker. A case we refuse goes in with all 15 bytes.
        if (ours[i].result == 0)
            group.assign(cases[i].bytes.begin(), cases[i].bytes.begin() + ours[i].insn.length);
        else
            group = cases[i].bytes;
        group.insert(group.end(), marker.begin(), marker.end());
        input += hex_group(group.data(), group.size()) + "\n" + hex_group(delimiter.data(), delimiter.size()) + "\n";
    }
    const std::string in_path = temp_path("in"), out_path = temp_path("out"), err_path = temp_path("err");
    FILE *f = fopen(in_path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    const std::string cmd = mc + " --disassemble -show-encoding -triple=" + (mode ? "x86_64" : "i686") + " " +
                            in_path + " >" + out_path + " 2>" + err_path;
    const int status = system(cmd.c_str());
    (void)status; // non-zero whenever some case was rejected
    const std::string out = read_file(out_path), err = read_file(err_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());

    // Cases whose first byte the disassembler rejects: a warning at column 2 of their line.
    std::set<size_t> rejected, troubled;
    {
        std::istringstream in(err);
        std::string line;
        const std::string tag = in_path + ":";
        while (std::getline(in, line)) {
            // The disassembler also echoes the source line and a caret; what starts with the input
            // path is a message with a position.
            if (line.compare(0, tag.size(), tag) != 0)
                continue;
            unsigned ln = 0, col = 0;
            if (sscanf(line.c_str() + tag.size(), "%u:%u:", &ln, &col) != 2 || ln == 0 || (ln - 1) % 2)
                continue;
            const size_t index = (ln - 1) / 2;
            if (col == 2)
                rejected.insert(index);
            else
                troubled.insert(index);
        }
    }
    // Split the output at the delimiters.
    const std::vector<Item> items = parse_items(out);
    const std::string delim = encoding_of(delimiter), mark = encoding_of(marker);
    // Each delimiter closes the current segment and opens the next, so the list starts with one
    // segment and ends with an empty one too many, which is dropped.
    std::vector<std::vector<Item>> segments(1);
    for (const Item &it : items) {
        if (it.encoding == delim)
            segments.emplace_back();
        else
            segments.back().push_back(it);
    }
    segments.pop_back();
    // Segments and cases are matched by index alone, so one lost delimiter would shift all the
    // later comparisons. The run stops here instead.
    ASSERT_EQ(segments.size(), cases.size()) << "the disassembler's output lost its delimiters";

    for (size_t i = 0; i < cases.size(); i++) {
        report.cases++;
        // An encoding the disassembler does not know gives no verdict, whatever our decoder made
        // of it.
        if (rejected.count(i))
            continue;
        report.accepted++;
        // A prefix that the disassembler prints on its own line (one byte) belongs to what follows;
        // a run of such prefixes may also be all the case was.
        std::vector<Item> body;
        size_t lone_prefixes = 0;
        for (const Item &it : segments[i]) {
            // A size of 4 is the text of a single byte, such as 0x66. The check keeps out an
            // instruction with a prefix word as its mnemonic that took more bytes.
            if (prefix_words.count(it.mnemonic) && it.encoding.size() == 4)
                lone_prefixes++;
            else
                body.push_back(it);
        }
        // Agreement means one instruction and then the intact marker, or nothing but prefixes
        // before the marker.
        const bool shape = (body.size() == 2 && body[1].encoding == mark) ||
                           (body.size() == 1 && body[0].encoding == mark && lone_prefixes);
        // The prefixes alone taken and the opcode refused: the disassembler rejects the case.
        if (troubled.count(i) && (body.empty() || (body.size() == 1 && body[0].encoding == mark))) {
            // Takes back the count made above, so that accepted holds just the cases that are
            // really compared.
            report.accepted--;
            continue;
        }
        const bool agree = ours[i].result == 0 && !troubled.count(i) && shape;
        // Prefix count and displacement: the generator's prefixes, and a displacement within
        // the bytes the disassembler took.
        const bool prefixes_ok = ours[i].result != 0 || ours[i].insn.prefixes.count == leading_prefixes(cases[i].bytes);
        if (agree && prefixes_ok) {
            report.agreed++;
            continue;
        }
        // The list of known differences is consulted last, so a listed family that does agree is
        // still counted as agreed.
        const Known *k = nullptr;
        for (const Known &kd : known_differences)
            if (kd.applies(cases[i], ours[i].insn, mode)) {
                k = &kd;
                break;
            }
        if (k) {
            report.known[k->what]++;
            continue;
        }
        report.unexplained++;
        if (report.failures.size() < 40) {
            std::string what = std::string(mode ? "64-bit " : "32-bit ") + cases[i].family + " " +
                               hex_group(cases[i].bytes.data(), cases[i].bytes.size()) + ": ours result " +
                               std::to_string(ours[i].result) + " length " + std::to_string(ours[i].insn.length) +
                               " prefixes " + std::to_string(ours[i].insn.prefixes.count) + "; disassembler:";
            for (const Item &it : segments[i])
                what += " " + it.mnemonic + "[" + it.encoding + "]";
            report.failures.push_back(what);
        }
    }
}

TEST(InsnDecoderOracle, GeneratedCorpusAgreesWithTheLlvmDisassembler) {
    OracleReport report;
    size_t failures = 0;
    for (int mode : {0, 1}) {
        OracleReport r;
        run_oracle(mode, r);
        // A fatal failure inside run_oracle ends that function and not this test, so without the
        // check the test would go on with a half-filled report.
        if (HasFatalFailure())
            return;
        report.cases += r.cases;
        report.accepted += r.accepted;
        report.agreed += r.agreed;
        for (auto &[k, n] : r.known)
            report.known[k] += n;
        for (auto &f : r.failures)
            ADD_FAILURE() << f;
        failures += r.unexplained;
    }
    printf("corpus: %zu instructions, %zu accepted by the disassembler, %zu agree\n", report.cases, report.accepted,
           report.agreed);
    for (auto &[k, n] : report.known)
        printf("known difference (%zu cases): %s\n", n, k.c_str());
    // The generator gives 94720 cases for 32-bit and 119296 for 64-bit mode, 214016 together. The
    // lower bounds keep a shrunken corpus, or a disassembler that rejects most of it, from
    // passing.
    EXPECT_GE(report.cases, 100000u);
    EXPECT_GE(report.accepted, 50000u);
    EXPECT_EQ(failures, 0u);
}

// ---------------------------------------------------------------- the image's own code

TEST(InsnDecoderOracle, ImageCodeAgreesWithLlvmObjdump) {
    char self[4096];
    // readlink writes no terminating NUL, so one byte is kept free and the end is set by hand.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string elf = dir + "/../boot-image/tovan-protected-mode.elf";
    // An image that is not built skips the test. Once it is there, a missing llvm-objdump is a
    // failure.
    if (access(elf.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the image is not built (" << elf << ")";
    const std::string objdump = find_tool("llvm-objdump");
    ASSERT_FALSE(objdump.empty());
    const std::string out_path = temp_path("objdump");
    const std::string cmd = objdump + " -d " + elf + " >" + out_path + " 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string listing = read_file(out_path);
    unlink(out_path.c_str());

    // Lines "  addr: bytes   mnemonic operands"; instructions of one section are contiguous.
    struct Insn {
        uint64_t address;
        Bytes bytes;
        std::string text;
    };
    std::vector<std::vector<Insn>> sections(1);
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        // Bytes of different sections must not be joined, or the last instruction of one would be
        // decoded with the next section's bytes behind it.
        if (line.rfind("Disassembly of section", 0) == 0) {
            sections.emplace_back();
            continue;
        }
        unsigned long long addr;
        int consumed = 0;
        // A symbol line such as "0000000000001000 <name>:" also yields a number, but the colon
        // does not follow it, so consumed stays 0 and the line is passed over.
        if (sscanf(line.c_str(), " %llx:%n", &addr, &consumed) != 1 || !consumed)
            continue;
        Insn insn{addr, {}, ""};
        const char *p = line.c_str() + consumed;
        for (;;) {
            while (*p == ' ')
                p++;
            unsigned v;
            int k = 0;
            // The byte column ends at a tab. There %2x would skip the tab and could read the "ad"
            // of "addl" as a number, but k is then 3. Where no tab comes between, the check of the
            // third character stops at such a word.
            if (sscanf(p, "%2x%n", &v, &k) != 1 || k != 2 || (p[2] != ' ' && p[2] != '\t' && p[2] != 0))
                break;
            insn.bytes.push_back((uint8_t)v);
            p += 2;
        }
        insn.text = p;
        if (!insn.bytes.empty())
            sections.back().push_back(insn);
    }
    size_t checked = 0, failures = 0;
    for (const auto &sec : sections) {
        // The section's bytes are joined again, so that each decode sees the following
        // instructions behind its own, and a length that is too long can show.
        Bytes stream;
        for (const Insn &i : sec)
            stream.insert(stream.end(), i.bytes.begin(), i.bytes.end());
        size_t offset = 0;
        for (const Insn &i : sec) {
            const size_t here = offset;
            // Moves on before the skip below; otherwise an unknown instruction would leave all
            // later ones in the section at a wrong offset.
            offset += i.bytes.size();
            if (i.text.find("<unknown>") != std::string::npos || i.text.find("(bad)") != std::string::npos)
                continue;
            // Near the end of a section fewer than 15 bytes are left; the decoder gets just those.
            const size_t avail = std::min<size_t>(15, stream.size() - here);
            Decoded d = decode(Bytes(stream.begin() + here, stream.begin() + here + avail), 1);
            checked++;
            if (d.result != 0 || d.insn.length != i.bytes.size()) {
                // Prints the first 20 mismatches, while the count goes on for the final check.
                if (++failures <= 20)
                    ADD_FAILURE() << std::hex << i.address << ": " << i.text << " length " << std::dec
                                  << i.bytes.size() << ", ours " << d.result << "/" << (int)d.insn.length;
            }
        }
    }
    printf("image code: %zu instructions checked\n", checked);
    // A listing that could not be read or parsed gives no mismatches either, so a minimum number
    // of instructions is required.
    EXPECT_GT(checked, 1000u);
    EXPECT_EQ(failures, 0u);
}

} // namespace
