// The instruction decoder's stages (see insn-decoder.h).
#include "insn-decoder.h"

#include "boot-string.h"

using namespace insn_attr;

namespace {

// Filled by x86_decoder_tables_setup; zero (no tables) before it.
insn_table_set tables;

// UD2 followed by "xen" or "kvm": the hypervisors' marker in front of an instruction to emulate.
const uint8_t skip_prefix_xen[5] = {0x0f, 0x0b, 0x78, 0x65, 0x6e};
const uint8_t skip_prefix_kvm[5] = {0x0f, 0x0b, 0x6b, 0x76, 0x6d};
constexpr int SKIP_PREFIX_LENGTH = 5;

// The pointer order is tested before the subtraction because a cursor past the end would give a
// negative difference, and the unsigned cast would turn that into a huge byte count.
bool available(const decoded_instruction *insn, uint32_t n) {
    return insn->cursor <= insn->buffer_end && (uint64_t)(insn->buffer_end - insn->cursor) >= n;
}

bool starts_with(const decoded_instruction *insn, const uint8_t (&sequence)[5]) {
    if (!available(insn, 5))
        return false;
    for (int i = 0; i < 5; i++)
        if (insn->cursor[i] != sequence[i])
            return false;
    return true;
}

// vex.bytes is zero until the prefix stage stores something, so the three tests on byte 0 below
// are false when there is no such prefix.
bool has_vex(const decoded_instruction *insn) { return insn->vex.count != 0; }
bool is_vex2(const decoded_instruction *insn) { return insn->vex.bytes[0] == 0xc5; }
bool is_evex(const decoded_instruction *insn) { return insn->vex.bytes[0] == 0x62; }
bool is_xop(const decoded_instruction *insn) { return insn->vex.bytes[0] == 0x8f; }

// Last-prefix id for the variant tables: the pp bits of a VEX/EVEX/XOP prefix, else the id of the
// last legacy prefix when it is 66, F3 or F2.
uint32_t last_prefix_id(const decoded_instruction *insn) {
    // The pp field already uses the ids of the variant tables: 0 none, 1 for 66, 2 for F3, 3 for
    // F2. Without legacy prefixes byte 3 is 0, whose primary word has no prefix id, so the result
    // is 0.
    if (has_vex(insn))
        return is_vex2(insn) ? insn->vex.bytes[1] & 3 : insn->vex.bytes[2] & 3;
    return x86_last_prefix_id(insn->prefixes.bytes[3]);
}

// Rejects the encoding from inside a stage. The stage returns before setting its own got flag, and
// the zeroed attribute keeps flags of the rejected entry from being read as a result.
int fail_invalid(decoded_instruction *insn) {
    insn->attribute = 0;
    return X86_EINVAL;
}

// Reads `size` bytes (1, 2 or 4) little-endian, sign-extended to 32 bits.
int32_t read_signed(const uint8_t *p, uint32_t size) {
    switch (size) {
    case 1:
        return (int8_t)p[0];
    case 2:
        return (int16_t)(p[0] | p[1] << 8);
    default:
        return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    }
}

// Consumes one field at the cursor; on a short buffer neither the field nor the cursor changes. A
// field holds four bytes, so 8-byte values have to be split into two calls, low half first.
int take(decoded_instruction *insn, instruction_field *field, uint32_t size) {
    if (!available(insn, size))
        return X86_ENODATA;
    field->signed_value = read_signed(insn->cursor, size);
    field->count = (uint8_t)size;
    field->got = 1;
    insn->cursor += size;
    return 0;
}

} // namespace

// Has to run before decoding: with null tables each lookup yields 0, which means no prefix, no
// ModRM and no immediate, so the first byte would pass for a whole instruction.
void x86_decoder_tables_setup() { insn_tables_collect(&tables); }

