// A table-driven decoder of one x86 instruction in 32-bit or 64-bit mode. It does not name
// instructions: it finds the prefixes, opcode bytes, ModRM, SIB, displacement and immediates, the
// effective operand and address sizes and the total length, from the attribute words of
// insn-tables.cpp. The #VC handler uses it to learn the intercepted instruction's shape.
#pragma once

#include <stdint.h>

#include "insn-attributes.h"

// Longest x86 instruction.
#define X86_MAX_INSN_LENGTH 15
// Error numbers of the stages.
#define X86_EINVAL (-22)  // an encoding the tables reject
#define X86_ENODATA (-61) // the buffer ends before a byte the instruction needs

struct instruction_field {
    union {
        uint32_t value;
        int32_t signed_value;
        uint8_t bytes[4];
    };
    uint8_t got;   // the stage that fills the field has run
    uint8_t count; // instruction bytes the field took
};

struct decoded_instruction {
    instruction_field prefixes;     // up to four distinct legacy prefixes, the last one in byte 3
    instruction_field rex;          // REX byte, or D5 and the REX2 payload
    instruction_field vex;          // C5/C4/62/8F and the bytes that follow it
    instruction_field opcode;       // one to three opcode bytes
    instruction_field modrm;
    instruction_field sib;
    instruction_field displacement; // sign-extended
    instruction_field immediate1;   // first immediate, or the low half of a 64-bit value
    instruction_field immediate2;   // second immediate, high half, or a far pointer's selector
    int32_t skip_prefix_length;     // 5 after one of the two skip prefixes
    uint32_t attribute;             // attribute word as finally resolved
    uint8_t operand_size;           // 2, 4 or 8
    uint8_t address_size;           // 2, 4 or 8
    uint8_t length;                 // total length, 0 until computed
    uint8_t long_mode;              // 1 for 64-bit decoding
    const uint8_t *buffer_start;
    const uint8_t *buffer_end;      // start + min(length, 15)
    const uint8_t *cursor;
};

// Fills the table pointer arrays; runs before the first decode (and again harmlessly).
void x86_decoder_tables_setup();

void x86_decoder_init(decoded_instruction *insn, const void *buffer, uint32_t length, int long_mode);

// Stages: each runs the stages before it when their got flag is clear, and returns 0 at once when
// its own has run.
int x86_decode_prefixes(decoded_instruction *insn);
int x86_decode_opcode(decoded_instruction *insn);
int x86_decode_modrm(decoded_instruction *insn);
int x86_decode_sib(decoded_instruction *insn);
int x86_decode_displacement(decoded_instruction *insn);
int x86_decode_immediate(decoded_instruction *insn);
int x86_decode_length(decoded_instruction *insn);

// Mode 0 decodes 32-bit code, 1 and 2 64-bit code. 0, X86_EINVAL or X86_ENODATA.
int x86_decode_all(decoded_instruction *insn, const void *buffer, uint32_t length, int mode);

// Table lookups.
uint32_t x86_primary_attribute(uint8_t byte);
uint32_t x86_last_prefix_id(uint8_t byte);
uint32_t x86_escape_attribute(uint8_t byte, uint32_t last_prefix_id, uint32_t escape_attribute);
uint32_t x86_group_attribute(uint8_t modrm, uint32_t last_prefix_id, uint32_t group_attribute);
uint32_t x86_vex_attribute(uint8_t byte, uint32_t m, uint32_t pp);
uint32_t x86_xop_attribute(uint8_t byte, uint32_t map);

// Whether F2 or F3 is among the stored legacy prefixes (runs the prefix stage).
bool x86_has_rep_prefix(decoded_instruction *insn);
// 64-bit mode, ModRM present, mod 00 and r/m 101.
bool x86_is_rip_relative(decoded_instruction *insn);
