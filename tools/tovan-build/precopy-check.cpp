#include "precopy-check.h"

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "boot-string.h"
#include "insn-decoder.h"

// The one helper of the unpacking side that the decoder uses (weak: a program that links the
// unpacking side's own keeps that one).
__attribute__((weak)) void *mem_fill(void *dst, int byte, size_t n) { return std::memset(dst, byte, n); }

namespace tovan {

namespace {

constexpr uint64_t ELF_SHF_EXECINSTR = 0x4;
constexpr uint8_t ELF_STT_OBJECT = 1, ELF_STT_FUNC = 2, ELF_STT_SECTION = 3, ELF_STT_FILE = 4;

enum code_mode : int { MODE_32 = 0, MODE_64 = 1 };

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::string demangled(const std::string &name) {
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return name;
    std::string s = d;
    std::free(d);
    // Only the name: the parameter list adds nothing to a report.
    const size_t paren = s.find('(');
    return paren == std::string::npos || paren == 0 ? s : s.substr(0, paren);
}

struct code_section {
    uint64_t address, size;
    const uint8_t *bytes;
};

struct named_address {
    uint64_t address;
    bool typed;  // a function or object symbol, not a bare label
    std::string name;
};

struct image_facts {
    std::vector<code_section> code;
    std::vector<uint64_t> boundaries;      // symbol addresses inside code, sorted
    std::vector<named_address> names;      // every symbol, sorted by address
    uint64_t bss_start = 0, bss_end = 0, stack_top = 0, scratch_start = 0, scratch_end = 0;
    uint64_t pgtable_start = 0, pgtable_end = 0;  // the page-table area, when the image has one
    uint64_t entry32 = 0, entry64 = 0, copy_continuation = 0;