// Zeroing the structure clears the got flags, which is what makes the stages run. The default
// operand size is 4 in both modes; only the address size depends on the mode.
void x86_decoder_init(decoded_instruction *insn, const void *buffer, uint32_t length, int long_mode) {
    mem_fill(insn, 0, sizeof *insn);
    insn->buffer_start = insn->cursor = (const uint8_t *)buffer;
    insn->buffer_end = insn->buffer_start + (length < X86_MAX_INSN_LENGTH ? length : X86_MAX_INSN_LENGTH);
    insn->operand_size = 4;
    insn->long_mode = long_mode ? 1 : 0;
    insn->address_size = insn->long_mode ? 8 : 4;
}

uint32_t x86_primary_attribute(uint8_t byte) { return tables.primary ? tables.primary[byte] : 0; }

uint32_t x86_last_prefix_id(uint8_t byte) {
    const uint32_t id = prefix_of(x86_primary_attribute(byte));
    return id >= PFX_OPSIZE && id <= LAST_VARIANT_PREFIX ? id : 0;
}

// The base table is read first, and its VARIANT bit decides whether the last prefix matters. For
// 0F 6F the base word carries the bit, so with F3 (id 2) the word comes from variant table 2. A
// missing table gives 0.
uint32_t x86_escape_attribute(uint8_t byte, uint32_t last_prefix, uint32_t escape_attribute) {
    const uint32_t id = escape_of(escape_attribute);
    const uint32_t *base = tables.escape[id][0];
    if (!base)
        return 0;
    uint32_t a = base[byte];
    if ((a & VARIANT) && last_prefix) {
        const uint32_t *variant = tables.escape[id][last_prefix & 3];
        a = variant ? variant[byte] : 0;
    }
    return a;
}

// Merges the opcode's own bits, less the group id, with those of the member picked by ModRM bits
// 5:3. F7 /0 joins MODRM with IZ and so takes an immediate, while F7 /2 adds nothing. A group
// without a table keeps just the opcode's bits.
uint32_t x86_group_attribute(uint8_t modrm, uint32_t last_prefix, uint32_t group_attribute) {
    const uint32_t id = group_of(group_attribute);
    const uint32_t plain = group_attribute & ~GROUP_MASK;
    const uint32_t reg = (modrm >> 3) & 7;
    const uint32_t *base = tables.group[id][0];
    if (!base)
        return plain;
    uint32_t entry = base[reg];
    if ((entry & VARIANT) && last_prefix) {
        const uint32_t *variant = tables.group[id][last_prefix & 3];
        if (!variant)
            return plain;
        entry = variant[reg];
    }
    return plain | entry;
}

// For a nonzero pp the variant table is read without testing VARIANT, since the variant tables
// hold a word for each opcode, split or not. Group opcodes return the base word, because their
// prefix dependence is settled later by x86_group_attribute.
uint32_t x86_vex_attribute(uint8_t byte, uint32_t m, uint32_t pp) {
    if (m > 31 || pp > 3)
        return 0;
    const uint32_t *base = tables.vex[m][0];
    if (!base)
        return 0;
    const uint32_t a = base[byte];
    if (group_of(a) || pp == 0)
        return a;
    const uint32_t *variant = tables.vex[m][pp];
    return variant ? variant[byte] : 0;
}

// Map numbers below 8 are rejected first, as they would make the index wrap. In an instruction
// starting with 8F they belong to POP, not to XOP.
uint32_t x86_xop_attribute(uint8_t byte, uint32_t map) {
    if (map < 8 || map > 31)
        return 0;
    const uint32_t *t = tables.xop[map - 8];
    return t ? t[byte] : 0;
}

