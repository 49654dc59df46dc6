// The instruction decoder's 32-bit attribute word, one per opcode or group member, and the names
// the opcode-map tables (insn-tables.cpp) are written in.
#pragma once

#include <stdint.h>

namespace insn_attr {

// Bits 4:0, prefix id.
constexpr uint32_t PREFIX_MASK = 0x1f;
enum prefix_id : uint32_t {
    PFX_NONE = 0,
    PFX_OPSIZE = 1, // 66
    PFX_REP = 2,    // F3
    PFX_REPNE = 3,  // F2
    PFX_LOCK = 4,   // F0
    PFX_CS = 5,     // 2E
    PFX_DS = 6,     // 3E
    PFX_ES = 7,     // 26
    PFX_FS = 8,     // 64
    PFX_GS = 9,     // 65
    PFX_SS = 10,    // 36
    PFX_ADDRSIZE = 11, // 67
    PFX_REX = 12,   // 40-4F
    PFX_VEX2 = 13,  // C5
    PFX_VEX3 = 14,  // C4
    PFX_EVEX = 15,  // 62
    PFX_REX2 = 16,  // D5
    PFX_XOP = 17,   // 8F
};
constexpr uint32_t LAST_LEGACY_PREFIX = PFX_ADDRSIZE;
constexpr uint32_t LAST_VARIANT_PREFIX = PFX_REPNE;

// Bits 6:5, escape id.
constexpr uint32_t ESCAPE_SHIFT = 5;
constexpr uint32_t ESCAPE_MASK = 3u << ESCAPE_SHIFT;
constexpr uint32_t ESC_0F = 1u << ESCAPE_SHIFT;
constexpr uint32_t ESC_0F38 = 2u << ESCAPE_SHIFT;
constexpr uint32_t ESC_0F3A = 3u << ESCAPE_SHIFT;

// Bits 11:7, group id: the ModRM reg field selects the real attribute.
constexpr uint32_t GROUP_SHIFT = 7;
constexpr uint32_t GROUP_MASK = 0x1fu << GROUP_SHIFT;
constexpr uint32_t group(uint32_t id) { return id << GROUP_SHIFT; }
enum group_id : uint32_t {
    GRP_ALU_IMM = 1,    // 80-83
    GRP_POP = 2,        // 8F
    GRP_SHIFT = 3,      // C0, C1, D0-D3
    GRP_MOV_IMM8 = 4,   // C6
    GRP_MOV_IMM = 5,    // C7
    GRP_UNARY8 = 6,     // F6
    GRP_UNARY = 7,      // F7
    GRP_INCDEC8 = 8,    // FE
    GRP_INCDEC = 9,     // FF
    GRP_0F00 = 10,      // SLDT ... VERW
    GRP_0F01 = 11,      // SGDT ... and the system forms
    GRP_0F0D = 12,      // PREFETCH
    GRP_0F18 = 13,      // PREFETCHh
    GRP_0F1C = 14,      // CLDEMOTE, hint NOPs
    GRP_0F1E = 15,      // RDSSP, ENDBR, hint NOPs
    GRP_0F71 = 16,      // word shifts by immediate
    GRP_0F72 = 17,      // dword shifts and rotates by immediate
    GRP_0F73 = 18,      // qword and byte shifts by immediate
    GRP_0FA6 = 19,
    GRP_0FA7 = 20,
    GRP_0FAE = 21,      // FXSAVE ... CLFLUSH, FS/GS base, fences
    GRP_0FB9 = 22,      // UD1
    GRP_0FBA = 23,      // BT ... BTC by immediate
    GRP_0FC7 = 24,      // CMPXCHG8B, RDRAND, RDSEED, VMX
    GRP_0F38C6 = 25,    // gather/scatter prefetches, dword index
    GRP_0F38C7 = 26,    // gather/scatter prefetches, qword index
    GRP_0F38F3 = 27,    // BLSR, BLSMSK, BLSI
    GRP_XOP9_01 = 28,   // BLCFILL ... T1MSKC
    GRP_XOP9_02 = 29,   // BLCMSK, BLCI
    GRP_XOP9_12 = 30,   // LLWPCB, SLWPCB
    GRP_XOPA_12 = 31,   // LWPINS, LWPVAL
};
constexpr uint32_t GROUP_COUNT = 32;

// Bits 14:12, immediate kind.
constexpr uint32_t IMM_SHIFT = 12;
constexpr uint32_t IMM_MASK = 7u << IMM_SHIFT;
constexpr uint32_t IB = 1u << IMM_SHIFT; // byte
constexpr uint32_t IW = 2u << IMM_SHIFT; // word
constexpr uint32_t ID = 3u << IMM_SHIFT; // dword
constexpr uint32_t IQ = 4u << IMM_SHIFT; // qword, as two dwords
constexpr uint32_t AP = 5u << IMM_SHIFT; // far pointer: offset of the operand size, 2-byte selector
constexpr uint32_t IZ = 6u << IMM_SHIFT; // word or dword by operand size
constexpr uint32_t IV = 7u << IMM_SHIFT; // word, dword or qword by operand size

constexpr uint32_t MODRM = 1u << 15;         // a ModRM byte follows
constexpr uint32_t FORCE64 = 1u << 16;       // operand size 8 in 64-bit mode
constexpr uint32_t IMM2_BYTE = 1u << 17;     // a second, one-byte immediate follows
constexpr uint32_t MOFFS = 1u << 18;         // memory offset of the address size
constexpr uint32_t VARIANT = 1u << 19;       // look in the variant table of the last prefix
constexpr uint32_t VEX_OK = 1u << 20;        // allowed with a VEX, EVEX or XOP prefix
constexpr uint32_t VEX_ONLY = 1u << 21;      // only valid with a VEX prefix
constexpr uint32_t EVEX_ONLY = 1u << 22;     // only valid with an EVEX prefix
constexpr uint32_t NO_REX2 = 1u << 23;       // not encodable with REX2
constexpr uint32_t EVEX_SCALABLE = 1u << 25; // operand size 2 when pp is 01 and W is 0
constexpr uint32_t INVALID64 = 1u << 26;     // invalid in 64-bit mode

constexpr uint32_t prefix_of(uint32_t a) { return a & PREFIX_MASK; }
constexpr uint32_t escape_of(uint32_t a) { return (a & ESCAPE_MASK) >> ESCAPE_SHIFT; }
constexpr uint32_t group_of(uint32_t a) { return (a & GROUP_MASK) >> GROUP_SHIFT; }
constexpr uint32_t immediate_of(uint32_t a) { return (a & IMM_MASK) >> IMM_SHIFT; }

} // namespace insn_attr

// The tables, filled into the pointer arrays by x86_decoder_tables_setup.
struct insn_table_set {
    const uint32_t *primary;
    const uint32_t *escape[4][4];   // [escape id][last-prefix id]
    const uint32_t *vex[32][4];     // [m][pp]
    const uint32_t *xop[24];        // [map - 8]
    const uint32_t *group[32][4];   // [group id][last-prefix id]
};
// Addresses of the read-only tables, taken at run time.
void insn_tables_collect(insn_table_set *set);