    const code_section *code_at(uint64_t a) const {
        for (const auto &c : code)
            if (a >= c.address && a - c.address < c.size)
                return &c;
        return nullptr;
    }
    // The end of the symbol's code that `a` lies in: the next symbol, or the section's end.
    uint64_t region_end(uint64_t a, const code_section &c) const {
        auto it = std::upper_bound(boundaries.begin(), boundaries.end(), a);
        const uint64_t section_end = c.address + c.size;
        return it != boundaries.end() && *it < section_end ? *it : section_end;
    }
    // The symbol that `a` lies in, preferring function and object symbols to bare labels.
    const named_address *symbol_at(uint64_t a) const {
        const named_address *best = nullptr;
        for (const auto &n : names) {
            if (n.address > a)
                break;
            if (!best || n.address > best->address || (n.address == best->address && n.typed && !best->typed))
                best = &n;
        }
        return best;
    }
    // "name+0x12" for an address.
    std::string describe(uint64_t a) const {
        const named_address *s = symbol_at(a);
        if (!s)
            return hex(a);
        return demangled(s->name) + (a == s->address ? "" : "+" + hex(a - s->address));
    }
};

bool has_prefix(const decoded_instruction &insn, uint8_t byte) {
    for (int i = 0; i < 4; i++)
        if (insn.prefixes.bytes[i] == byte)
            return true;
    return false;
}

uint32_t modrm_reg(const decoded_instruction &insn) { return (insn.modrm.value >> 3) & 7; }

// The register numbers an instruction names, with the REX bits that reach R8-R15 in 64-bit code
// (REX.R for the ModRM reg field, REX.X for the SIB index, REX.B for r/m, the SIB base and a
// register in the opcode). An instruction with the two-byte REX prefix names registers beyond
// these: `rex2` says so.
uint32_t rex_bits(const decoded_instruction &insn) {
    return insn.long_mode && insn.rex.count == 1 ? insn.rex.bytes[0] & 0xf : 0;
}
bool rex2(const decoded_instruction &insn) { return insn.long_mode && insn.rex.count == 2; }
uint32_t reg_register(const decoded_instruction &insn) { return modrm_reg(insn) | (rex_bits(insn) & 4) << 1; }
uint32_t rm_register(const decoded_instruction &insn) { return (insn.modrm.value & 7) | (rex_bits(insn) & 1) << 3; }
uint32_t opcode_register(const decoded_instruction &insn) {
    return (insn.opcode.bytes[insn.opcode.count - 1] & 7) | (rex_bits(insn) & 1) << 3;
}
uint32_t sib_base_register(const decoded_instruction &insn) { return (insn.sib.value & 7) | (rex_bits(insn) & 1) << 3; }
uint32_t sib_index_register(const decoded_instruction &insn) {
    return ((insn.sib.value >> 3) & 7) | (rex_bits(insn) & 2) << 2;
}

// Whether an instruction that names a place in memory may write it, or hands its address on (LEA):
// only the forms known to read alone count as reads.
bool may_write_memory(const decoded_instruction &insn) {
    if (insn.vex.got && insn.vex.count)
        return true;
    const uint8_t *op = insn.opcode.bytes;
    const uint32_t reg = modrm_reg(insn);
    if (insn.opcode.count == 1) {
        const uint8_t b = op[0];
        // The ALU block: the r/m operand is the destination in the first two forms of each
        // operation, never for CMP.
        if (b < 0x40 && (b & 7) <= 3)
            return (b & 2) == 0 && (b & 0x38) != 0x38;
        switch (b) {
        case 0x63: return !insn.long_mode;  // MOVSXD reads; in 32-bit code it is ARPL
        case 0x69: case 0x6b:               // IMUL r, r/m, imm
        case 0x84: case 0x85:               // TEST
        case 0x8a: case 0x8b:               // MOV r, r/m
        case 0x8e:                          // MOV sreg, r/m
        case 0xa0: case 0xa1:               // MOV AL/EAX, moffs
            return false;
        case 0x80: case 0x81: case 0x82: case 0x83: return reg != 7;  // CMP reads
        case 0xf6: case 0xf7: return reg == 2 || reg == 3;            // NOT, NEG
        case 0xfe: case 0xff: return reg <= 1;                         // INC, DEC
        default: return true;
        }
    }
    if (insn.opcode.count != 2 || op[0] != 0x0f)
        return true;
    const uint8_t b = op[1];
    if (b >= 0x40 && b <= 0x4f)  // CMOVcc
        return false;
    if (b >= 0x50 && b <= 0x7d)  // SSE arithmetic and loads into a register, but for VMREAD
        return b == 0x78;
    if (b >= 0xd0 && b != 0xd6 && b != 0xe7)  // SSE2 arithmetic, but for the two stores
        return false;
    switch (b) {
    case 0x00: return reg <= 1;                          // SLDT, STR
    case 0x01: return reg == 0 || reg == 1 || reg == 4;  // SGDT, SIDT, SMSW
    case 0x0d: case 0x18: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f:
    case 0x10: case 0x12: case 0x14: case 0x15: case 0x16:
    case 0x28: case 0x2a: case 0x2c: case 0x2d: case 0x2e: case 0x2f:
    case 0xa3: case 0xaf: case 0xb6: case 0xb7: case 0xb8: case 0xbc: case 0xbd: case 0xbe: case 0xbf:
    case 0xc2: case 0xc4: case 0xc6:
        return false;
    case 0x7e: return !has_prefix(insn, 0xf3);  // MOVD/MOVQ to memory; F3: MOVQ from memory
    case 0xae: return reg != 1 && reg != 2 && reg != 5;  // FXRSTOR, LDMXCSR, XRSTOR read
    case 0xba: return reg != 4;                            // BT reads
    default: return true;
    }
}

// What the code holds in a register, as far as the check follows it. Addresses in the image are
// link addresses (the run address less the load offset, which the call-and-pop finds in 32-bit
// code and a RIP-relative LEA gives in 64-bit code).
enum value_kind : uint8_t {
    VALUE_IMAGE,   // a link address in the image
    VALUE_CONST,   // a number the code set (a port, a selector, a fixed address)
    VALUE_PAGE,    // somewhere in the boot-parameter page the loader handed in
    VALUE_STACK,   // somewhere on the stack
    VALUE_TABLES,  // somewhere in a page-table area (of the running image or of the copy)
};

struct value {
    value_kind kind;
    uint64_t v;  // the address or the number, for the first two
    bool operator<(const value &o) const { return kind != o.kind ? kind < o.kind : v < o.v; }
    bool operator==(const value &o) const { return kind == o.kind && v == o.v; }
};

// The registers the check follows and what the stack holds above the stack pointer (offsets from
// the pointer at the walk's start; `stack_known` clear once the pointer moves in a way it cannot
// follow, when a fresh stack starts).
struct machine_state {
    std::map<uint32_t, value> regs;
    std::map<int64_t, value> stack;
    int64_t sp = 0;
    bool operator<(const machine_state &o) const {
        return std::tie(regs, stack, sp) < std::tie(o.regs, o.stack, o.sp);
    }
};

constexpr uint32_t REG_ESP = 4, REG_ESI = 6, REG_EDI = 7;
constexpr uint32_t ALL_REGISTERS = 0xffff;  // EAX-EDI, and R8-R15 in 64-bit code

// The registers a called function may change: EAX, ECX and EDX in 32-bit code; in 64-bit code,
// which follows the System V convention, also RSI, RDI and R8-R11.
uint32_t call_clobbered(bool long_mode) { return long_mode ? 0x0fc7 : 0x0007; }

// Whether the instruction works on bytes: its register numbers 4-7 are then AH, CH, DH, BH.
bool byte_operands(const decoded_instruction &insn) {
    const uint8_t *op = insn.opcode.bytes;
    if (insn.opcode.count == 1) {
        const uint8_t b = op[0];
        if (b < 0x40 && (b & 7) <= 5)
            return (b & 1) == 0;
        switch (b) {
        case 0x80: case 0x82: case 0x84: case 0x86: case 0x88: case 0x8a: case 0xa0: case 0xa2: case 0xa8:
        case 0xc0: case 0xc6: case 0xd0: case 0xd2: case 0xf6: case 0xfe:
            return true;
        default: return b >= 0xb0 && b <= 0xb7;
        }
    }
    return insn.opcode.count == 2 && ((op[1] >= 0x90 && op[1] <= 0x9f) || op[1] == 0xb0 || op[1] == 0xc0);
}

// The general registers an instruction may write, as a mask by register number (its stack-pointer
// changes included); every register for an instruction the check does not know.
uint32_t written_registers(const decoded_instruction &insn) {
    const uint8_t *op = insn.opcode.bytes;
    // `digit` selects the operation in a group; `reg` and `rm` are registers.
    const uint32_t digit = modrm_reg(insn), mod = (insn.modrm.value >> 6) & 3;
    const uint32_t reg = reg_register(insn), rm = rm_register(insn);
    const bool bytes = byte_operands(insn);
    // Without a REX prefix, byte registers 4-7 are AH, CH, DH and BH; with one, SPL-DIL.
    const bool high_bytes = bytes && !(insn.long_mode && insn.rex.count);
    auto r = [&](uint32_t n) { return uint32_t(1) << (high_bytes && n >= 4 && n < 8 ? n - 4 : n); };
    const uint32_t rm_if_register = insn.modrm.count && mod == 3 ? r(rm) : 0;
    const uint32_t EAX = 1, ECX = 2, EDX = 4, EBX = 8, ESP = 16, EBP = 32, ESI = 64, EDI = 128;
    const uint32_t CALLED = call_clobbered(insn.long_mode);
    if ((insn.vex.got && insn.vex.count) || rex2(insn))
        return ALL_REGISTERS;
    if (insn.opcode.count == 1) {
        const uint8_t b = op[0];
        if (b < 0x40 && (b & 7) <= 5) {
            if ((b & 0x38) == 0x38)
                return 0;  // CMP
            if ((b & 7) >= 4)
                return EAX;
            return (b & 2) ? r(reg) : rm_if_register;
        }
        if (b >= 0x40 && b <= 0x4f)  // INC, DEC (in 64-bit code these are REX prefixes)
            return uint32_t(1) << (b & 7);
        if (b >= 0x50 && b <= 0x57)
            return ESP;
        if (b >= 0x58 && b <= 0x5f)
            return ESP | uint32_t(1) << opcode_register(insn);
        if (b >= 0x70 && b <= 0x7f)
            return 0;
        if ((b >= 0x91 && b <= 0x97) || (b == 0x90 && (rex_bits(insn) & 1)))  // XCHG (with R8 too)
            return EAX | uint32_t(1) << opcode_register(insn);
        if (b >= 0xb0 && b <= 0xbf)
            return b < 0xb8 ? r(opcode_register(insn)) : uint32_t(1) << opcode_register(insn);
        switch (b) {
        case 0x06: case 0x0e: case 0x16: case 0x1e: case 0x07: case 0x17: case 0x1f:
        case 0x60: case 0x68: case 0x6a: case 0x9c: case 0x9d:
            return ESP;
        case 0x27: case 0x2f: case 0x37: case 0x3f: case 0x98: case 0x9f:
            return EAX;
        case 0x61: return ALL_REGISTERS;
        case 0x63: return insn.long_mode ? r(reg) : ALL_REGISTERS;  // MOVSXD; ARPL in 32-bit code
        case 0x69: case 0x6b: case 0x8a: case 0x8b: case 0x8d: return r(reg);
        case 0x6c: case 0x6d: return EDI | ECX;
        case 0x6e: case 0x6f: return ESI | ECX;
        case 0x80: case 0x81: case 0x82: case 0x83: return digit == 7 ? 0 : rm_if_register;
        case 0x84: case 0x85: case 0x8e: case 0x90: case 0x9e: case 0xa2: case 0xa3: case 0xa8: case 0xa9:
        case 0xe6: case 0xe7: case 0xee: case 0xef: case 0xe9: case 0xeb: case 0xea: case 0x9a:
        case 0xcc: case 0xcd: case 0xcf: case 0xca: case 0xcb: case 0xf4: case 0xf5:
        case 0xf8: case 0xf9: case 0xfa: case 0xfb: case 0xfc: case 0xfd:
            return 0;
        case 0x86: case 0x87: return r(reg) | rm_if_register;
        case 0x88: case 0x89: case 0x8c: case 0x8f: case 0xc0: case 0xc1: case 0xc6: case 0xc7:
        case 0xd0: case 0xd1: case 0xd2: case 0xd3:
            return rm_if_register | (b == 0x8f ? ESP : 0);
        case 0x99: return EDX;
        case 0xa0: case 0xa1: case 0xe4: case 0xe5: case 0xec: case 0xed: return EAX;
        case 0xa4: case 0xa5: case 0xa6: case 0xa7: return ESI | EDI | ECX;
        case 0xaa: case 0xab: case 0xae: case 0xaf: return EDI | ECX;
        case 0xac: case 0xad: return EAX | ESI | ECX;
        case 0xc2: case 0xc3: return ESP;
        case 0xc8: case 0xc9: return ESP | EBP;
        case 0xe0: case 0xe1: case 0xe2: case 0xe3: return ECX;
        case 0xe8: return ESP | CALLED;  // the callee's: the registers a call may change
        case 0xf6: case 0xf7: return digit <= 1 ? 0 : digit <= 3 ? rm_if_register : EAX | EDX;
        case 0xfe: case 0xff:
            if (digit <= 1) return rm_if_register;
            if (digit == 2 || digit == 3) return CALLED;  // the registers a call may change
            return digit == 6 ? ESP : 0;
        default: return ALL_REGISTERS;
        }
    }
    if (insn.opcode.count != 2 || op[0] != 0x0f)
        return ALL_REGISTERS;
    const uint8_t b = op[1];
    if ((b >= 0x80 && b <= 0x8f) || b == 0x0b || b == 0x1f || b == 0x30 || b == 0x06 || b == 0x08 || b == 0x09 ||
        b == 0x22 || b == 0x23 || b == 0xa3)
        return 0;
    if ((b >= 0x40 && b <= 0x4f) || b == 0xaf || b == 0xb6 || b == 0xb7 || b == 0xbe || b == 0xbf || b == 0xbc || b == 0xbd)
        return r(reg);
    if (b >= 0xc8 && b <= 0xcf)
        return uint32_t(1) << opcode_register(insn);
    if (b >= 0x90 && b <= 0x9f)
        return rm_if_register;
    switch (b) {
    case 0x00: return digit <= 1 ? rm_if_register : 0;
    case 0x01: return mod == 3 ? ALL_REGISTERS : 0;
    case 0x20: case 0x21: return uint32_t(1) << rm;
    case 0x31: case 0x32: return EAX | EDX;
    case 0xa2: return EAX | EBX | ECX | EDX;
    case 0xa0: case 0xa1: case 0xa8: case 0xa9: return ESP;
    case 0xab: case 0xb3: case 0xbb: case 0xa4: case 0xa5: case 0xac: case 0xad: return rm_if_register;
    case 0xba: return digit == 4 ? 0 : rm_if_register;
    case 0xb0: case 0xb1: return EAX | rm_if_register;
    case 0xc0: case 0xc1: return r(reg) | rm_if_register;
    case 0xc7: return mod == 3 ? rm_if_register : EAX | EDX;
    default: return ALL_REGISTERS;
    }
}

const char *const REGISTER_NAMES[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};

// A start of a walk: the code's address, its mode and what the registers and the stack hold there.
struct walk_start {
    uint64_t address;
    int mode;
    machine_state state;
};

struct walker {
    const image_facts &f;
    std::map<uint64_t, int> mode_of;                      // each code address keeps its first mode
    std::set<std::pair<uint64_t, machine_state>> walked;
    std::map<uint64_t, int> states_of;                    // how many states each address is walked with
    std::deque<walk_start> queue;
    std::set<uint64_t> reported;        // by symbol
    std::set<uint64_t> reported_stores;  // stores the check cannot follow, by instruction
    std::vector<std::string> problems;