// Reads the legacy prefixes, then at most one of REX, REX2 or a VEX-type prefix, and settles the
// address size and a first operand size. Later stages may still change the operand size.
int x86_decode_prefixes(decoded_instruction *insn) {
    if (insn->prefixes.got)
        return 0;
    if (starts_with(insn, skip_prefix_xen) || starts_with(insn, skip_prefix_kvm)) {
        insn->cursor += SKIP_PREFIX_LENGTH;
        insn->skip_prefix_length = SKIP_PREFIX_LENGTH;
    }

    // Legacy prefixes: up to four distinct bytes stored, repeats only counted.
    instruction_field &p = insn->prefixes;
    uint32_t stored = 0;
    uint8_t last = 0;
    for (;;) {
        if (!available(insn, 1))
            return X86_ENODATA;
        const uint8_t b = *insn->cursor;
        const uint32_t id = prefix_of(x86_primary_attribute(b));
        // Ids from REX upward end the loop too: those prefixes have to stand directly before the
        // opcode and are handled once, below.
        if (id < PFX_OPSIZE || id > LAST_LEGACY_PREFIX)
            break;
        bool repeat = false;
        for (uint32_t i = 0; i < stored; i++)
            if (p.bytes[i] == b)
                repeat = true;
        if (!repeat) {
            if (stored == 4)
                break;
            p.bytes[stored++] = b;
            // Inside the not-a-repeat branch, so 66 66 toggles once and leaves size 2. The XOR
            // swaps 4 and 2 (4 ^ 6 = 2); for addresses in 64-bit mode it swaps 8 and 4 (8 ^ 12 =
            // 4).
            if (id == PFX_ADDRSIZE)
                insn->address_size ^= insn->long_mode ? 12 : 6;
            else if (id == PFX_OPSIZE)
                insn->operand_size ^= 6;
        }
        last = b;
        p.count++;
        insn->cursor++;
    }
    // The last prefix read goes to byte 3; the byte it displaces takes the last prefix's slot.
    if (p.count && last != p.bytes[3]) {
        if (p.bytes[3]) {
            for (uint32_t i = 0; i < 3; i++)
                if (p.bytes[i] == last) {
                    p.bytes[i] = p.bytes[3];
                    break;
                }
        }
        p.bytes[3] = last;
    }
    p.got = 1;

    // Readable without another check, because the loop is left only after available() succeeded
    // for the byte at the cursor.
    const uint8_t b0 = *insn->cursor;
    const uint32_t id = prefix_of(x86_primary_attribute(b0));
    // The mode test is needed because 40-4F carry the REX id in both modes but are the INC and DEC
    // opcodes in 32-bit code.
    if (insn->long_mode && id == PFX_REX) {
        insn->rex.value = b0;
        insn->rex.count = 1;
        insn->cursor++;
        // W is applied after the legacy prefixes, so it wins over 66: 66 48 gives operand size 8,
        // not 2.
        if (b0 & 8)
            insn->operand_size = 8;
        // Marks the VEX field as done with count 0, as no VEX-type prefix is looked for after REX.
        insn->rex.got = insn->vex.got = 1;
        return available(insn, 1) ? 0 : X86_ENODATA;
    }
    if (insn->long_mode && id == PFX_REX2) {
        if (!available(insn, 2))
            return X86_ENODATA;
        insn->rex.bytes[0] = b0;
        insn->rex.bytes[1] = insn->cursor[1];
        insn->rex.count = 2;
        insn->cursor += 2;
        if (insn->rex.bytes[1] & 8)
            insn->operand_size = 8;
        insn->rex.got = insn->vex.got = 1;
        return 0;
    }
    insn->rex.got = 1;

    if (id == PFX_VEX2 || id == PFX_VEX3 || id == PFX_EVEX || id == PFX_XOP) {
        if (!available(insn, 2))
            return X86_ENODATA;
        const uint8_t b1 = insn->cursor[1];
        // LES, LDS and BOUND accept only memory operands, so in 32-bit code a next byte with its
        // top two bits set (mod 11) cannot be their ModRM byte and marks a prefix.
        bool prefix = insn->long_mode || (b1 & 0xc0) == 0xc0; // else LES, LDS, BOUND
        if (id == PFX_XOP && (b1 & 0x38) == 0)
            prefix = false; // POP Ev (group 2)
        if (prefix) {
            const uint32_t size = id == PFX_VEX2 ? 2 : id == PFX_EVEX ? 4 : 3;
            if (!available(insn, size))
                return X86_ENODATA;
            for (uint32_t i = 0; i < size; i++)
                insn->vex.bytes[i] = insn->cursor[i];
            // Rebuilds the third byte of the C4 form: vvvv, L and pp sit in the same bits, and bit
            // 7, which is R here, is cleared to read as W. Tests of W on byte 2 then work for each
            // form. The count stays 2.
            if (id == PFX_VEX2)
                insn->vex.bytes[2] = b1 & 0x7f; // W = 0
            insn->vex.count = (uint8_t)size;
            insn->cursor += size;
            if (id != PFX_VEX2 && insn->long_mode && (insn->vex.bytes[2] & 0x80))
                insn->operand_size = 8;
        }
    }
    insn->vex.got = 1;
    return 0;
}

