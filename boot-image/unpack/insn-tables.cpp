// The decoder's attribute tables, written as the opcode maps of Intel's and AMD's architecture
// manuals read: one named entry per opcode (or run of opcodes) with its column for no mandatory
// prefix, 66, F3 and F2. `build_map` and `build_group` turn the entries into the 256- and 8-word
// tables at compile time; an entry whose prefixed columns differ from the plain one gets the
// variant bit, so the decoder looks in the variant table of the last prefix. Later entries
// override earlier ones, so a map starts with its common case and lists the exceptions after it.
#include "insn-attributes.h"

namespace {

using namespace insn_attr;

// Short names for the notation of the maps.
constexpr uint32_t M = MODRM;      // operand with a ModRM byte
constexpr uint32_t V = VEX_OK;     // has a VEX, EVEX or XOP form
constexpr uint32_t F64 = FORCE64;  // 64-bit operand in 64-bit mode
constexpr uint32_t I64 = INVALID64;
constexpr uint32_t NR2 = NO_REX2;
constexpr uint32_t EO = EVEX_ONLY;
constexpr uint32_t VO = VEX_ONLY;
constexpr uint32_t NONE = 0;

struct opcode_entry {
    uint8_t first, last;
    uint32_t column[4]; // no mandatory prefix, 66, F3, F2
};
constexpr opcode_entry all(uint8_t first, uint8_t last, uint32_t a) { return {first, last, {a, a, a, a}}; }
constexpr opcode_entry one(uint8_t op, uint32_t a) { return all(op, op, a); }
constexpr opcode_entry by_prefix(uint8_t first, uint8_t last, uint32_t plain, uint32_t op66, uint32_t f3,
                                 uint32_t f2) {
    return {first, last, {plain, op66, f3, f2}};
}

template <unsigned Width> struct variant_tables {
    uint32_t word[4][Width]; // base, then the variants of ids 1, 2, 3
};

template <unsigned Width, unsigned N>
constexpr variant_tables<Width> build(const opcode_entry (&entries)[N]) {
    variant_tables<Width> t{};
    for (const opcode_entry &e : entries)
        for (unsigned op = e.first; op <= e.last && op < Width; op++) {
            const bool split = e.column[1] != e.column[0] || e.column[2] != e.column[0] ||
                               e.column[3] != e.column[0];
            t.word[0][op] = e.column[0] | (split ? VARIANT : 0);
            for (unsigned v = 1; v < 4; v++)
                t.word[v][op] = e.column[v];
        }
    return t;
}
template <unsigned N> constexpr variant_tables<256> build_map(const opcode_entry (&e)[N]) { return build<256>(e); }
template <unsigned N> constexpr variant_tables<8> build_group(const opcode_entry (&e)[N]) { return build<8>(e); }

constexpr uint32_t ALU = M;         // Eb,Gb / Ev,Gv / Gb,Eb / Gv,Ev
constexpr uint32_t ALU_AL = IB;     // AL, Ib
constexpr uint32_t ALU_EAX = IZ;    // rAX, Iz
constexpr uint32_t PREFIX_ES = PFX_ES, PREFIX_CS = PFX_CS, PREFIX_SS = PFX_SS, PREFIX_DS = PFX_DS;

// ------------------------------------------------------------------------------ one-byte map
// Row by row, as the one-byte opcode map lays it out.
constexpr uint32_t primary_map[256] = {
    // 00: ADD x4, ADD AL/eAX, PUSH ES, POP ES, OR x4, OR AL/eAX, PUSH CS, escape 0F
    ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, I64, I64, ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, I64, ESC_0F,
    // 10: ADC, PUSH/POP SS, SBB, PUSH/POP DS
    ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, I64, I64, ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, I64, I64,
    // 20: AND, ES prefix, DAA, SUB, CS prefix, DAS
    ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, PREFIX_ES, I64, ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, PREFIX_CS, I64,
    // 30: XOR, SS prefix, AAA, CMP, DS prefix, AAS
    ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, PREFIX_SS, I64, ALU, ALU, ALU, ALU, ALU_AL, ALU_EAX, PREFIX_DS, I64,
    // 40: REX (INC/DEC outside 64-bit mode)
    PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX,
    PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX, PFX_REX,
    // 50: PUSH/POP register
    F64, F64, F64, F64, F64, F64, F64, F64, F64, F64, F64, F64, F64, F64, F64, F64,
    // 60: PUSHA, POPA, EVEX (BOUND), MOVSXD/ARPL, FS, GS, operand size, address size,
    //     PUSH Iz, IMUL Gv,Ev,Iz, PUSH Ib, IMUL Gv,Ev,Ib, INS/OUTS
    I64, I64, M | PFX_EVEX, M, PFX_FS, PFX_GS, PFX_OPSIZE, PFX_ADDRSIZE,
    IZ, M | IZ, IB | F64, M | IB, NONE, NONE, NONE, NONE,
    // 70: Jcc rel8
    NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB,
    NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB,
    // 80: group 1 (Eb,Ib; Ev,Iz; Eb,Ib outside 64-bit mode; Ev,Ib), TEST, XCHG, MOV, MOV Sreg, LEA,
    //     POP Ev (group 2) or XOP
    M | IB | group(GRP_ALU_IMM), M | IZ | group(GRP_ALU_IMM), I64 | M | IB | group(GRP_ALU_IMM),
    M | IB | group(GRP_ALU_IMM), M, M, M, M, M, M, M, M, M, M, M, F64 | M | group(GRP_POP) | PFX_XOP,
    // 90: NOP/XCHG, CBW, CWD, CALLF Ap, FWAIT, PUSHF, POPF, SAHF, LAHF
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, I64 | AP, NONE, F64, F64, NONE, NONE,
    // A0: MOV moffs, MOVS, CMPS, TEST AL/eAX, STOS, LODS, SCAS
    NR2 | MOFFS, NR2 | MOFFS, NR2 | MOFFS, NR2 | MOFFS, NR2, NR2, NR2, NR2,
    NR2 | IB, NR2 | IZ, NR2, NR2, NR2, NR2, NR2, NR2,
    // B0: MOV register, Ib / Iv
    IB, IB, IB, IB, IB, IB, IB, IB, IV, IV, IV, IV, IV, IV, IV, IV,
    // C0: group 3 by Ib, RET Iw, RET, VEX3 (LES), VEX2 (LDS), group 4 MOV Eb,Ib, group 5 MOV Ev,Iz,
    //     ENTER Iw,Ib, LEAVE, RETF Iw, RETF, INT3, INT Ib, INTO, IRET
    M | IB | group(GRP_SHIFT), M | IB | group(GRP_SHIFT), F64 | IW, NONE, M | PFX_VEX3, M | PFX_VEX2,
    M | IB | group(GRP_MOV_IMM8), M | IZ | group(GRP_MOV_IMM), IW | IMM2_BYTE, F64, IW, NONE,
    NONE, IB, I64, NONE,
    // D0: group 3 by 1 and CL, AAM Ib, AAD Ib (REX2), SALC, XLAT, x87 escapes
    M | group(GRP_SHIFT), M | group(GRP_SHIFT), M | group(GRP_SHIFT), M | group(GRP_SHIFT),
    I64 | IB, IB | PFX_REX2, NONE, NONE, M, M, M, M, M, M, M, M,
    // E0: LOOPNE, LOOPE, LOOP, JrCXZ, IN/OUT Ib, CALL Jz, JMP Jz, JMPF Ap, JMP Jb, IN/OUT DX
    NR2 | F64 | IB, NR2 | F64 | IB, NR2 | F64 | IB, NR2 | F64 | IB, NR2 | IB, NR2 | IB, NR2 | IB, NR2 | IB,
    NR2 | F64 | IZ, NR2 | F64 | IZ, I64 | NR2 | AP, NR2 | F64 | IB, NR2, NR2, NR2, NR2,
    // F0: LOCK, INT1, REPNE, REP, HLT, CMC, group 6, group 7, CLC, STC, CLI, STI, CLD, STD, group 8,
    //     group 9
    PFX_LOCK, NONE, PFX_REPNE, PFX_REP, NONE, NONE, M | group(GRP_UNARY8), M | group(GRP_UNARY),
    NONE, NONE, NONE, NONE, NONE, NONE, M | group(GRP_INCDEC8), M | group(GRP_INCDEC),
};

// ------------------------------------------------------------------------------ two-byte map (0F)
constexpr uint32_t SSE = M | V;         // xmm forms with a VEX/EVEX encoding
constexpr uint32_t SSE_IB = M | IB | V;
constexpr uint32_t MMX = M;             // no-prefix MMX forms without a VEX encoding

constexpr opcode_entry map_0f_entries[] = {
    one(0x00, M | group(GRP_0F00)),
    one(0x01, M | group(GRP_0F01)),
    all(0x02, 0x03, M),                         // LAR, LSL
    all(0x04, 0x0c, NONE),                      // SYSCALL, CLTS, SYSRET, INVD, WBINVD, UD2
    one(0x0d, M | group(GRP_0F0D)),             // PREFETCH/PREFETCHW
    one(0x0e, NONE),                            // FEMMS
    one(0x0f, M | IB),                          // 3DNow!, the suffix byte as immediate
    all(0x10, 0x17, SSE),                       // MOVUPS ... MOVHPS and their prefixed forms
    one(0x18, M | group(GRP_0F18)),
    all(0x19, 0x1b, M),                         // hint NOPs, BNDLDX/BNDSTX forms
    one(0x1c, M | group(GRP_0F1C)),
    one(0x1d, M),
    one(0x1e, M | group(GRP_0F1E)),
    one(0x1f, M),                               // NOP Ev
    all(0x20, 0x23, M),                         // MOV to and from control and debug registers
    all(0x24, 0x27, NONE),
    all(0x28, 0x2f, SSE),                       // MOVAPS ... COMISS, CVT forms
    all(0x30, 0x37, NONE),                      // WRMSR, RDTSC, RDMSR, RDPMC, SYSENTER, SYSEXIT, GETSEC
    one(0x38, ESC_0F38),
    one(0x39, NONE),
    one(0x3a, ESC_0F3A),
    all(0x3b, 0x3f, NONE),
    all(0x40, 0x4f, M | V),                     // CMOVcc; VEX mask-register operations
    all(0x50, 0x5f, SSE),                       // MOVMSKPS ... MAXPS
    by_prefix(0x60, 0x6e, MMX, SSE, MMX, MMX),  // punpck ... MOVD: xmm forms only with 66
    by_prefix(0x6f, 0x6f, MMX, SSE, SSE, SSE | EO), // MOVQ / MOVDQA / MOVDQU / EVEX VMOVDQU8/16
    all(0x70, 0x70, SSE_IB),                    // PSHUFW / PSHUFD / PSHUFHW / PSHUFLW
    one(0x71, M | IB | group(GRP_0F71)),
    one(0x72, M | IB | group(GRP_0F72)),
    one(0x73, M | IB | group(GRP_0F73)),
    by_prefix(0x74, 0x76, MMX, SSE, MMX, MMX),  // PCMPEQ
    one(0x77, V),                               // EMMS, VZEROUPPER/VZEROALL
    // VMREAD; SSE4a EXTRQ/INSERTQ with two byte immediates; EVEX VCVTT forms share the opcode
    by_prefix(0x78, 0x78, M | V, M | IB | IMM2_BYTE, M | V, M | IB | IMM2_BYTE),
    all(0x79, 0x79, M | V),                     // VMWRITE, EXTRQ/INSERTQ by register, EVEX VCVT
    all(0x7a, 0x7b, M | V | EO),                // EVEX VCVT forms only
    by_prefix(0x7c, 0x7d, MMX, SSE, MMX, SSE),  // HADD, HSUB
    by_prefix(0x7e, 0x7e, MMX, SSE, SSE, MMX),  // MOVD / MOVQ
    by_prefix(0x7f, 0x7f, MMX, SSE, SSE, SSE | EO),
    all(0x80, 0x8f, F64 | IZ),                  // Jcc rel16/32
    all(0x90, 0x9f, M | V),                     // SETcc; VEX KMOV, KORTEST, KTEST
    one(0xa0, F64), one(0xa1, F64),             // PUSH FS, POP FS
    one(0xa2, NONE),                            // CPUID
    one(0xa3, M),                               // BT
    one(0xa4, M | IB), one(0xa5, M),            // SHLD
    one(0xa6, M | group(GRP_0FA6)),
    one(0xa7, M | group(GRP_0FA7)),
    one(0xa8, F64), one(0xa9, F64),             // PUSH GS, POP GS
    one(0xaa, NONE),                            // RSM
    one(0xab, M),                               // BTS
    one(0xac, M | IB), one(0xad, M),            // SHRD
    one(0xae, M | group(GRP_0FAE)),
    one(0xaf, M),                               // IMUL
    all(0xb0, 0xb8, M),                         // CMPXCHG, LSS, BTR, LFS, LGS, MOVZX, POPCNT
    one(0xb9, M | group(GRP_0FB9)),
    one(0xba, M | IB | group(GRP_0FBA)),
    all(0xbb, 0xbf, M),                         // BTC, BSF/TZCNT, BSR/LZCNT, MOVSX
    all(0xc0, 0xc1, M),                         // XADD
    one(0xc2, SSE_IB),                          // CMPPS
    one(0xc3, M),                               // MOVNTI
    all(0xc4, 0xc6, SSE_IB),                    // PINSRW, PEXTRW, SHUFPS
    one(0xc7, M | group(GRP_0FC7)),
    all(0xc8, 0xcf, NONE),                      // BSWAP
    all(0xd0, 0xfe, SSE),                       // the MMX/SSE2 arithmetic block
    one(0xff, M),                               // UD0
};

// ------------------------------------------------------------------------------ three-byte map 0F 38
// Every instruction of the map has a ModRM byte and none an immediate.
constexpr opcode_entry map_0f38_entries[] = {
    all(0x00, 0xff, SSE),
    by_prefix(0x00, 0x0b, MMX, SSE, SSE, SSE),  // PSHUFB ... PMULHRSW
    by_prefix(0x1c, 0x1e, MMX, SSE, SSE, SSE),  // PABSB/W/D
    all(0x80, 0x82, M),                         // INVEPT, INVVPID, INVPCID
    by_prefix(0xc8, 0xcd, M, SSE, SSE, SSE),    // SHA1/SHA256 ops; EVEX VEXP2 etc. with 66
    one(0xc6, M | V | group(GRP_0F38C6)),
    one(0xc7, M | V | group(GRP_0F38C7)),
    all(0xf0, 0xf1, M),                         // MOVBE, CRC32
    one(0xf3, M | V | VO | group(GRP_0F38F3)),
    by_prefix(0xf6, 0xf6, M, M, M, M | V),      // WRSS, ADCX, ADOX, MULX
    all(0xf8, 0xf9, M),                         // MOVDIR64B, ENQCMD(S), MOVDIRI
};

// ------------------------------------------------------------------------------ three-byte map 0F 3A
// Every instruction of the map has a ModRM byte and an immediate byte.
constexpr opcode_entry map_0f3a_entries[] = {
    all(0x00, 0xff, SSE_IB),
    by_prefix(0x0f, 0x0f, M | IB, SSE_IB, SSE_IB, SSE_IB), // PALIGNR
    one(0xcc, M | IB),                          // SHA1RNDS4
};

// ------------------------------------------------------------------------------ EVEX map 4
// Legacy integer instructions promoted to EVEX: the operand layout of the one-byte map, always
// with a ModRM byte; the 66 forms with W 0 are 16-bit.
constexpr uint32_t P = M | V | EVEX_SCALABLE;
constexpr opcode_entry map4_entries[] = {
    all(0x00, 0x03, P), all(0x08, 0x0b, P), all(0x10, 0x13, P), all(0x18, 0x1b, P), // ADD OR ADC SBB
    all(0x20, 0x23, P), one(0x24, P | IB),      // AND, SHLD Ib
    all(0x28, 0x2b, P), one(0x2c, P | IB),      // SUB, SHRD Ib
    all(0x30, 0x33, P),                         // XOR
    all(0x40, 0x4f, P),                         // CMOVcc / CFCMOVcc
    all(0x60, 0x61, P),                         // MOVBE
    all(0x65, 0x66, P),                         // WRUSS, WRSS / ADCX, ADOX
    one(0x69, P | IZ), one(0x6b, P | IB),       // IMUL by immediate
    one(0x80, P | IB | group(GRP_ALU_IMM)), one(0x81, P | IZ | group(GRP_ALU_IMM)),
    one(0x83, P | IB | group(GRP_ALU_IMM)),
    one(0x88, P),                               // wide AES Key Locker forms
    one(0x8f, P),                               // POP2
    one(0xa5, P), one(0xad, P), one(0xaf, P),   // SHLD CL, SHRD CL, IMUL
    one(0xc0, P | IB | group(GRP_SHIFT)), one(0xc1, P | IB | group(GRP_SHIFT)),
    all(0xd0, 0xd3, P | group(GRP_SHIFT)),
    all(0xf0, 0xf2, P),                         // INVEPT, INVVPID, INVPCID
    one(0xf4, P),                               // TZCNT
    one(0xf5, P),                               // LZCNT
    one(0xf6, P | group(GRP_UNARY8)), one(0xf7, P | group(GRP_UNARY)),
    all(0xf8, 0xf9, P),                         // MOVDIR64B, ENQCMD(S), MOVDIRI
    one(0xfe, P | group(GRP_INCDEC8)), one(0xff, P | group(GRP_INCDEC)),
};

// ------------------------------------------------------------------------------ EVEX maps 5 and 6
// AVX512-FP16 half-precision arithmetic: ModRM, no immediate, EVEX only.
constexpr opcode_entry map5_entries[] = { all(0x00, 0xff, M | V | EO) };
constexpr opcode_entry map6_entries[] = { all(0x00, 0xff, M | V | EO) };

// ------------------------------------------------------------------------------ VEX map 7
// URDMSR / UWRMSR with a 32-bit immediate (F2 and F3 forms).
constexpr opcode_entry map7_entries[] = {
    by_prefix(0xf8, 0xf8, NONE, NONE, M | ID | V, M | ID | V),
};

// ------------------------------------------------------------------------------ XOP maps 8, 9, 10
constexpr uint32_t XOP_IB = M | IB | V;
constexpr opcode_entry xop8_entries[] = {
    all(0x85, 0x87, XOP_IB), all(0x8e, 0x8f, XOP_IB), all(0x95, 0x97, XOP_IB), all(0x9e, 0x9f, XOP_IB),
    all(0xa2, 0xa3, XOP_IB), one(0xa6, XOP_IB), one(0xb6, XOP_IB), all(0xc0, 0xc3, XOP_IB),
    all(0xcc, 0xcf, XOP_IB), all(0xec, 0xef, XOP_IB),
};
constexpr uint32_t XOP_M = M | V;
constexpr opcode_entry xop9_entries[] = {
    one(0x01, XOP_M | group(GRP_XOP9_01)), one(0x02, XOP_M | group(GRP_XOP9_02)),
    one(0x12, XOP_M | group(GRP_XOP9_12)),
    all(0x80, 0x83, XOP_M), all(0x90, 0x9b, XOP_M), all(0xc1, 0xc3, XOP_M), all(0xc6, 0xc7, XOP_M),
    one(0xcb, XOP_M), all(0xd1, 0xd3, XOP_M), all(0xd6, 0xd7, XOP_M), one(0xdb, XOP_M),
    all(0xe1, 0xe3, XOP_M),
};
constexpr opcode_entry xop10_entries[] = {
    one(0x10, M | ID | V),                      // BEXTR Id
    one(0x12, M | ID | V | group(GRP_XOPA_12)), // LWPINS, LWPVAL
};

// ------------------------------------------------------------------------------ groups (ModRM reg)
constexpr opcode_entry grp_mov_imm8[] = { one(0, NONE), one(7, NONE) };       // MOV, XABORT
constexpr opcode_entry grp_mov_imm[] = { one(0, NONE), one(7, NONE) };        // MOV, XBEGIN
constexpr opcode_entry grp_unary8[] = { all(0, 1, IB) };                      // TEST Eb,Ib
constexpr opcode_entry grp_unary[] = { all(0, 1, IZ) };                       // TEST Ev,Iz
constexpr opcode_entry grp_incdec8[] = { all(0, 1, NONE) };                   // INC, DEC
constexpr opcode_entry grp_incdec[] = {                                       // INC DEC CALL CALLF JMP JMPF PUSH
    all(0, 1, M), one(2, M | F64), one(3, M), one(4, M | F64), one(5, M), one(6, M | F64), one(7, NONE),
};
constexpr opcode_entry grp_0f00[] = { all(0, 5, M), by_prefix(6, 6, NONE, NONE, NONE, M) }; // LKGS with F2
// The F3 forms (SETSSBSY, SAVEPREVSSP, ...) have the layout of the plain ones.
constexpr opcode_entry grp_0f01[] = { all(0, 7, M) };
constexpr opcode_entry grp_0f18[] = { all(0, 7, M) };
constexpr opcode_entry grp_0f1c[] = { all(0, 7, M) };
// RDSSP (F3 /1) has the layout of the hint NOPs.
constexpr opcode_entry grp_0f1e[] = { all(0, 7, M) };
// Shifts by immediate: MMX forms without a prefix, xmm forms (VEX/EVEX too) with 66.
constexpr opcode_entry grp_0f71[] = { by_prefix(2, 2, M, M | V, M, M), by_prefix(4, 4, M, M | V, M, M),
                                      by_prefix(6, 6, M, M | V, M, M) };
constexpr opcode_entry grp_0f72[] = { by_prefix(0, 1, M, M | V, M, M), by_prefix(2, 2, M, M | V, M, M),
                                      by_prefix(4, 4, M, M | V, M, M), by_prefix(6, 6, M, M | V, M, M) };
constexpr opcode_entry grp_0f73[] = { by_prefix(2, 3, M, M | V, M, M), by_prefix(6, 7, M, M | V, M, M) };
// FXSAVE FXRSTOR LDMXCSR STMXCSR XSAVE XRSTOR XSAVEOPT CLFLUSH, the F3 base-register and UMONITOR
// forms, the 66 CLWB/CLFLUSHOPT forms and the F2 UMWAIT form.
constexpr opcode_entry grp_0fae[] = { all(0, 7, M), by_prefix(2, 3, M | V, M, M, M) };
// VMPTRLD/VMCLEAR/VMXON (66, F3 /6) and RDPID (F3 /7) have the layout of RDRAND and RDSEED.
constexpr opcode_entry grp_0fc7[] = { all(0, 7, M) };
constexpr opcode_entry grp_0f38c6[] = { by_prefix(1, 2, NONE, M | V | EO, NONE, NONE),
                                        by_prefix(5, 6, NONE, M | V | EO, NONE, NONE) };
constexpr opcode_entry grp_0f38c7[] = { by_prefix(1, 2, NONE, M | V | EO, NONE, NONE),
                                        by_prefix(5, 6, NONE, M | V | EO, NONE, NONE) };
constexpr opcode_entry grp_0f38f3[] = { all(1, 3, M | V) };                  // BLSR BLSMSK BLSI
constexpr opcode_entry grp_xop9_01[] = { all(1, 7, M | V) };
constexpr opcode_entry grp_xop9_02[] = { one(1, M | V), one(6, M | V) };
constexpr opcode_entry grp_xop9_12[] = { all(0, 1, M | V) };
constexpr opcode_entry grp_xopa_12[] = { all(0, 1, M | V) };

// The built tables.
constexpr variant_tables<256> map_0f = build_map(map_0f_entries);
constexpr variant_tables<256> map_0f38 = build_map(map_0f38_entries);
constexpr variant_tables<256> map_0f3a = build_map(map_0f3a_entries);
constexpr variant_tables<256> map4 = build_map(map4_entries);
constexpr variant_tables<256> map5 = build_map(map5_entries);
constexpr variant_tables<256> map6 = build_map(map6_entries);
constexpr variant_tables<256> map7 = build_map(map7_entries);
constexpr variant_tables<256> xop8 = build_map(xop8_entries);
constexpr variant_tables<256> xop9 = build_map(xop9_entries);
constexpr variant_tables<256> xop10 = build_map(xop10_entries);

constexpr variant_tables<8> g_mov_imm8 = build_group(grp_mov_imm8);
constexpr variant_tables<8> g_mov_imm = build_group(grp_mov_imm);
constexpr variant_tables<8> g_unary8 = build_group(grp_unary8);
constexpr variant_tables<8> g_unary = build_group(grp_unary);
constexpr variant_tables<8> g_incdec8 = build_group(grp_incdec8);
constexpr variant_tables<8> g_incdec = build_group(grp_incdec);
constexpr variant_tables<8> g_0f00 = build_group(grp_0f00);
constexpr variant_tables<8> g_0f01 = build_group(grp_0f01);
constexpr variant_tables<8> g_0f18 = build_group(grp_0f18);
constexpr variant_tables<8> g_0f1c = build_group(grp_0f1c);
constexpr variant_tables<8> g_0f1e = build_group(grp_0f1e);
constexpr variant_tables<8> g_0f71 = build_group(grp_0f71);
constexpr variant_tables<8> g_0f72 = build_group(grp_0f72);
constexpr variant_tables<8> g_0f73 = build_group(grp_0f73);
constexpr variant_tables<8> g_0fae = build_group(grp_0fae);
constexpr variant_tables<8> g_0fc7 = build_group(grp_0fc7);
constexpr variant_tables<8> g_0f38c6 = build_group(grp_0f38c6);
constexpr variant_tables<8> g_0f38c7 = build_group(grp_0f38c7);
constexpr variant_tables<8> g_0f38f3 = build_group(grp_0f38f3);
constexpr variant_tables<8> g_xop9_01 = build_group(grp_xop9_01);
constexpr variant_tables<8> g_xop9_02 = build_group(grp_xop9_02);
constexpr variant_tables<8> g_xop9_12 = build_group(grp_xop9_12);
constexpr variant_tables<8> g_xopa_12 = build_group(grp_xopa_12);

// The rows the opcode maps fix, checked at compile time.
static_assert(primary_map[0x8f] == (F64 | M | group(GRP_POP) | PFX_XOP));
static_assert(map_0f.word[0][0x6f] == (M | VARIANT) && map_0f.word[3][0x6f] == (M | V | EO));
static_assert(map_0f.word[0][0xa2] == NONE && map_0f.word[0][0x01] == (M | group(GRP_0F01)));

// Which variant tables a group has: bit v for the table of last-prefix id v (bit 0 the base).
constexpr uint32_t BASE_ONLY = 1, WITH_66 = 1 | 2, WITH_F3 = 1 | 4, WITH_F2 = 1 | 8, ALL_VARIANTS = 15;

// Every address is taken in code (RIP-relative), so no pointer needs a load-time relocation.
void put_map(const uint32_t *(&slot)[4], const variant_tables<256> &t, uint32_t which) {
    for (uint32_t v = 0; v < 4; v++)
        if (which & (1u << v))
            slot[v] = t.word[v];
}
void put_group(insn_table_set *set, uint32_t id, const variant_tables<8> &t, uint32_t which) {
    for (uint32_t v = 0; v < 4; v++)
        if (which & (1u << v))
            set->group[id][v] = t.word[v];
}

} // namespace