    static constexpr int MAX_STATES = 16;  // beyond that an address is walked knowing nothing

    explicit walker(const image_facts &facts) : f(facts) {}

    void reach(uint64_t a, int mode, machine_state state = {}) {
        if (a == f.copy_continuation || !f.code_at(a))
            return;
        // Code of the other mode is not called from here: its address is the image's base or a far
        // return's target, and the code is walked from where its own mode reaches it.
        if (mode_of.emplace(a, mode).first->second != mode)
            return;
        if (states_of[a] >= MAX_STATES)
            state = {};
        if (walked.insert({a, state}).second) {
            states_of[a]++;
            queue.push_back({a, mode, std::move(state)});
        }
    }

    // `code_address`: a reference into code takes a code address. In 64-bit code only a RIP-relative
    // one does: a register and a displacement name as well a field in the image's headers. True
    // when the place is one reported.
    bool note_reference(uint64_t target, const decoded_instruction &insn, uint64_t pc, int mode, uint64_t start,
                        uint64_t end, bool code_address = true) {
        if (f.code_at(target)) {
            if (code_address && (target < start || target >= end))
                reach(target, mode);  // a code address taken: it may be called
            return false;
        }
        if (target < f.bss_start || target >= f.bss_end || !may_write_memory(insn))
            return false;
        if (target < f.stack_top || (target >= f.scratch_start && target < f.scratch_end))
            return false;
        // The stack pointer set to the top of the boot stack.
        const bool stack_pointer_load = insn.opcode.count == 1 && insn.opcode.bytes[0] == 0x8d && modrm_reg(insn) == 4 &&
                                        !(insn.rex.value & 0x4);
        if (target == f.stack_top && stack_pointer_load)
            return false;
        const named_address *s = f.symbol_at(target);
        if (!reported.insert(s ? s->address : target).second)
            return true;
        problems.push_back(f.describe(target) + " is written before the image copies itself (at " + f.describe(pc) +
                           ") but lies in zero-initialised data, which the copy does not keep: put it in "
                           "initialised data (.data.precopy), or, when the copy need not keep it, in "
                           "the scratch region (.bss.precopy_scratch)");
        return true;
    }