// Picks the table by prefix kind: XOP map, VEX or EVEX map, REX2 map bit, or the primary table
// followed through its escape bytes. A group opcode's word is still provisional here and is
// completed by the ModRM stage.
int x86_decode_opcode(decoded_instruction *insn) {
    if (insn->opcode.got)
        return 0;
    if (!insn->prefixes.got) {
        const int r = x86_decode_prefixes(insn);
        if (r)
            return r;
    }
    instruction_field &op = insn->opcode;
    if (!available(insn, 1))
        return X86_ENODATA;
    const uint8_t b = *insn->cursor++;
    op.bytes[0] = b;
    op.count = 1;
    const uint32_t lp = last_prefix_id(insn);
    uint32_t a;

    if (is_xop(insn) && has_vex(insn)) {
        a = x86_xop_attribute(b, insn->vex.bytes[1] & 0x1f);
        insn->attribute = a;
        if (!(a & VEX_OK))
            return fail_invalid(insn);
    } else if (has_vex(insn)) {
        // The C5 form has no map field and implies map 1, the 0F map. EVEX has three map bits, the
        // C4 form five.
        const uint32_t m = is_vex2(insn) ? 1 : is_evex(insn) ? insn->vex.bytes[1] & 7 : insn->vex.bytes[1] & 0x1f;
        a = x86_vex_attribute(b, m, lp);
        insn->attribute = a;
        // Must happen before the immediate stage, which sizes IZ by it: map 4 opcode 81 with pp 01
        // and W 0 takes a 2-byte immediate instead of 4.
        if ((a & EVEX_SCALABLE) && (is_vex2(insn) || !(insn->vex.bytes[2] & 0x80)) && lp == PFX_OPSIZE)
            insn->operand_size = 2;
        if ((a & EVEX_ONLY) && !is_evex(insn))
            return fail_invalid(insn);
        // A group opcode is let through without VEX_OK because the permission may come from the
        // member. 0F 71 lacks the flag, but its /2 entry for 66 has it; x86_decode_modrm makes the
        // final check.
        if (!(a & VEX_OK) && !group_of(a))
            return fail_invalid(insn);
    } else if (insn->rex.count == 2) {
        // Bit 7 of the REX2 payload replaces the 0F escape byte, so the opcode field holds one
        // byte for either map.
        if (insn->rex.bytes[1] & 0x80)
            a = x86_escape_attribute(b, lp, ESC_0F);
        else
            a = x86_primary_attribute(b);
        insn->attribute = a;
    } else {
        a = x86_primary_attribute(b);
        // The flag replaces the whole word, dropping its ModRM and immediate bits, so the later
        // stages read nothing more: 9A takes no far pointer in 64-bit mode. The flag itself stays
        // visible in the attribute.
        if (insn->long_mode && (a & INVALID64))
            a = INVALID64;
        // Each escape word names the table for the next byte. For 0F 38 00 the primary table gives
        // ESC_0F, the 0F table gives ESC_0F38 for 38, and 00 is looked up there, for three opcode
        // bytes.
        while (escape_of(a)) {
            if (!available(insn, 1) || op.count >= 3)
                return X86_ENODATA;
            const uint8_t next = *insn->cursor++;
            op.bytes[op.count++] = next;
            a = x86_escape_attribute(next, lp, a);
        }
        insn->attribute = a;
        // Reached without a VEX-type prefix, so an entry that demands one is rejected, such as F2
        // 0F 6F, which exists only in EVEX form.
        if (a & (VEX_ONLY | EVEX_ONLY))
            return fail_invalid(insn);
    }
    op.got = 1;
    return 0;
}