void insn_tables_collect(insn_table_set *set) {
    *set = {};
    set->primary = primary_map;
    put_map(set->escape[1], map_0f, ALL_VARIANTS);
    put_map(set->escape[2], map_0f38, ALL_VARIANTS);
    put_map(set->escape[3], map_0f3a, ALL_VARIANTS);
    // VEX/EVEX maps 1-3 are the escape maps' own tables.
    put_map(set->vex[1], map_0f, ALL_VARIANTS);
    put_map(set->vex[2], map_0f38, ALL_VARIANTS);
    put_map(set->vex[3], map_0f3a, ALL_VARIANTS);
    put_map(set->vex[4], map4, ALL_VARIANTS);
    put_map(set->vex[5], map5, ALL_VARIANTS);
    put_map(set->vex[6], map6, ALL_VARIANTS);
    put_map(set->vex[7], map7, 1 | 4 | 8);
    set->xop[0] = xop8.word[0];
    set->xop[1] = xop9.word[0];
    set->xop[2] = xop10.word[0];

    put_group(set, GRP_MOV_IMM8, g_mov_imm8, BASE_ONLY);
    put_group(set, GRP_MOV_IMM, g_mov_imm, BASE_ONLY);
    put_group(set, GRP_UNARY8, g_unary8, BASE_ONLY);
    put_group(set, GRP_UNARY, g_unary, BASE_ONLY);
    put_group(set, GRP_INCDEC8, g_incdec8, BASE_ONLY);
    put_group(set, GRP_INCDEC, g_incdec, BASE_ONLY);
    put_group(set, GRP_0F00, g_0f00, WITH_F2);
    put_group(set, GRP_0F01, g_0f01, WITH_F3);
    put_group(set, GRP_0F18, g_0f18, BASE_ONLY);
    put_group(set, GRP_0F1C, g_0f1c, BASE_ONLY);
    put_group(set, GRP_0F1E, g_0f1e, WITH_F3);
    put_group(set, GRP_0F71, g_0f71, WITH_66);
    put_group(set, GRP_0F72, g_0f72, WITH_66);
    put_group(set, GRP_0F73, g_0f73, WITH_66);
    put_group(set, GRP_0FAE, g_0fae, ALL_VARIANTS);
    put_group(set, GRP_0FC7, g_0fc7, WITH_66 | WITH_F3);
    put_group(set, GRP_0F38C6, g_0f38c6, WITH_66);
    put_group(set, GRP_0F38C7, g_0f38c7, WITH_66);
    put_group(set, GRP_0F38F3, g_0f38f3, BASE_ONLY);
    put_group(set, GRP_XOP9_01, g_xop9_01, BASE_ONLY);
    put_group(set, GRP_XOP9_02, g_xop9_02, BASE_ONLY);
    put_group(set, GRP_XOP9_12, g_xop9_12, BASE_ONLY);
    put_group(set, GRP_XOPA_12, g_xopa_12, BASE_ONLY);
}