    // A store through a register whose value the check lost: it may be anywhere in the image.
    void note_untracked_store(uint32_t reg, uint64_t pc) {
        if (!reported_stores.insert(pc).second)
            return;
        problems.push_back(std::string("a store through ") + REGISTER_NAMES[reg] + " at " + f.describe(pc) + " (" +
                           hex(pc) + ") before the image copies itself: the register's value cannot be followed "
                           "there, so the place may lie in zero-initialised data");
    }

    // The stack (slots of 4 bytes in 32-bit code, 8 in 64-bit code): what a push leaves, what a pop
    // finds.
    static int64_t slot_size(int mode) { return mode == MODE_64 ? 8 : 4; }
    static void push(machine_state &st, std::optional<value> v, int64_t slot) {
        st.sp -= slot;
        if (v)
            st.stack[st.sp] = *v;
        else
            st.stack.erase(st.sp);
    }
    static std::optional<value> pop(machine_state &st, int64_t slot) {
        std::optional<value> v;
        if (auto it = st.stack.find(st.sp); it != st.stack.end())
            v = it->second, st.stack.erase(it);
        st.sp += slot;
        return v;
    }
    static std::optional<value> reg_value(const machine_state &st, uint32_t reg) {
        if (reg == REG_ESP)
            return value{VALUE_STACK, 0};
        auto it = st.regs.find(reg);
        return it == st.regs.end() ? std::nullopt : std::optional<value>(it->second);
    }
    static void set(machine_state &st, uint32_t reg, std::optional<value> v) {
        if (reg == REG_ESP)
            return;
        if (v)
            st.regs[reg] = *v;
        else
            st.regs.erase(reg);
    }
    // A stack pointer moved in a way the walk does not follow: a fresh stack from here on.
    static void new_stack(machine_state &st) {
        st.stack.clear();
        st.sp = 0;
    }