int x86_decode_modrm(decoded_instruction *insn) {
    if (insn->modrm.got)
        return 0;
    if (!insn->opcode.got) {
        const int r = x86_decode_opcode(insn);
        if (r)
            return r;
    }
    uint32_t a = insn->attribute;
    if (a & MODRM) {
        if (!available(insn, 1))
            return X86_ENODATA;
        const uint8_t m = *insn->cursor++;
        insn->modrm.value = m;
        insn->modrm.count = 1;
        if (group_of(a)) {
            a = x86_group_attribute(m, last_prefix_id(insn), a);
            insn->attribute = a;
            if (has_vex(insn) && !(a & VEX_OK))
                return fail_invalid(insn);
        }
    }
    // Tested after the group lookup and also for opcodes without ModRM. FF /6 gets the flag from
    // its group entry, E8 from its opcode. It overrides a 66 prefix.
    if (insn->long_mode && (a & FORCE64))
        insn->operand_size = 8;
    insn->modrm.got = 1;
    return 0;
}

int x86_decode_sib(decoded_instruction *insn) {
    if (insn->sib.got)
        return 0;
    if (!insn->modrm.got) {
        const int r = x86_decode_modrm(insn);
        if (r)
            return r;
    }
    const uint8_t m = (uint8_t)insn->modrm.value;
    // A SIB byte follows only for a memory operand with r/m 100, and 16-bit addressing has none.
    // ModRM 44 (mod 01, r/m 100) has one, C4 (mod 11) does not.
    if (insn->modrm.count && insn->address_size != 2 && (m >> 6) != 3 && (m & 7) == 4) {
        if (!available(insn, 1))
            return X86_ENODATA;
        insn->sib.value = *insn->cursor++;
        insn->sib.count = 1;
    }
    insn->sib.got = 1;
    return 0;
}

int x86_decode_displacement(decoded_instruction *insn) {
    if (insn->displacement.got)
        return 0;
    if (!insn->sib.got) {
        const int r = x86_decode_sib(insn);
        if (r)
            return r;
    }
    uint32_t size = 0;
    if (insn->modrm.count) {
        const uint8_t m = (uint8_t)insn->modrm.value;
        const uint32_t mod = m >> 6, rm = m & 7;
        // One byte for mod 01 in either addressing form. Otherwise 16-bit forms take two bytes for
        // mod 10 or a bare address, and the others take four for mod 10, for r/m 101 with mod 00,
        // or for a SIB base of 101 with mod 00. Mod 11 takes none.
        if (mod == 1)
            size = 1;
        else if (insn->address_size == 2)
            size = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && rm == 4 && (insn->sib.value & 7) == 5))
            size = 4;
    }
    if (size)
        return take(insn, &insn->displacement, size);
    insn->displacement.got = 1;
    return 0;
}