    void walk(uint64_t start, int mode, machine_state st) {
        const code_section &c = *f.code_at(start);
        const uint64_t end = f.region_end(start, c);
        uint64_t pc = start;
        bool ends_in_transfer = false;
        while (pc < end) {
            decoded_instruction insn;
            const uint64_t available = c.address + c.size - pc;
            if (x86_decode_all(&insn, c.bytes + (pc - c.address), uint32_t(std::min<uint64_t>(available, X86_MAX_INSN_LENGTH)),
                               mode) != 0 ||
                !insn.length) {
                problems.push_back("cannot decode the code run before the copy at " + f.describe(pc) + " (" + hex(pc) + ")");
                return;
            }
            const uint64_t next = pc + insn.length;
            const uint8_t *op = insn.opcode.bytes;
            const uint8_t first = op[0];
            const bool one = insn.opcode.count == 1;
            const uint64_t width_mask = mode == MODE_64 ? ~uint64_t(0) : 0xffffffffu;

            // The place in memory the instruction names, when it is known, and the register it goes
            // through. `reg` and `rm_reg` are register numbers (R8-R15 included); `rm` is the
            // ModRM field as the addressing forms read it.
            const uint32_t modrm = insn.modrm.value & 0xff;
            const uint32_t mod = modrm >> 6, rm = modrm & 7;
            const uint32_t reg = reg_register(insn), rm_reg = rm_register(insn);
            std::optional<uint64_t> place;
            std::optional<value> address;  // what the address computes to
            std::optional<uint32_t> base_reg;
            bool untracked_base = false, rip_relative = false;
            // An index the walk cannot follow: the place lies anywhere from base plus
            // displacement, and only that much is known (`place`, when it names a variable).
            std::optional<uint32_t> untracked_index;
            if (insn.modrm.count && mod != 3) {
                const int64_t disp = insn.displacement.count ? int64_t(insn.displacement.signed_value) : 0;
                const uint64_t address_mask = insn.address_size == 8 ? ~uint64_t(0) : 0xffffffffu;
                if (mode == MODE_64 && mod == 0 && rm == 5) {
                    address = value{VALUE_IMAGE, (next + uint64_t(disp)) & address_mask};
                    rip_relative = true;
                } else if ((insn.address_size == 4 || insn.address_size == 8) && !rex2(insn)) {
                    uint32_t base = rm_reg;
                    bool no_base = mod == 0 && rm == 5;
                    if (rm == 4) {
                        base = sib_base_register(insn);
                        no_base = mod == 0 && (insn.sib.value & 7) == 5;
                    }
                    // A fixed address is an image address in 32-bit code only: 64-bit code
                    // reaches the image through RIP. An index whose value is known is added in;
                    // any other may hold an offset from the image's base as well as one within
                    // an object, so the address is then not known.
                    if (no_base) {
                        if (mode == MODE_32)
                            address = value{VALUE_IMAGE, uint64_t(disp) & 0xffffffffu};
                    } else if (auto b = reg_value(st, base)) {
                        base_reg = base;
                        address = *b;
                        if (b->kind == VALUE_IMAGE || b->kind == VALUE_CONST)
                            address->v = (b->v + uint64_t(disp)) & address_mask;
                    } else {
                        base_reg = base;
                        untracked_base = true;
                        // A register holding some copy's base plus the page-table area's offset
                        // points into that copy's page tables.
                        if (f.pgtable_end > f.pgtable_start && uint64_t(disp) == f.pgtable_start) {
                            address = value{VALUE_TABLES, 0};
                            untracked_base = false;
                        }
                    }
                    const uint32_t index = sib_index_register(insn);
                    if (rm == 4 && index != REG_ESP) {
                        const auto i = reg_value(st, index);
                        if (i && i->kind == VALUE_CONST) {
                            if (address && (address->kind == VALUE_IMAGE || address->kind == VALUE_CONST))
                                address->v = (address->v + (i->v << ((insn.sib.value >> 6) & 3))) & address_mask;
                        } else {
                            untracked_index = index;
                        }
                    }
                } else {
                    untracked_base = true;  // 16-bit addressing, or registers beyond R15
                    base_reg = rm;
                }
                if (address && address->kind == VALUE_IMAGE)
                    place = address->v;
                if (untracked_index) {
                    // The entry's table-building loops index into the page-table area.
                    const bool tables = address && (address->kind == VALUE_TABLES ||
                                                    (address->kind == VALUE_IMAGE && address->v >= f.pgtable_start &&
                                                     address->v < f.pgtable_end));
                    address = tables ? std::optional<value>(value{VALUE_TABLES, 0}) : std::nullopt;
                    if (tables)
                        untracked_index.reset();
                }
            } else if (one && first >= 0xa0 && first <= 0xa3 && insn.address_size != 2) {
                place = uint64_t(insn.immediate1.value) |
                        (insn.address_size == 8 ? uint64_t(insn.immediate2.value) << 32 : 0);
            }
            const bool named = place && note_reference(*place, insn, pc, mode, start, end,
                                                       mode == MODE_32 || rip_relative || !insn.modrm.count);

            // The string instructions' stores through EDI (RDI); LEA only computes. In 32-bit code
            // also a store through a register the walk lost (base or index, unless base and
            // displacement already name a variable in zero-initialised data); compiled 64-bit code
            // passes pointers around in registers, so there only stores the walk can follow count.
            const bool lea = one && first == 0x8d;
            if (mode == MODE_32 && !lea && may_write_memory(insn)) {
                if (untracked_base)
                    note_untracked_store(base_reg ? *base_reg : 0, pc);
                else if (untracked_index && !named)
                    note_untracked_store(*untracked_index, pc);
            }
            const bool string_store = one && (first == 0x6c || first == 0x6d || first == 0xa4 || first == 0xa5 ||
                                              first == 0xaa || first == 0xab);
            if (string_store) {
                if (auto d = reg_value(st, REG_EDI)) {
                    if (d->kind == VALUE_IMAGE)
                        note_reference(d->v, insn, pc, mode, start, end, mode == MODE_32);
                } else if (mode == MODE_32) {
                    note_untracked_store(REG_EDI, pc);
                }
            }
            step(st, insn, mode, address, reg, rm_reg, mod, rm);

            // Branches: a target outside this symbol's code is reached too, with what the
            // registers and the stack hold there.
            const bool relative = (one && (first == 0xe8 || first == 0xe9 || first == 0xeb || (first >= 0x70 && first <= 0x7f) ||
                                           (first >= 0xe0 && first <= 0xe3))) ||
                                  (insn.opcode.count == 2 && first == 0x0f && op[1] >= 0x80 && op[1] <= 0x8f);
            if (relative) {
                const uint64_t target = (next + uint64_t(int64_t(insn.immediate1.signed_value))) & width_mask;
                if (target < start || target >= end)
                    reach(target, mode, callee_state(st, first == 0xe8 && one, next, slot_size(mode)));
                if (one && first == 0xe8)
                    after_call(st, insn.immediate1.signed_value == 0, next, mode);
            }

            // Whether execution can go on past this instruction. A call that ends a symbol's code
            // is one that does not return; the padding after the last instruction (NOPs, INT3)
            // does not count.
            const bool padding = (one && (first == 0x90 || first == 0xcc)) ||
                                 (insn.opcode.count == 2 && first == 0x0f && op[1] == 0x1f);
            if (!padding)
                ends_in_transfer =
                (one && (first == 0xc3 || first == 0xc2 || first == 0xcb || first == 0xca || first == 0xcf ||
                         first == 0xe9 || first == 0xeb || first == 0xe8)) ||
                (one && first == 0xff && insn.modrm.count && modrm_reg(insn) >= 2 && modrm_reg(insn) <= 5) ||
                (insn.opcode.count == 2 && first == 0x0f && op[1] == 0x0b);
            pc = next;
        }
        if (!ends_in_transfer)
            reach(end, mode, st);  // falls through into the next symbol's code
    }

    // What a called function starts with: the caller's registers and stack, the return address
    // pushed. A jump keeps them as they are.
    static machine_state callee_state(const machine_state &st, bool call, uint64_t return_address, int64_t slot) {
        machine_state in = st;
        if (call)
            push(in, value{VALUE_IMAGE, return_address}, slot);
        // Offsets from the callee's own stack pointer.
        machine_state out;
        out.regs = in.regs;
        for (const auto &[off, v] : in.stack)
            if (off >= in.sp)
                out.stack[off - in.sp] = v;
        return out;
    }

    // After a call: to the next instruction, the return address is pushed and the code finds its
    // run address by popping it; otherwise the callee returns with the registers a call may change
    // lost.
    static void after_call(machine_state &st, bool to_next, uint64_t next, int mode) {
        if (to_next) {
            push(st, value{VALUE_IMAGE, next}, slot_size(mode));
            return;
        }
        const uint32_t lost = call_clobbered(mode == MODE_64);
        for (uint32_t r = 0; r < 16; r++)
            if (lost & (uint32_t(1) << r))
                st.regs.erase(r);
    }

    // What one instruction does to the registers and the stack the walk follows. `reg` and `rm_reg`
    // are the register numbers of the ModRM fields, `rm` the field itself.
    static void step(machine_state &st, const decoded_instruction &insn, int mode, const std::optional<value> &address,
                     uint32_t reg, uint32_t rm_reg, uint32_t mod, uint32_t rm) {
        const uint8_t *op = insn.opcode.bytes;
        const uint8_t first = op[0];
        const bool one = insn.opcode.count == 1;
        const bool has_modrm = insn.modrm.count != 0;
        const int64_t slot = slot_size(mode);
        // A whole register is written: 32 bits, or 64 in 64-bit code (a 32-bit result there is
        // zero-extended); the value is cut to the operand's width.
        const bool wide = insn.operand_size == 4 || (mode == MODE_64 && insn.operand_size == 8);
        const uint64_t width_mask = insn.operand_size == 8 ? ~uint64_t(0) : 0xffffffffu;
        const bool whole_slot = insn.operand_size == slot;
        auto cut = [&](std::optional<value> v) {
            if (v && (v->kind == VALUE_IMAGE || v->kind == VALUE_CONST))
                v->v &= width_mask;
            return v;
        };
        // A slot on the stack at a known offset from the stack pointer.
        const bool esp_based = has_modrm && mod != 3 && rm == 4 && sib_base_register(insn) == REG_ESP &&
                               sib_index_register(insn) == 4;
        const int64_t disp = insn.displacement.count ? int64_t(insn.displacement.signed_value) : 0;
        auto stack_slot = [&]() -> std::optional<value> {
            if (!esp_based || !whole_slot)
                return std::nullopt;
            auto it = st.stack.find(st.sp + disp);
            return it == st.stack.end() ? std::nullopt : std::optional<value>(it->second);
        };
        const uint32_t written = written_registers(insn);

        // The instructions whose result the walk follows.
        if (one && first == 0xe8)
            return;  // after_call
        if (one && first >= 0x50 && first <= 0x57) {
            push(st, reg_value(st, opcode_register(insn)), slot);
            return;
        }
        if (one && first >= 0x58 && first <= 0x5f) {
            const auto v = pop(st, slot);
            set(st, opcode_register(insn), v);
            return;
        }
        if (one && (first == 0x68 || first == 0x6a)) {
            push(st, value{VALUE_CONST, uint64_t(int64_t(insn.immediate1.signed_value)) & (slot == 8 ? ~uint64_t(0) : 0xffffffffu)},
                 slot);
            return;
        }
        if (one && (first == 0x9c || first == 0x06 || first == 0x0e || first == 0x16 || first == 0x1e) && whole_slot) {
            push(st, std::nullopt, slot);
            return;
        }
        if (one && (first == 0x9d || first == 0x07 || first == 0x17 || first == 0x1f) && whole_slot) {
            (void)pop(st, slot);  // the flags or a segment register: nothing the walk follows
            return;
        }
        if (one && first == 0x8d && has_modrm && wide) {  // LEA
            if (reg == REG_ESP) {
                new_stack(st);
                return;
            }
            set(st, reg, cut(address));
            return;
        }
        if (one && (first == 0x89 || first == 0x8b) && has_modrm && wide) {
            const uint32_t dst = first == 0x89 ? rm_reg : reg, src = first == 0x89 ? reg : rm_reg;
            if (mod == 3) {
                if (dst == REG_ESP)
                    new_stack(st);
                else
                    set(st, dst, cut(reg_value(st, src)));  // a copy keeps the value
                return;
            }
            if (first == 0x8b) {
                if (reg == REG_ESP)
                    new_stack(st);
                else
                    set(st, reg, stack_slot());
                return;
            }
            // A store onto the stack at a known offset: the slot holds the register's value.
            if (esp_based) {
                if (auto v = reg_value(st, reg); v && whole_slot)
                    st.stack[st.sp + disp] = *v;
                else
                    st.stack.erase(st.sp + disp);
            }
            return;
        }
        if (one && first >= 0xb8 && first <= 0xbf && wide) {
            const uint64_t imm = uint64_t(insn.immediate1.value) |
                                 (insn.operand_size == 8 ? uint64_t(insn.immediate2.value) << 32 : 0);
            set(st, opcode_register(insn), value{VALUE_CONST, imm});
            return;
        }
        if (one && (first == 0x31 || first == 0x33) && mod == 3 && reg == rm_reg && wide) {
            set(st, reg, value{VALUE_CONST, 0});  // XOR of a register with itself
            return;
        }
        if (one && (first == 0x81 || first == 0x83) && mod == 3 && (modrm_reg(insn) == 0 || modrm_reg(insn) == 5) && wide) {
            const bool add = modrm_reg(insn) == 0;
            const uint64_t imm = uint64_t(int64_t(insn.immediate1.signed_value));
            if (rm_reg == REG_ESP) {
                const int64_t n = insn.operand_size == 8 ? int64_t(imm) : int64_t(int32_t(uint32_t(imm)));
                st.sp += add ? n : -n;
                return;
            }
            if (auto v = reg_value(st, rm_reg); v && (v->kind == VALUE_IMAGE || v->kind == VALUE_CONST)) {
                v->v = add ? v->v + imm : v->v - imm;
                set(st, rm_reg, cut(v));
            } else if (insn.operand_size == 4 && mode == MODE_64) {
                set(st, rm_reg, std::nullopt);  // a pointer cut to 32 bits
            }
            return;  // a page, stack or table pointer moved stays one
        }
        if (one && (first == 0xc2 || first == 0xc3 || first == 0xcb || first == 0xca || first == 0xcf))
            return;  // control leaves

        // Anything else: what it writes is lost; a stack pointer it moves starts a fresh stack.
        for (uint32_t r = 0; r < 16; r++)
            if (written & (uint32_t(1) << r)) {
                if (r == REG_ESP)
                    new_stack(st);
                else
                    st.regs.erase(r);
            }
    }
};

}  // namespace

std::vector<std::string> precopy_state_problems(const elf_file &pm) {
    image_facts f;
    for (const auto &s : pm.sections())
        if ((s.flags & ELF_SHF_EXECINSTR) && (s.flags & ELF_SHF_ALLOC) && s.type == ELF_SHT_PROGBITS && s.size)
            f.code.push_back({s.addr, s.size, pm.bytes().data() + s.offset});
    for (const auto &sym : pm.symbols()) {
        const uint8_t type = sym.info & 0xf;
        if (sym.shndx == ELF_SHN_UNDEF || sym.shndx == ELF_SHN_ABS || type == ELF_STT_SECTION || type == ELF_STT_FILE ||
            sym.name.empty())
            continue;
        f.names.push_back({sym.value, type == ELF_STT_OBJECT || type == ELF_STT_FUNC, sym.name});
        if (f.code_at(sym.value))
            f.boundaries.push_back(sym.value);
    }
    std::sort(f.names.begin(), f.names.end(), [](const named_address &a, const named_address &b) { return a.address < b.address; });
    std::sort(f.boundaries.begin(), f.boundaries.end());
    f.boundaries.erase(std::unique(f.boundaries.begin(), f.boundaries.end()), f.boundaries.end());

    std::vector<std::string> problems;
    auto need = [&](const char *name, uint64_t *out) {
        auto v = pm.symbol_value(name);
        if (!v)
            problems.push_back(std::string("the protected-mode part has no symbol ") + name +
                               " (needed to check the state kept across the self-copy)");
        else
            *out = *v;
    };
    need("entry32", &f.entry32);
    need("entry64", &f.entry64);
    need("relocated_continue", &f.copy_continuation);
    need("_image_bss_start", &f.bss_start);
    need("_image_bss_end", &f.bss_end);
    need("boot_stack_top", &f.stack_top);
    if (!problems.empty())
        return problems;
    auto scratch_start = pm.symbol_value("_precopy_scratch_start"), scratch_end = pm.symbol_value("_precopy_scratch_end");
    if (scratch_start && scratch_end) {
        f.scratch_start = *scratch_start;
        f.scratch_end = *scratch_end;
    }
    auto pgtable_start = pm.symbol_value("_pgtable"), pgtable_end = pm.symbol_value("_pgtable_end");
    if (pgtable_start && pgtable_end) {
        f.pgtable_start = *pgtable_start;
        f.pgtable_end = *pgtable_end;
    }
    if (!f.code_at(f.entry32) || !f.code_at(f.entry64))
        return {"the entries entry32 and entry64 do not lie in code"};

    x86_decoder_tables_setup();
    walker w(f);
    // Both entries are known with their modes before anything else can reach them; the 32-bit
    // one starts with the boot-parameter page in ESI.
    w.mode_of = {{f.entry32, MODE_32}, {f.entry64, MODE_64}};
    machine_state at_entry32;
    at_entry32.regs[REG_ESI] = value{VALUE_PAGE, 0};
    w.reach(f.entry32, MODE_32, at_entry32);
    w.reach(f.entry64, MODE_64);
    while (!w.queue.empty()) {
        walk_start next = std::move(w.queue.front());
        w.queue.pop_front();
        w.walk(next.address, next.mode, std::move(next.state));
    }
    return w.problems;
}

}  // namespace tovan