// The last stage that consumes bytes. It relies on the final operand size and on the attribute
// after group lookup, so it cannot run ahead of the ModRM stage.
int x86_decode_immediate(decoded_instruction *insn) {
    if (insn->immediate1.got)
        return 0;
    if (!insn->displacement.got) {
        const int r = x86_decode_displacement(insn);
        if (r)
            return r;
    }
    const uint32_t a = insn->attribute;
    int r = 0;
    if (a & MOFFS) {
        switch (insn->address_size) {
        case 2:
        case 4:
            r = take(insn, &insn->immediate1, insn->address_size);
            break;
        case 8:
            // Low dword first. Both halves are stored sign-extended, so a 64-bit offset should be
            // joined from their unsigned views.
            r = take(insn, &insn->immediate1, 4);
            if (!r)
                r = take(insn, &insn->immediate2, 4);
            break;
        default:
            r = X86_ENODATA;
        }
        if (r)
            return r;
        insn->immediate1.got = insn->immediate2.got = 1;
        return 0;
    }
    const uint32_t opsize = insn->operand_size;
    switch (immediate_of(a)) {
    case 0:
        break;
    case immediate_of(IB):
        r = take(insn, &insn->immediate1, 1);
        break;
    case immediate_of(IW):
        r = take(insn, &insn->immediate1, 2);
        break;
    case immediate_of(ID):
        r = take(insn, &insn->immediate1, 4);
        break;
    case immediate_of(IQ):
        r = take(insn, &insn->immediate1, 4);
        if (!r)
            r = take(insn, &insn->immediate2, 4);
        break;
    case immediate_of(AP):
        // A far pointer's offset is 2 or 4 bytes, which makes 4 or 6 with the selector; there is
        // no 8-byte form.
        if (opsize != 2 && opsize != 4)
            return X86_ENODATA;
        r = take(insn, &insn->immediate1, opsize);
        if (!r)
            r = take(insn, &insn->immediate2, 2);
        break;
    case immediate_of(IZ):
        // Operand size 8 still takes four bytes, which the field holds sign-extended. Only IV has
        // a full 8-byte immediate.
        r = take(insn, &insn->immediate1, opsize == 2 ? 2 : 4);
        break;
    case immediate_of(IV):
        if (opsize == 8) {
            r = take(insn, &insn->immediate1, 4);
            if (!r)
                r = take(insn, &insn->immediate2, 4);
        } else {
            r = take(insn, &insn->immediate1, opsize);
        }
        break;
    }
    // Shares immediate2 with the high halves and the selector. The tables combine this flag only
    // with IB and IW, which leave that field free; ENTER thus reads a word and then a byte.
    if (!r && (a & IMM2_BYTE))
        r = take(insn, &insn->immediate2, 1);
    if (r)
        return r;
    insn->immediate1.got = insn->immediate2.got = 1;
    return 0;
}

int x86_decode_length(decoded_instruction *insn) {
    if (insn->length)
        return 0;
    if (!insn->immediate1.got) {
        const int r = x86_decode_immediate(insn);
        if (r)
            return r;
    }
    // Measured from the buffer start, so a skip prefix is included. The 15-byte limit set at init
    // keeps the value within a byte.
    insn->length = (uint8_t)(insn->cursor - insn->buffer_start);
    return 0;
}

// Calling the immediate stage is enough, since each stage first runs the one before it. On an
// error the length stays 0.
int x86_decode_all(decoded_instruction *insn, const void *buffer, uint32_t length, int mode) {
    x86_decoder_init(insn, buffer, length, mode != 0);
    if (!insn->length) {
        const int r = x86_decode_immediate(insn);
        if (r)
            return r;
        insn->length = (uint8_t)(insn->cursor - insn->buffer_start);
    }
    if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got || !insn->displacement.got ||
        !insn->immediate1.got)
        return X86_EINVAL;
    return 0;
}

bool x86_has_rep_prefix(decoded_instruction *insn) {
    x86_decode_prefixes(insn);
    // Distinct prefixes fill the slots from 0 upward, so the first zero ends the scan. A prefix
    // copied to byte 3 is not missed, as it also keeps its lower slot.
    for (int i = 0; i < 4 && insn->prefixes.bytes[i]; i++)
        if (insn->prefixes.bytes[i] == 0xf2 || insn->prefixes.bytes[i] == 0xf3)
            return true;
    return false;
}

bool x86_is_rip_relative(decoded_instruction *insn) {
    x86_decode_modrm(insn);
    // The mask drops the reg field, so 05 and 0D both match. A displacement in this form counts
    // from the end of the instruction, so its target also needs the length.
    return insn->long_mode && insn->modrm.count && (insn->modrm.value & 0xc7) == 0x05;
}
